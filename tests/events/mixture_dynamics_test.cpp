// Spheres of several sizes and masses in each engine: contact at r_i + r_j, elastic collisions of
// unequal masses, no collision missed, growth in proportion.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "events/EventEngine.h"
#include "events/Growth.h"
#include "model/HardSpheres.h"
#include "model/Measures.h"
#include "model/PlacedCentres.h"
#include "stepped/Step.h"

namespace gasbox {
namespace {

GasParams Gas(std::uint32_t N, double L, Boundary b, double largest) {
  GasParams p;
  p.N = N;
  p.Xmax = p.Ymax = p.Zmax = L;
  p.boundary = {b, b, b};
  p.r = largest;
  p.m = 1;
  p.dt = 0.01;
  return p;
}

ParticleSizes Sizes(const std::vector<double>& r, const std::vector<double>& m) {
  ParticleSizes z;
  z.r = r;
  z.m = m;
  z.species.assign(r.size(), 0);
  return z;
}

coord3D Momentum(const std::vector<coord3D>& V, const ParticleSizes& z) {
  coord3D P{0, 0, 0};
  for (std::uint32_t i = 0; i < V.size(); ++i) P = VectorSum(P, VectorNumbIncrease(z.m[i], V[i]));
  return P;
}

double Distance(const coord3D& a, const coord3D& b) { return dlina(VectorDif(a, b)); }

struct Pair {
  double ri, rj, mi, mj;
  coord3D vi, vj;
  double offset;  // of j across the line of flight: the impact parameter
};

const Pair kPairs[] = {
    {0.5, 0.3, 2, 1, {1, 0, 0}, {-1, 0, 0}, 0},
    {0.5, 0.3, 2, 1, {1, 0.2, 0}, {-0.5, 0, 0.1}, 0.4},
    {0.2, 0.6, 1, 10, {0.3, 0, 0}, {-2, 0, 0}, -0.7},
    {0.4, 0.4, 3, 3, {1, 0, 0}, {0, 0, 0}, 0.1},  // one size, one mass
    {0.05, 0.5, 0.01, 100, {5, 0, 0}, {0, 0, 0}, 0.3},
};

TEST(Mixture, TwoUnequalSpheresMeetAtTheSumOfTheirRadiiInTheEventEngine) {
  for (const Pair& c : kPairs) {
    SCOPED_TRACE(c.offset);
    const GasParams p = Gas(2, 10, Boundary::Walls, std::max(c.ri, c.rj));
    const ParticleSizes z = Sizes({c.ri, c.rj}, {c.mi, c.mj});
    const std::vector<coord3D> X{{3, 5, 5}, {6, 5 + c.offset, 5}}, V{c.vi, c.vj};
    EventSystem s = MakeEventSystem(p, X, V, nullptr, &z);
    std::vector<CollisionRecord> log;
    s.log = &log;
    ASSERT_TRUE(AdvanceToNextCollision(s, 10));
    ASSERT_EQ(log.size(), 1u);
    ASSERT_LT(log[0].j, 2u) << "a wall came first";
    EXPECT_NEAR(Distance(s.p[0].x, s.p[1].x), c.ri + c.rj, 1e-12);
    const std::vector<coord3D> after{s.p[0].v, s.p[1].v};
    const coord3D P0 = Momentum(V, z), P1 = Momentum(after, z);
    EXPECT_NEAR(P1.x, P0.x, 1e-12);
    EXPECT_NEAR(P1.y, P0.y, 1e-12);
    EXPECT_NEAR(P1.z, P0.z, 1e-12);
    EXPECT_NEAR(KineticEnergy(after, z, 1), KineticEnergy(V, z, 1), 1e-12);
    EXPECT_NEAR(KineticEnergy(s), KineticEnergy(V, z, 1), 1e-12);
    // They part along their line of centres.
    const coord3D line = VectorDif(s.p[1].x, s.p[0].x);
    EXPECT_GT(VectScalIncrease(VectorDif(after[1], after[0]), line), 0);
  }
}

TEST(Mixture, TwoUnequalSpheresCollideWithinTheSumOfTheirRadiiInTheTimeStep) {
  for (const Pair& c : kPairs) {
    for (const double gap : {-1e-9, 1e-9}) {
      SCOPED_TRACE(std::to_string(c.offset) + " gap " + std::to_string(gap));
      const GasParams p = Gas(2, 10, Boundary::Walls, std::max(c.ri, c.rj));
      GasState s;
      s.sizes = Sizes({c.ri, c.rj}, {c.mi, c.mj});
      // Centres (r_i + r_j)(1 + gap) apart, along a line of the impact parameter's slant.
      const double reach = (c.ri + c.rj) * (1 + gap);
      const double across = c.offset * 0.5 * reach / (c.ri + c.rj);
      const double along = std::sqrt(reach * reach - across * across);
      s.X = {{4, 5, 5}, {4 + along, 5 + across, 5}};
      s.V = {c.vi, c.vj};
      StepWorkspace ws = MakeStepWorkspace(p);
      double Pwall = 0;
      WallImpulse impulse{};
      const std::vector<coord3D> before = s.V;
      StepMixed(s, p, ws, Pwall, impulse);
      const bool approaching =
          VectScalIncrease(VectorDif(before[1], before[0]), coord3D{along, across, 0}) < 0;
      EXPECT_EQ(ws.contacts.size(), gap < 0 ? 1u : 0u);
      const bool turned = !(s.V[0].x == before[0].x && s.V[0].y == before[0].y);
      EXPECT_EQ(turned, gap < 0 && approaching);
      const coord3D P0 = Momentum(before, s.sizes), P1 = Momentum(s.V, s.sizes);
      EXPECT_NEAR(P1.x, P0.x, 1e-12);
      EXPECT_NEAR(P1.y, P0.y, 1e-12);
      EXPECT_NEAR(KineticEnergy(s.V, s.sizes, 1), KineticEnergy(before, s.sizes, 1), 1e-12);
      EXPECT_EQ(Pwall, 0);
    }
  }
}

// Each sphere bounces on a wall at its own radius, handing it 2 m |v|.
TEST(Mixture, EachSphereMeetsTheWallsAtItsOwnRadius) {
  const GasParams p = Gas(2, 10, Boundary::Walls, 0.5);
  const ParticleSizes z = Sizes({0.5, 0.2}, {2, 1});
  EventSystem s = MakeEventSystem(p, {{2, 3, 5}, {2, 7, 5}}, {{-1, 0, 0}, {-1, 0, 0}}, nullptr, &z);
  std::vector<CollisionRecord> log;
  s.log = &log;
  ASSERT_TRUE(AdvanceToNextCollision(s, 10));
  ASSERT_TRUE(AdvanceToNextCollision(s, 10));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NEAR(log[0].time, 1.5, 1e-12);
  EXPECT_EQ(log[0].i, 0u);
  EXPECT_NEAR(log[1].time, 1.8, 1e-12);
  EXPECT_EQ(log[1].i, 1u);
  EXPECT_NEAR(s.counts.wallMomentum[0], 2 * 2 + 2 * 1, 1e-12);
}

// A gas whose spheres are each of their own size, set on a grid and given velocities of a fixed
// sequence.
struct SmallGas {
  GasParams p;
  ParticleSizes z;
  std::vector<coord3D> X, V;
};

SmallGas Polydisperse(Boundary b) {
  SmallGas g;
  Mixture mix;
  mix.species.push_back({0.45, 1, 40});
  mix.species.push_back({0.3, 3, 24});
  mix.polydispersity = 0.15;
  mix.distribution = SizeDistribution::Uniform;
  g.z = DrawSizes(mix, 64, 11);
  g.p = Gas(64, 5.6, b, LargestRadius(g.z));
  std::uint64_t state = 88172645463325252ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) * 0x1p-53 - 0.5;
  };
  for (int k = 0; k < 64; ++k) {
    g.X.push_back({0.7 + 1.4 * (k % 4), 0.7 + 1.4 * (k / 4 % 4), 0.7 + 1.4 * (k / 16)});
    g.V.push_back({next(), next(), next()});
  }
  return g;
}

