#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "classic/Driver.h"
#include "model/ClassicRand.h"
#include "stepped/ContactSearch.h"
#include "stepped/Step.h"

namespace gasbox {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A random gas meant to stress the grid: any box shape, radii from tiny to wider than a cell,
// particles beyond the walls, repeated and coincident positions, and a few non-finite ones.
struct RandomGas {
  GasParams p;
  GasState s;
};

RandomGas MakeRandomGas(std::mt19937_64& gen) {
  std::uniform_real_distribution<double> u(0, 1);
  RandomGas g;
  g.p.N = static_cast<std::uint32_t>(std::exp(u(gen) * std::log(3000.0))) + 1;
  g.p.Xmax = 1 + 20 * u(gen);
  g.p.Ymax = 1 + 20 * u(gen);
  g.p.Zmax = u(gen) < 0.2 ? 0.5 : 1 + 20 * u(gen);
  const double minSide = std::min({g.p.Xmax, g.p.Ymax, g.p.Zmax});
  const double radii[] = {1e-170, 1e-6, 0.01, 0.1, 0.3, 1, 0.49 * minSide};
  g.p.r = radii[gen() % std::size(radii)] * (0.5 + u(gen));
  g.p.r = std::min(g.p.r, 0.49 * minSide);
  g.p.dt = 0.05 + u(gen);
  g.p.tracer.reset();
  g.s = AllocateGas(g.p.N);
  const double spill = u(gen) < 0.5 ? 0 : 3;  // how far beyond the box positions may fall
  auto coord = [&](double L) { return -spill + (L + 2 * spill) * u(gen); };
  for (std::uint32_t i = 0; i < g.p.N; ++i) {
    g.s.X[i] = {coord(g.p.Xmax), coord(g.p.Ymax), coord(g.p.Zmax)};
    g.s.V[i] = {u(gen) - 0.5, u(gen) - 0.5, u(gen) - 0.5};
    const double roll = u(gen);
    if (i > 0 && roll < 0.03) g.s.X[i] = g.s.X[gen() % i];  // coincident with an earlier one
    if (i > 0 && roll > 0.97) g.s.X[i] = g.s.X[i - 1];
  }
  if (u(gen) < 0.3) {
    const coord3D odd[] = {{nan, 1, 1}, {inf, 1, 1}, {-inf, nan, 2}, {1, 1, inf}, {inf, inf, inf}};
    for (const coord3D& x : odd) g.s.X[gen() % g.p.N] = x;
  }
  return g;
}

GasParams BoxOf(std::uint32_t N, const double (&L)[3], double r) {
  GasParams p;
  p.N = N;
  p.Xmax = L[0];
  p.Ymax = L[1];
  p.Zmax = L[2];
  p.r = r;
  return p;
}

bool SameBits(const std::vector<coord3D>& a, const std::vector<coord3D>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(coord3D)) == 0;
}

TEST(ContactSearch, GridFindsExactlyTheReferenceContacts) {
  std::mt19937_64 gen(2024);
  std::size_t total = 0;
  for (int k = 0; k < 150; ++k) {
    RandomGas g = MakeRandomGas(gen);
    std::vector<Contact> expected, found;
    FindContactsAllPairs(g.s.X.data(), g.p.N, g.p.r, expected);
    ContactWorkspace ws;
    ws.grid = MakeSearchLayout(g.p);
    std::vector<coord3D> scratch(g.p.N);
    FindContactsGrid(g.s.X.data(), g.p.N, g.p.r, ws, scratch.data(), found);
    ASSERT_EQ(found, expected) << "case " << k << ": N " << g.p.N << ", r " << g.p.r;
    total += expected.size();
  }
  EXPECT_GT(total, 1000u);  // the cases do collide
}

// With threads too: the reference order of writes to each new velocity (pairs (k, i), the wall
// step of i, pairs (i, j)) and of the wall momenta holds whatever the thread count.
TEST(ContactSearch, GridStepsMatchReferenceStepsBitForBit) {
  std::mt19937_64 gen(99);
  for (int k = 0; k < 40; ++k) {
    const RandomGas start = MakeRandomGas(gen);
    for (unsigned threads : {1u, 2u, 3u, 7u}) {
      RandomGas a = start;
      GasState b = a.s;
      StepWorkspace wa = MakeStepWorkspace(a.p), wb = MakeStepWorkspace(a.p, threads);
      wb.grid.shareFrom = 0;  // small gases shared too
      double Pa = 0, Pb = 0;
      WallImpulse ia{}, ib{};
      for (int t = 0; t < 4; ++t) {
        Step(a.s, a.p, PairSearch::All, wa, Pa, ia);
        Step(b, a.p, PairSearch::Grid, wb, Pb, ib);
        SCOPED_TRACE(testing::Message()
                     << "case " << k << ", " << threads << " threads, step " << t);
        ASSERT_EQ(wa.contacts, wb.contacts);
        ASSERT_TRUE(SameBits(a.s.V, b.V));
        ASSERT_TRUE(SameBits(a.s.X, b.X));
        ASSERT_EQ(std::memcmp(&Pa, &Pb, sizeof Pa), 0);
        ASSERT_EQ(std::memcmp(ia.data(), ib.data(), sizeof ia), 0);
      }
    }
  }
}

