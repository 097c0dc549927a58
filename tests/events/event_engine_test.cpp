// Exact hard spheres: hand-computed collisions, degenerate contacts, time reversal, and the
// fast engine against a brute-force search for the next collision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <utility>

#include "events/EventEngine.h"
#include "model/ClassicRand.h"
#include "model/GasState.h"
#include "model/HardSpheres.h"
#include "model/Measures.h"
#include "model/StartingStates.h"
#include "model/Statistics.h"

namespace gasbox {
namespace {

// Spheres of diameter 1 and mass 2 in a box of 10.
GasParams Box(std::uint32_t N, Boundaries boundary = Boundary::Walls) {
  GasParams p;
  p.N = N;
  p.r = 0.5;
  p.m = 2;
  p.boundary = boundary;
  return p;
}

struct State {
  std::vector<coord3D> X, V;
};

State Read(const EventSystem& s) {
  State st;
  ReadState(s, st.X, st.V);
  return st;
}

void ExpectNear(const coord3D& got, const coord3D& want, double tolerance = 1e-12) {
  EXPECT_NEAR(got.x, want.x, tolerance);
  EXPECT_NEAR(got.y, want.y, tolerance);
  EXPECT_NEAR(got.z, want.z, tolerance);
}

TEST(EventEngine, ExactCollisionsAgainstTheHandComputedResult) {
  struct Case {
    std::string name;
    std::vector<coord3D> X, V;
    double dt;
    std::vector<coord3D> wantX, wantV;
    std::uint64_t pairs, walls;
    WallImpulse impulse;
  };
  const Case cases[] = {
      // Touch at t = 0.5 at x = 4.5 and 5.5, swap, fly on for 0.1.
      {"head-on",
       {{4, 5, 5}, {6, 5, 5}},
       {{1, 0, 0}, {-1, 0, 0}},
       0.6,
       {{4.4, 5, 5}, {5.6, 5, 5}},
       {{-1, 0, 0}, {1, 0, 0}},
       1,
       0,
       {}},
      // Contact at t = 1.2 with the line of centres (0.8, 0.6, 0): the normal parts swap.
      {"oblique",
       {{5, 5, 5}, {7, 5.6, 5}},
       {{1, 0, 0}, {0, 0, 0}},
       1.5,
       {{6.2 + 0.3 * 0.36, 5 - 0.3 * 0.48, 5}, {7 + 0.3 * 0.64, 5.6 + 0.3 * 0.48, 5}},
       {{0.36, -0.48, 0}, {0.64, 0.48, 0}},
       1,
       0,
       {}},
      // The centre reaches 9.5 at t = 2.25 and comes back for 0.75.
      {"wall", {{5, 5, 5}}, {{2, 0, 0}}, 3, {{8, 5, 5}}, {{-2, 0, 0}}, 0, 1, {0, 8, 0, 0, 0, 0}},
      // Three walls at once at t = 1.5.
      {"corner",
       {{8, 8, 8}},
       {{1, 1, 1}},
       2,
       {{9, 9, 9}},
       {{-1, -1, -1}},
       0,
       3,
       {0, 4, 0, 4, 0, 4}},
      // Tangent paths: the spheres graze without exchanging anything.
      {"grazing",
       {{5, 5, 5}, {7, 6, 5}},
       {{1, 0, 0}, {0, 0, 0}},
       3,
       {{8, 5, 5}, {7, 6, 5}},
       {{1, 0, 0}, {0, 0, 0}},
       0,
       0,
       {}},
      // Touching and approaching at the start: they collide at once.
      {"touching",
       {{5, 5, 5}, {6, 5, 5}},
       {{1, 0, 0}, {0, 0, 0}},
       1,
       {{5, 5, 5}, {7, 5, 5}},
       {{0, 0, 0}, {1, 0, 0}},
       1,
       0,
       {}},
      // Touching and moving apart: nothing happens.
      {"separating",
       {{5, 5, 5}, {6, 5, 5}},
       {{-1, 0, 0}, {0, 0, 0}},
       1,
       {{4, 5, 5}, {6, 5, 5}},
       {{-1, 0, 0}, {0, 0, 0}},
       0,
       0,
       {}},
      // At rest: no event at all, and the run still ends.
      {"at rest",
       {{5, 5, 5}, {6, 5, 5}},
       {{0, 0, 0}, {0, 0, 0}},
       1e6,
       {{5, 5, 5}, {6, 5, 5}},
       {{0, 0, 0}, {0, 0, 0}},
       0,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GasParams p = Box(static_cast<std::uint32_t>(c.X.size()));
    EventSystem s = MakeEventSystem(p, c.X, c.V);
    Advance(s, c.dt);
    const State st = Read(s);
    for (std::size_t i = 0; i < c.X.size(); ++i) {
      ExpectNear(st.X[i], c.wantX[i]);
      ExpectNear(st.V[i], c.wantV[i]);
    }
    EXPECT_EQ(s.counts.pairCollisions, c.pairs);
    EXPECT_EQ(s.counts.wallCollisions, c.walls);
    for (int w = 0; w < 6; ++w) EXPECT_NEAR(s.counts.wallMomentum[w], c.impulse[w], 1e-12);
  }
}

TEST(EventEngine, AHairInsideContactSeparatesInsteadOfSticking) {
  for (double gap : {-1e-15, -1e-12, 0.0}) {
    SCOPED_TRACE(gap);
    EventSystem s = MakeEventSystem(Box(2), {{5, 5, 5}, {6 + gap, 5, 5}}, {{1, 0, 0}, {0, 0, 0}});
    Advance(s, 1);
    const State st = Read(s);
    EXPECT_EQ(s.counts.pairCollisions, 1u);
    ExpectNear(st.V[0], {0, 0, 0});
    ExpectNear(st.V[1], {1, 0, 0});
  }
}

TEST(EventEngine, PeriodicSpheresMeetAcrossTheBoundary) {
  // 0.2 and 9.0 are 1.2 apart through the boundary: they touch at t = 0.1 at 0.1 and 9.1, swap,
  // and fly back for 0.4.
  EventSystem s = MakeEventSystem(Box(2, Boundary::Periodic), {{0.2, 5, 5}, {9.0, 5, 5}},
                                  {{-1, 0, 0}, {1, 0, 0}});
  Advance(s, 0.5);
  const State st = Read(s);
  EXPECT_EQ(s.counts.pairCollisions, 1u);
  ExpectNear(st.X[0], {0.5, 5, 5});
  ExpectNear(st.X[1], {8.7, 5, 5});
  ExpectNear(st.V[0], {1, 0, 0});
  // Without partners, a particle leaving through a face comes back through the opposite one.
  EventSystem one = MakeEventSystem(Box(1, Boundary::Periodic), {{9.5, 5, 5}}, {{1, 0, 0}});
  Advance(one, 1.25);
  ExpectNear(Read(one).X[0], {0.75, 5, 5});
}

// A gas in equilibrium-like disorder, from the random start.
State Gas(const GasParams& p, std::uint32_t seed) {
  GasState g = AllocateGas(p.N);
  ClassicRand rand{seed};
  StartSpec spec;
  spec.init = InitKind::Random;
  spec.velocities = VelocityKind::Maxwell;
  EXPECT_TRUE(DrawStart(g, p, spec, rand).placed);
  return {g.X, g.V};
}

GasParams Dense(std::uint32_t N, double eta, Boundaries boundary) {
  GasParams p = Box(N, boundary);
  p.Xmax = p.Ymax = p.Zmax = std::cbrt(N * std::numbers::pi / 6 / eta);
  return p;
}

TEST(EventEngine, TimeReversalRecoversTheStart) {
  for (Boundary boundary : {Boundary::Walls, Boundary::Periodic}) {
    SCOPED_TRACE(boundary == Boundary::Walls ? "walls" : "periodic");
    const GasParams p = Dense(200, 0.2, boundary);
    const State start = Gas(p, 3);
    EventSystem s = MakeEventSystem(p, start.X, start.V);
    // About three collisions a particle: rounding grows, but stays far below the bound.
    Advance(s, 2);
    ASSERT_GT(s.counts.pairCollisions, 200u);
    State mid = Read(s);
    for (coord3D& v : mid.V) v = VectorNumbIncrease(-1, v);
    EventSystem back = MakeEventSystem(p, mid.X, mid.V);
    Advance(back, 2);
    const State end = Read(back);
    for (std::uint32_t i = 0; i < p.N; ++i) {
      coord3D d = VectorDif(end.X[i], start.X[i]);
      if (boundary == Boundary::Periodic) {
        d.x -= p.Xmax * std::nearbyint(d.x / p.Xmax);
        d.y -= p.Ymax * std::nearbyint(d.y / p.Ymax);
        d.z -= p.Zmax * std::nearbyint(d.z / p.Zmax);
      }
      ASSERT_LT(dlina(d), 1e-9) << "particle " << i;
      ASSERT_LT(dlina(VectorSum(end.V[i], start.V[i])), 1e-9) << "particle " << i;
    }
  }
}

// The next collision by brute force: every pair and every wall, from the engine's own state.
CollisionRecord BruteForceNext(const EventSystem& s) {
  const double now = s.now;
  auto at = [&](std::uint32_t k) {
    const EventParticle& q = s.p[k];
    return VectorSum(q.x, VectorNumbIncrease(now - q.t, q.v));
  };
  CollisionRecord best{std::numeric_limits<double>::infinity(), kNoEvent, kNoEvent};
  auto consider = [&](double t, std::uint32_t i, std::uint32_t j) {
    if (t < best.time) best = {t, i, j};
  };
  for (std::uint32_t a = 0; a < s.N; ++a) {
    const coord3D xa = at(a);
    for (int k = 0; k < 3; ++k) {
      if (s.periodic[k]) continue;
      const double x = k == 0 ? xa.x : k == 1 ? xa.y : xa.z;
      const double v = k == 0 ? s.p[a].v.x : k == 1 ? s.p[a].v.y : s.p[a].v.z;
      if (v > 0)
        consider(now + std::max(0.0, (s.L[k] - s.r - x) / v), s.id[a], kWallEvent + 2 * k + 1);
      if (v < 0) consider(now + std::max(0.0, (s.r - x) / v), s.id[a], kWallEvent + 2 * k);
    }
    for (std::uint32_t b = a + 1; b < s.N; ++b) {
      coord3D dr = VectorDif(at(b), xa);
      if (s.periodic[0]) dr.x -= s.L[0] * std::nearbyint(dr.x / s.L[0]);
      if (s.periodic[1]) dr.y -= s.L[1] * std::nearbyint(dr.y / s.L[1]);
      if (s.periodic[2]) dr.z -= s.L[2] * std::nearbyint(dr.z / s.L[2]);
      const coord3D dv = VectorDif(s.p[b].v, s.p[a].v);
      const double bb = VectScalIncrease(dr, dv);
      if (!(bb < 0)) continue;
      const double c = VectScalIncrease(dr, dr) - s.sigma2;
      const double aa = VectScalIncrease(dv, dv);
      const double disc = bb * bb - aa * c;
      if (c > 0 && !(disc > 0)) continue;
      const double t = c <= 0 ? 0 : c / (-bb + std::sqrt(disc));
      consider(now + t, std::min(s.id[a], s.id[b]), std::max(s.id[a], s.id[b]));
    }
  }
  return best;
}

TEST(EventEngine, FindsTheSameCollisionsAsABruteForceSearch) {
  constexpr Boundary W = Boundary::Walls, P = Boundary::Periodic;
  for (const Boundaries& boundary : {Boundaries(W), Boundaries(P), Boundaries(P, P, W),
                                     Boundaries(W, P, W), Boundaries(W, W, P)}) {
    for (double eta : {0.05, 0.3}) {
      SCOPED_TRACE(testing::Message() << IsPeriodic(boundary, 0) << IsPeriodic(boundary, 1)
                                      << IsPeriodic(boundary, 2) << ", eta " << eta);
      const GasParams p = Dense(200, eta, boundary);
      const State start = Gas(p, 7);
      EventSystem s = MakeEventSystem(p, start.X, start.V);
      std::vector<CollisionRecord> log;
      s.log = &log;
      const double horizon = 1e9;
      for (int k = 0; k < 10000; ++k) {
        const CollisionRecord want = BruteForceNext(s);
        ASSERT_TRUE(AdvanceToNextCollision(s, horizon));
        CollisionRecord got = log.back();
        if (got.j < kWallEvent && got.j < got.i) std::swap(got.i, got.j);
        ASSERT_EQ(got.i, want.i) << "collision " << k << " at " << got.time << " (" << got.i << ", "
                                 << got.j << "), brute force " << want.time << " (" << want.i
                                 << ", " << want.j << ")";
        ASSERT_EQ(got.j, want.j) << "collision " << k;
        ASSERT_NEAR(got.time, want.time, 1e-12 * std::max(1.0, want.time)) << "collision " << k;
      }
    }
  }
}

// A stop asked for within a long interval ends it at the last event run: every sphere at that
// instant, none overlapping, and the run goes on from there as from any sampled instant.
TEST(EventEngine, AStopWithinAnIntervalLeavesAValidInstant) {
  for (Boundary boundary : {Boundary::Walls, Boundary::Periodic}) {
    SCOPED_TRACE(boundary == Boundary::Walls ? "walls" : "periodic");
    const GasParams p = Dense(300, 0.3, boundary);
    const State start = Gas(p, 5);
    EventSystem s = MakeEventSystem(p, start.X, start.V);
    const double Ek = KineticEnergy(s);
    int polls = 0;
    const StopPoll stop = [&polls] { return ++polls == 3; };
    // About 10^6 events: long enough for three looks, short enough to end without them.
    const double advanced = Advance(s, 1000, &stop);
    EXPECT_EQ(polls, 3);
    EXPECT_GT(advanced, 0);
    EXPECT_LT(advanced, 1000);
    EXPECT_GT(s.counts.pairCollisions + s.counts.wallCollisions + s.counts.cellCrossings, 8000u);
    const State at = Read(s);
    EXPECT_FALSE(FindOverlap(p, at.X, 1 - 1e-9));
    EXPECT_NEAR(KineticEnergy(s), Ek, 1e-12 * Ek);
    // Not asked to stop, the next interval runs whole.
    const StopPoll never = [] { return false; };
    EXPECT_EQ(Advance(s, 0.5, &never), 0.5);
    EXPECT_FALSE(FindOverlap(p, Read(s).X, 1 - 1e-9));
  }
}

TEST(EventEngine, ConservesEnergyAndMomentumAndRepeatsItself) {
  const GasParams p = Dense(2000, 0.3, Boundary::Periodic);
  const State start = Gas(p, 5);
  auto run = [&] {
    EventSystem s = MakeEventSystem(p, start.X, start.V);
    for (int k = 0; k < 20; ++k) Advance(s, 2);
    return s;
  };
  const EventSystem a = run(), b = run();
  EXPECT_GT(a.counts.pairCollisions, 100000u);
  const State sa = Read(a), sb = Read(b);
  EXPECT_EQ(std::memcmp(sa.X.data(), sb.X.data(), sa.X.size() * sizeof(coord3D)), 0);
  EXPECT_EQ(std::memcmp(sa.V.data(), sb.V.data(), sa.V.size() * sizeof(coord3D)), 0);
  double E0 = 0, E1 = 0;
  coord3D P0{0, 0, 0}, P1{0, 0, 0};
  for (std::uint32_t i = 0; i < p.N; ++i) {
    E0 += VectScalIncrease(start.V[i], start.V[i]);
    E1 += VectScalIncrease(sa.V[i], sa.V[i]);
    P0 = VectorSum(P0, start.V[i]);
    P1 = VectorSum(P1, sa.V[i]);
  }
  EXPECT_NEAR(E1 / E0, 1, 1e-12);
  EXPECT_LT(dlina(VectorDif(P1, P0)), 1e-12 * std::sqrt(E0));
  // Nobody overlaps anybody.
  GasParams q = p;
  q.r = p.r * (1 - 1e-9);
  EXPECT_FALSE(FindOverlap(q, sa.X));
}

TEST(EventEngine, PointParticlesOnlyMeetTheWalls) {
  GasParams p = Box(1000);
  p.r = 0;
  const State start = Gas(p, 9);
  EventSystem s = MakeEventSystem(p, start.X, start.V);
  Advance(s, 50);
  EXPECT_EQ(s.counts.pairCollisions, 0u);
  EXPECT_GT(s.counts.wallCollisions, 1000u);
  for (const coord3D& x : Read(s).X) {
    for (double c : {x.x, x.y, x.z}) ASSERT_TRUE(c >= -1e-12 && c <= 10 + 1e-12) << c;
  }
}

// Points in a periodic box fly straight on: their unwrapped positions are x0 + v t however many
// times they wrap, and a system built again from the wrapped state and its images goes on so.
TEST(EventEngine, ImagesCountTheBoxLengthsCrossed) {
  GasParams p = Box(300, Boundary::Periodic);
  p.r = 0;
  const State start = Gas(p, 4);
  EventSystem s = MakeEventSystem(p, start.X, start.V);
  const auto expectFlight = [&](const EventSystem& sys, double t) {
    const State now = Read(sys);
    for (std::uint32_t i = 0; i < p.N; ++i) {
      const Image& k = sys.image[i];
      const coord3D x{now.X[i].x + k[0] * p.Xmax, now.X[i].y + k[1] * p.Ymax,
                      now.X[i].z + k[2] * p.Zmax};
      const coord3D flown = VectorSum(start.X[i], VectorNumbIncrease(t, start.V[i]));
      ASSERT_NEAR(x.x, flown.x, 1e-9) << i;
      ASSERT_NEAR(x.y, flown.y, 1e-9) << i;
      ASSERT_NEAR(x.z, flown.z, 1e-9) << i;
    }
  };
  for (int k = 0; k < 10; ++k) Advance(s, 7);
  expectFlight(s, 70);
  int most = 0;
  for (const Image& k : s.image) most = std::max({most, std::abs(k[0]), std::abs(k[1])});
  EXPECT_GT(most, 3);  // many wraps, both ways
  std::vector<Image> image(s.image.begin(), s.image.end());
  const State wrapped = Read(s);
  EventSystem resumed = MakeEventSystem(p, wrapped.X, wrapped.V, &image);
  for (int k = 0; k < 10; ++k) Advance(resumed, 7);
  expectFlight(resumed, 140);
}

// Events so far off that the calendar's mean key overflows a sum, and days beyond any integer.
// Four spheres on the line x = side / 2 fly along x; the last one at its own speed.
TEST(EventEngine, EventsNearTheLargestTimeRunInOrder) {
  struct Hit {
    std::uint32_t i, wall;
    double time;
  };
  struct Case {
    std::string name;
    double lastSpeed;
    std::vector<Hit> want;
  };
  const double side = 2e301;
  const Case cases[] = {
      // Each one's first hit on the upper x wall, at 10^301 / v; the next would overflow.
      {"all far",
       1.3e-7,
       {{3, 1, 1e301 / 1.3e-7},
        {2, 1, 1e301 / 1.2e-7},
        {1, 1, 1e301 / 1.1e-7},
        {0, 1, 1e301 / 1e-7}}},
      // The fast one bounces between the x walls every 20 while the others crawl.
      {"one near, the rest far", 1e300, {{3, 1, 10}, {3, 0, 30}, {3, 1, 50}, {3, 0, 70}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GasParams p = Box(4);
    p.Xmax = p.Ymax = p.Zmax = side;
    State start;
    for (int k = 0; k < 4; ++k) {
      start.X.push_back({side / 2, side * (k + 1) / 5, side / 2});
      start.V.push_back({k == 3 ? c.lastSpeed : 1e-7 * (1 + 0.1 * k), 0, 0});
    }
    EventSystem s = MakeEventSystem(p, start.X, start.V);
    std::vector<CollisionRecord> log;
    s.log = &log;
    for (const Hit& want : c.want) {
      ASSERT_TRUE(AdvanceToNextCollision(s, std::numeric_limits<double>::max()));
      EXPECT_EQ(log.back().i, want.i);
      EXPECT_EQ(log.back().j, kWallEvent + want.wall);
      EXPECT_NEAR(log.back().time, want.time, 1e-12 * want.time);
    }
    EXPECT_EQ(log.size(), c.want.size());
  }
}

// The Kolmogorov-Smirnov distance of the velocity components, in units of sqrt(kT/m), from the
// standard normal distribution.
double NormalDistance(const std::vector<coord3D>& V) {
  std::vector<double> u;
  double sum2 = 0;
  for (const coord3D& v : V) {
    for (double c : {v.x, v.y, v.z}) {
      u.push_back(c);
      sum2 += c * c;
    }
  }
  const double scale = std::sqrt(sum2 / u.size());
  for (double& c : u) c /= scale;
  return NormalKsDistance(std::move(u));
}

TEST(EventPhysics, ShortRunsAgreeWithTheory) {
  // A periodic gas at packing fraction 0.25 from uniform velocities on a lattice: it melts,
  // relaxes to Maxwell-Boltzmann, and then has Carnahan-Starling's pressure and Enskog's
  // collision rate (the full checks, with errors, are in make validate).
  const double eta = 0.25;
  GasParams p = Dense(4000, eta, Boundary::Periodic);
  p.m = 1;
  GasState g = AllocateGas(p.N);
  ClassicRand rand{1};
  DrawStart(g, p, {InitKind::Lattice, VelocityKind::Uniform, 1 / kBoltzmann}, rand);
  EXPECT_GT(NormalDistance(g.V) * std::sqrt(3.0 * p.N), 3);  // uniform: far from normal
  EventSystem s = MakeEventSystem(p, g.X, g.V);
  Advance(s, 3);  // about 20 collisions a sphere
  const State relaxed = Read(s);
  EXPECT_LT(NormalDistance(relaxed.V) * std::sqrt(3.0 * p.N), 1.63);  // passes at 1 %
  const EventCounts before = s.counts;
  const double t = 10;
  for (int k = 0; k < 10; ++k) Advance(s, t / 10);
  const double NkT = 2 * KineticEnergy(s) / 3;
  const double Z = 1 + (s.counts.virial - before.virial) / (3 * t * NkT);
  EXPECT_NEAR(Z / CarnahanStarlingZ(eta), 1, 0.01) << Z;
  const double rate = 2.0 * (s.counts.pairCollisions - before.pairCollisions) / (p.N * t);
  const double enskog = EnskogCollisionRate(eta, 2 * p.r, NkT / p.N, p.m);
  EXPECT_NEAR(rate / enskog, 1, 0.02) << rate;
}

}  // namespace
}  // namespace gasbox
