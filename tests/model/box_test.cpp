// The box and its boundaries: areas and volumes, the faces that are walls, wrapping and the
// nearest image, each along the periodic axes only.
#include "model/Box.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model/GasParams.h"

namespace gasbox {
namespace {

constexpr Boundary W = Boundary::Walls, P = Boundary::Periodic;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Box, AreasAndVolumesCountTheWallsThereAre) {
  struct Case {
    Boundaries boundary;
    double wallArea;  // L = 3, 5, 7: faces 35 across x, 21 across y, 15 across z
    double reached;   // the centres' volume at r = 0.5
  };
  const Case cases[] = {{W, 2 * (15 + 35 + 21), 2 * 4 * 6},
                        {P, 0, 3 * 5 * 7},
                        {{P, P, W}, 2 * 15, 3 * 5 * 6},
                        {{W, P, W}, 2 * (15 + 35), 2 * 5 * 6},
                        {{W, W, P}, 2 * (35 + 21), 2 * 4 * 7}};
  for (const Case& c : cases) {
    const Box box{{3, 5, 7}, c.boundary};
    SCOPED_TRACE(testing::Message() << IsPeriodic(c.boundary, 0) << IsPeriodic(c.boundary, 1)
                                    << IsPeriodic(c.boundary, 2));
    EXPECT_EQ(Volume(box), 105);
    EXPECT_EQ(FaceAreas(box), (std::array<double, 3>{35, 21, 15}));
    EXPECT_EQ(WallArea(box), c.wallArea);
    EXPECT_EQ(ReachedVolume(box, 0.5), c.reached);
    const CentreExtent e = CentreReach(box, 0.5);
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(e.lo[a], IsPeriodic(c.boundary, a) ? 0 : 0.5);
      EXPECT_EQ(e.hi[a], box.L[a] - e.lo[a]);
    }
  }
}

// The classic report's area, summed as it always was, to the bit.
TEST(Box, TheAreaOfSixWallsIsTheClassicSum) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(0.1, 100);
  for (int k = 0; k < 1000; ++k) {
    GasParams p;
    p.Xmax = u(gen);
    p.Ymax = u(gen);
    p.Zmax = u(gen);
    const double classic = 2 * (p.Xmax * p.Ymax + p.Ymax * p.Zmax + p.Xmax * p.Zmax);
    ASSERT_TRUE(SameBits(WallArea(BoxOf(p)), classic)) << k;
  }
}

TEST(Box, FacesAreNamedAndAreWallsOnlyAcrossWallAxes) {
  const std::vector<std::string> names{"x_low", "x_high", "y_low", "y_high", "z_low", "z_high"};
  const Boundaries slab{P, P, W};
  for (int face = 0; face < kFaces; ++face) {
    EXPECT_EQ(FaceName(face), names[face]);
    EXPECT_TRUE(IsWall(Boundaries(W), face));
    EXPECT_FALSE(IsWall(Boundaries(P), face));
    EXPECT_EQ(IsWall(slab, face), face >= 4);
  }
  EXPECT_FALSE(AnyPeriodic(W));
  EXPECT_TRUE(AnyPeriodic(slab));
  EXPECT_TRUE(AnyWall(slab));
  EXPECT_FALSE(AllPeriodic(slab));
  EXPECT_TRUE(AllPeriodic(P));
  EXPECT_EQ(ShortestPeriodicSide({{3, 5, 7}, {W, P, P}}), 5);
}

TEST(Box, WrappingMovesPeriodicCoordinatesAloneAndCountsTheCrossings) {
  const Box box{{4, 5, 6}, {P, W, P}};
  struct Case {
    coord3D x, wrapped;
    Image crossed;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, {0, 0, 0}},
      {{-0.5, -0.5, 6.5}, {3.5, -0.5, 0.5}, {-1, 0, 1}},
      {{4, 5, 6}, {0, 5, 0}, {1, 0, 1}},
      {{9, 7, -12.5}, {1, 7, 5.5}, {2, 0, -3}},
      // A hair below 0 rounds up to the far face: it is the near one, in the box it was in.
      {{-1e-300, 2, -1e-17}, {0, 2, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x.x << " " << c.x.y << " " << c.x.z);
    coord3D x = c.x;
    Image k{};
    WrapIntoBox(box, x, k);
    EXPECT_EQ(x.x, c.wrapped.x);
    EXPECT_EQ(x.y, c.wrapped.y);
    EXPECT_EQ(x.z, c.wrapped.z);
    EXPECT_EQ(k, c.crossed);
    const coord3D w = WrapIntoBox(box, c.x);
    EXPECT_EQ(w.x, c.wrapped.x);
    EXPECT_EQ(w.z, c.wrapped.z);
    // Nothing is lost: the unwrapped position is where the particle is.
    const coord3D back = Unwrapped(box, x, k);
    EXPECT_NEAR(back.x, c.x.x, 1e-12);
    EXPECT_EQ(back.y, c.x.y);
    EXPECT_NEAR(back.z, c.x.z, 1e-12);
  }
}

TEST(Box, TheNearestImageIsTakenAlongPeriodicAxesOnlyAndIsSymmetric) {
  const Box box{{4, 5, 6}, {P, P, W}};
  const coord3D d = MinimumImage(box, {3.5, -2.6, 5});
  EXPECT_EQ(d.x, -0.5);
  EXPECT_NEAR(d.y, 2.4, 1e-15);
  EXPECT_EQ(d.z, 5);  // across the walls, as it is
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(-6, 6);
  for (int k = 0; k < 10000; ++k) {
    const coord3D r{u(gen), u(gen), u(gen)};
    const coord3D a = MinimumImage(box, r), b = MinimumImage(box, {-r.x, -r.y, -r.z});
    ASSERT_TRUE(SameBits(a.x, -b.x) && SameBits(a.y, -b.y) && SameBits(a.z, -b.z)) << k;
    ASSERT_LE(std::abs(a.x), 2);
    ASSERT_LE(std::abs(a.y), 2.5);
  }
}

}  // namespace
}  // namespace gasbox