// Larger gases than the reference can step: every thread count against one thread.
TEST(ContactSearch, EveryThreadCountGivesTheSameBits) {
  struct Case {
    const char* name;
    std::uint32_t N;
    double L[3];
    double r;
  };
  const Case cases[] = {{"points", 60000, {10, 10, 10}, 0},
                        {"spheres", 60000, {10, 10, 10}, 0.02},
                        {"dense spheres", 20000, {10, 10, 10}, 0.2},
                        {"slab", 30000, {20, 20, 0.5}, 0.05},
                        {"rod", 30000, {200, 1, 1}, 0.03}};
  for (const Case& c : cases) {
    GasParams p = BoxOf(c.N, c.L, c.r);
    p.dt = 0.3;  // many particles reach the walls
    GasState start = AllocateGas(p.N);
    ClassicRand rand;
    DrawInitialState(start, p, rand);
    GasState one = start;
    StepWorkspace w1 = MakeStepWorkspace(p, 1);
    double P1 = 0;
    WallImpulse i1{};
    std::vector<std::vector<Contact>> contacts;
    std::vector<double> energy;
    std::vector<GasState> states;
    for (int t = 0; t < 5; ++t) {
      Step(one, p, PairSearch::Grid, w1, P1, i1);
      contacts.push_back(w1.contacts);
      energy.push_back(KineticEnergyInBlocks(one.V, p.m, 1));
    }
    EXPECT_GT(P1, 0) << c.name;
    for (unsigned threads : {2u, 3u, 7u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      GasState s = start;
      StepWorkspace ws = MakeStepWorkspace(p, threads);
      ws.grid.shareFrom = 0;  // small gases shared too
      double P = 0;
      WallImpulse impulse{};
      for (int t = 0; t < 5; ++t) {
        Step(s, p, PairSearch::Grid, ws, P, impulse);
        ASSERT_EQ(ws.contacts, contacts[t]) << "step " << t;
        const double E = KineticEnergyInBlocks(s.V, p.m, threads, 0);
        ASSERT_EQ(std::memcmp(&E, &energy[t], sizeof E), 0) << "step " << t;
      }
      EXPECT_TRUE(SameBits(s.X, one.X));
      EXPECT_TRUE(SameBits(s.V, one.V));
      EXPECT_EQ(std::memcmp(&P, &P1, sizeof P), 0);
      EXPECT_EQ(std::memcmp(impulse.data(), i1.data(), sizeof impulse), 0);
    }
    if (c.r > 0.1) {
      EXPECT_GT(contacts.back().size(), 1000u) << c.name;  // spheres that do touch
    }
  }
}

TEST(ContactSearch, ClassicOutputIsTheSameEitherWay) {
  for (double r : {0.0, 0.4}) {
    GasParams p;
    p.N = 1500;
    p.r = r;
    p.steps = 6;
    ClassicRand ra, rb;
    std::ostringstream outA, errA, outB, errB;
    RunClassic(p, ra, outA, errA, PairSearch::All);
    RunClassic(p, rb, outB, errB, PairSearch::Grid);
    EXPECT_EQ(outA.str(), outB.str());
    EXPECT_EQ(errA.str(), errB.str());
    EXPECT_EQ(errA.str().empty(), r == 0);
  }
}

// Strips along x at least a diameter wide in y and z, never more cells than particles.
TEST(ContactSearch, StripsAreNeverNarrowerThanADiameter) {
  struct Case {
    std::uint32_t N;
    double L[3];
    double r;
  };
  const Case cases[] = {
      {10000, {10, 10, 10}, 0}, {10000, {10, 10, 10}, 0.05},     {1000000, {10, 10, 10}, 0.01},
      {5, {1e6, 1, 1}, 0.1},    {100, {1e300, 1e300, 1e300}, 1}, {4000000000u, {10, 10, 10}, 1e-9},
      {3, {4, 4, 4}, 1.9},      {1000, {1, 1e6, 0.5}, 1e-4},     {1000, {1e6, 0.5, 1e6}, 0.2}};
  for (const Case& c : cases) {
    const GasParams p = BoxOf(c.N, c.L, c.r);
    const CellLayout g = MakeSearchLayout(p);
    const double* inv = g.inv;
    double cells = 1;
    for (int a = 0; a < 3; ++a) {
      EXPECT_GE(g.n[a], 1u);
      if (a > 0) {
        EXPECT_GE(1 / inv[a], 2 * c.r) << "axis " << a;
      }
      cells *= g.n[a];
    }
    EXPECT_LE(cells, 1.0 * c.N + 1);  // about one particle a cell, never more cells than that
  }
}

}  // namespace
}  // namespace gasbox