// Sampled far more often than spheres could pass through each other, the gas never shows two
// spheres overlapping or one beyond a wall: every collision was found.
TEST(Mixture, TheEventEngineMissesNoCollisionOfAPolydisperseGas) {
  for (const Boundary b : {Boundary::Periodic, Boundary::Walls}) {
    SCOPED_TRACE(b == Boundary::Periodic ? "periodic" : "walls");
    SmallGas g = Polydisperse(b);
    const Box box = BoxOf(g.p);
    EventSystem s = MakeEventSystem(g.p, g.X, g.V, nullptr, &g.z);
    const double Ek = KineticEnergy(s);
    std::vector<coord3D> X, V;
    for (int sample = 0; sample < 1500; ++sample) {
      Advance(s, 0.01);
      ReadState(s, X, V);
      for (std::uint32_t i = 0; i < g.p.N; ++i) {
        for (int a = 0; a < 3 && b == Boundary::Walls; ++a) {
          const double x = a == 0 ? X[i].x : a == 1 ? X[i].y : X[i].z;
          ASSERT_GE(x, g.z.r[i] * (1 - 1e-9)) << "sample " << sample << " sphere " << i;
          ASSERT_LE(x, 5.6 - g.z.r[i] * (1 - 1e-9)) << "sample " << sample << " sphere " << i;
        }
        for (std::uint32_t j = i + 1; j < g.p.N; ++j) {
          const coord3D dr = MinimumImage(box, VectorDif(X[j], X[i]));
          ASSERT_GE(dlina(dr), (g.z.r[i] + g.z.r[j]) * (1 - 1e-9))
              << "sample " << sample << ": spheres " << i << " and " << j << " overlap";
        }
      }
    }
    EXPECT_GT(s.counts.pairCollisions, 300u);
    EXPECT_NEAR(KineticEnergy(s), Ek, 1e-10 * Ek);
  }
}

