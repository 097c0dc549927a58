// Lubachevsky-Stillinger growth: the dense starts it grows, and where it gives up.
#include "events/Growth.h"

#include <gtest/gtest.h>

#include <cmath>

#include "TestSupport.h"
#include "model/ClassicRand.h"
#include "model/HardSpheres.h"
#include "model/Measures.h"
#include "model/PlacedCentres.h"
#include "model/StartingStates.h"

namespace gasbox {
namespace {

using test::SameBits;

// The side follows from the packing fraction: with r = 0.5 each sphere fills pi/6, so the box
// volume is N pi/6 / eta. For example, N = 800 and eta = 0.45 give a volume of about 931 and a
// side near 9.76, with Z stretched by aspect.
GasParams Box(std::uint32_t N, double eta, Boundary boundary, double aspect = 1) {
  GasParams p;
  p.N = N;
  p.m = 2;
  p.boundary = boundary;
  p.r = 0.5;
  const double side = std::cbrt(N * std::numbers::pi / 6 / eta / aspect);
  p.Xmax = p.Ymax = side;
  p.Zmax = side * aspect;
  return p;
}

struct Grown {
  GasState s;
  GrowthOutcome outcome;
  double Ek = 0;  // drawn
};

// Centres are drawn as points with Maxwell velocities at temperature 3, then GrowSpheres grows
// them in place to p.r.
Grown Grow(const GasParams& p, double rate, std::uint32_t seed) {
  GasParams points = p;
  // At radius zero the drawn start needs no spacing between centres; growth alone brings them to
  // size.
  points.r = 0;
  Grown g{AllocateGas(p.N), {}, 0};
  ClassicRand rand{seed};
  StartSpec spec;
  spec.velocities = VelocityKind::Maxwell;
  spec.temperature = 3;
  DrawStart(g.s, points, spec, rand);
  // The drawn energy is kept here, before growth, so the test can check growth hands it back.
  g.Ek = g.s.Ek;
  g.outcome = GrowSpheres(p, rate, g.s.X, g.s.V);
  return g;
}

TEST(Growth, ReachesTheRadiusWithoutOverlapInsideTheBox) {
  struct Case {
    const char* name;
    std::uint32_t N;
    double eta;
    Boundary boundary;
    double rate, aspect;
  };
  const Case cases[] = {
      {"slow fluid, periodic", 800, 0.45, Boundary::Periodic, 0.05, 1},
      {"fast glass, periodic", 1500, 0.60, Boundary::Periodic, 1, 1},
      {"fast, a long periodic box", 1000, 0.58, Boundary::Periodic, 4, 2},
      {"walls", 1200, 0.50, Boundary::Walls, 0.2, 1},
      {"walls, a flat box", 1000, 0.45, Boundary::Walls, 1, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GasParams p = Box(c.N, c.eta, c.boundary, c.aspect);
    const Grown g = Grow(p, c.rate, 7);
    ASSERT_EQ(g.outcome.end, GrowthEnd::Reached);
    // A reached growth reports exactly the packing fraction of the full radius.
    EXPECT_EQ(g.outcome.packingFraction, PackingFraction(p, p.N));
    EXPECT_FALSE(FindOverlap(p, g.s.X));
    // Grown to the radius, not short of it: the closest pairs are all but touching.
    EXPECT_TRUE(FindOverlap(p, g.s.X, 1.001));
    const bool walls = c.boundary == Boundary::Walls;
    const double L[3] = {p.Xmax, p.Ymax, p.Zmax};
    for (const coord3D& x : g.s.X) {
      const double at[3] = {x.x, x.y, x.z};
      for (int a = 0; a < 3; ++a) {
        if (walls) {
          // Between walls a centre stays at least one radius from each face; periodic centres stay
          // wrapped into [0, L).
          ASSERT_TRUE(at[a] >= p.r && at[a] <= L[a] - p.r) << at[a];
        } else {
          ASSERT_TRUE(at[a] >= 0 && at[a] < L[a]) << at[a];
        }
      }
    }
    // The drawn kinetic energy back, without drift.
    EXPECT_NEAR(KineticEnergy(g.s.V, p.m) / g.Ek, 1, 1e-12);
    coord3D P{0, 0, 0};
    for (const coord3D& v : g.s.V) P = VectorSum(P, v);
    // Total momentum per particle stays near zero through growth.
    EXPECT_LT(dlina(P) / p.N, 1e-14);
    EXPECT_GT(g.outcome.pairCollisions, p.N);
    // Only a walled box sees wall collisions.
    EXPECT_EQ(g.outcome.wallCollisions > 0, walls);
  }
}

TEST(Growth, TheSameDrawGrowsTheSameBits) {
  const GasParams p = Box(600, 0.55, Boundary::Periodic);
  // The same seed twice must agree to the bit, and another seed must differ.
  const Grown a = Grow(p, 0.5, 3), b = Grow(p, 0.5, 3), other = Grow(p, 0.5, 4);
  EXPECT_TRUE(SameBits(a.s.X, b.s.X));
  EXPECT_TRUE(SameBits(a.s.V, b.s.V));
  EXPECT_EQ(a.outcome.pairCollisions, b.outcome.pairCollisions);
  EXPECT_FALSE(SameBits(a.s.X, other.s.X));
}

// A target of 0.70 cannot be reached, so growth jams with a packing fraction between 0.58 and
// 0.68.
TEST(Growth, JamsShortOfATargetBeyondRandomClosePacking) {
  const GasParams p = Box(400, 0.70, Boundary::Periodic);
  const Grown g = Grow(p, 2, 5);
  ASSERT_EQ(g.outcome.end, GrowthEnd::Jammed);
  EXPECT_GT(g.outcome.packingFraction, 0.58);
  EXPECT_LT(g.outcome.packingFraction, 0.68);
}

TEST(Growth, AStopAskedForEndsTheGrowth) {
  const GasParams p = Box(1000, 0.6, Boundary::Periodic);
  GasParams points = p;
  points.r = 0;
  GasState s = AllocateGas(p.N);
  ClassicRand rand{1};
  DrawStart(s, points, StartSpec{}, rand);
  int asked = 0;
  // The callback returns true on its second call, so growth ends Stopped well short of 0.6.
  const GrowthOutcome out = GrowSpheres(p, 0.05, s.X, s.V, [&asked] { return ++asked == 2; });
  EXPECT_EQ(out.end, GrowthEnd::Stopped);
  EXPECT_EQ(asked, 2);
  EXPECT_LT(out.packingFraction, 0.6);
}

}  // namespace
}  // namespace gasbox
