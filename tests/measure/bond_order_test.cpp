// Steinhardt's q6 tells a crystal from a gas.
#include <gtest/gtest.h>

#include "measure/BondOrder.h"
#include "model/ClassicRand.h"
#include "model/FccLattice.h"
#include "model/GasState.h"
#include "model/StartingStates.h"

namespace gasbox {
namespace {

GasParams Box(std::uint32_t N, double r, Boundary boundary) {
  GasParams p;
  p.N = N;
  p.r = r;
  p.boundary = boundary;
  return p;
}

GasState Draw(const GasParams& p, InitKind init) {
  GasState s = AllocateGas(p.N);
  ClassicRand rand{3};
  DrawStart(s, p, StartSpec{init, VelocityKind::Uniform, {}}, rand);
  return s;
}

TEST(BondOrder, AnFccLatticeIsAllCrystalLikeAndAGasAlmostNone) {
  // 4 * 10^3 sites in a box of 10: neighbours 0.707 apart, the second shell at 1.
  struct Case {
    const char* name;
    InitKind init;
    Boundary boundary;
    double least, most;
  };
  const Case cases[] = {
      {"lattice, periodic", InitKind::Lattice, Boundary::Periodic, 1, 1},
      // A (100) face's spheres keep 8 neighbours, enough; only edges and corners fall short.
      {"lattice, walls", InitKind::Lattice, Boundary::Walls, 0.9, 1},
      {"ideal gas, periodic", InitKind::Classic, Boundary::Periodic, 0, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GasParams p = Box(4000, 0.3, c.boundary);
    const GasState s = Draw(p, c.init);
    const CrystalCount count = CountCrystalLike(p, s.X);
    EXPECT_EQ(count.spheres, p.N);
    EXPECT_GE(count.Fraction(), c.least);
    EXPECT_LE(count.Fraction(), c.most);
  }
}

TEST(BondOrder, ASimpleCubicLatticeIsNotFaceCentred) {
  // Six neighbours: too few bonds for the criterion, however ordered.
  GasParams p = Box(1000, 0.5, Boundary::Periodic);
  std::vector<coord3D> X;
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j)
      for (int k = 0; k < 10; ++k) X.push_back({i + 0.5, j + 0.5, k + 0.5});
  EXPECT_EQ(CountCrystalLike(p, X).crystalLike, 0u);
}

// Spheres of several sizes are neighbours within the reach of their own contact distance: one
// radius given to every sphere is the gas of one size, also where the gas's largest spheres are
// twice as large (whose reach would take a simple cubic lattice's further shells, and with them
// enough bonds, for its six neighbours).
TEST(BondOrder, SpheresOfSeveralSizesAreNeighboursByTheirOwnContact) {
  std::vector<coord3D> cubic;
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j)
      for (int k = 0; k < 10; ++k) cubic.push_back({0.6 * i + 0.3, 0.6 * j + 0.3, 0.6 * k + 0.3});
  struct Case {
    const char* name;
    std::vector<coord3D> X;
    double L, largest;  // the box's side; p.r, the largest sphere's radius
  };
  const GasParams fcc = Box(4000, 0.3, Boundary::Periodic);
  const Case cases[] = {
      {"lattice", Draw(fcc, InitKind::Lattice).X, 10, 0.3},
      {"ideal gas", Draw(fcc, InitKind::Classic).X, 10, 0.3},
      {"lattice of the small among large", Draw(fcc, InitKind::Lattice).X, 10, 0.6},
      {"simple cubic of the small among large", cubic, 6, 0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GasParams own = Box(static_cast<std::uint32_t>(c.X.size()), 0.3, Boundary::Periodic);
    own.Xmax = own.Ymax = own.Zmax = c.L;
    GasParams p = own;
    p.r = c.largest;
    const std::vector<double> radii(p.N, 0.3);
    EXPECT_EQ(CountCrystalLike(p, c.X, {}, &radii).crystalLike,
              CountCrystalLike(own, c.X).crystalLike);
  }
}

}  // namespace
}  // namespace gasbox
