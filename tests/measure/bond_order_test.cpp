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

}  // namespace
}  // namespace gasbox