// Grown in proportion from points, a 10 % polydisperse gas reaches packing fraction 0.55 with
// every sphere at its own radius and none overlapping.
TEST(Mixture, APolydisperseGasGrowsTo055WithoutOverlap) {
  Mixture mix;
  mix.species.push_back({1, 1, 500});
  mix.polydispersity = 0.1;
  const ParticleSizes drawn = DrawSizes(mix, 500, 3);
  GasParams p = Gas(500, 10, Boundary::Periodic, 0);
  mix.species[0].r = std::cbrt(0.55 * Volume(BoxOf(p)) / SphereVolume(drawn));
  p.mix = mix;
  const ParticleSizes z = DrawSizes(p.mix, p.N, 3);
  p.r = LargestRadius(z);
  p.mix.volume = SphereVolume(z);
  ASSERT_NEAR(PackingFraction(p, p.N), 0.55, 1e-12);
  std::uint64_t state = 2463534242ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) * 0x1p-53;
  };
  std::vector<coord3D> X, V;
  for (std::uint32_t i = 0; i < p.N; ++i) {
    X.push_back({10 * next(), 10 * next(), 10 * next()});
    V.push_back({next() - 0.5, next() - 0.5, next() - 0.5});
  }
  const double Ek = KineticEnergy(V, z, 1);
  const GrowthOutcome grown = GrowSpheres(p, 0.1, X, V, {}, &z);
  ASSERT_EQ(grown.end, GrowthEnd::Reached) << grown.packingFraction;
  EXPECT_FALSE(FindOverlap(p, X, 1, &z.r));
  // With the sizes alike, a point on its largest radius would overlap: the sizes were kept.
  EXPECT_TRUE(FindOverlap(p, X, 1));
  EXPECT_NEAR(KineticEnergy(V, z, 1), Ek, 1e-9 * Ek);
  // The gas goes on under event dynamics from there.
  EventSystem s = MakeEventSystem(p, X, V, nullptr, &z);
  Advance(s, 0.5);
  EXPECT_GT(s.counts.pairCollisions, 0u);
}

}  // namespace
}  // namespace gasbox
