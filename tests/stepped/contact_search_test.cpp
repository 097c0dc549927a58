// The grid search against every pair, and the strips it searches.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lab/options/Options.h"
#include "stepped/ContactSearch.h"
#include "stepped/RandomGas.h"

namespace gasbox {
namespace {

using test::BoxOf;
using test::MakeRandomGas;
using test::RandomGas;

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

// Along periodic axes pairs meet at their nearest images, across a face too: the same pairs as
// every pair at its nearest image, on any number of threads, however few strips an axis has.
TEST(ContactSearch, AlongPeriodicAxesTheGridFindsTheNearestImagesEveryPairHas) {
  std::mt19937_64 gen(77);
  std::size_t total = 0;
  for (int k = 0; k < 300; ++k) {
    RandomGas g = test::MakePeriodicGas(gen);
    std::vector<Contact> expected;
    FindContactsAllPairs(gasbox::BoxOf(g.p), g.s.X.data(), g.p.N, g.p.r, expected);
    for (unsigned threads : {1u, 3u}) {
      std::vector<Contact> found;
      ContactWorkspace ws;
      ws.grid = MakeSearchLayout(g.p);
      ws.threads = threads;
      ws.shareFrom = 0;
      std::vector<coord3D> scratch(g.p.N);
      FindContactsGrid(g.s.X.data(), g.p.N, g.p.r, ws, scratch.data(), found);
      ASSERT_EQ(found, expected) << "case " << k << ": N " << g.p.N << ", r " << g.p.r << ", box "
                                 << g.p.Xmax << " " << g.p.Ymax << " " << g.p.Zmax << " "
                                 << WordOf(g.p.boundary) << ", " << threads << " threads";
    }
    total += expected.size();
  }
  EXPECT_GT(total, 1000u);
  // Two spheres that touch only across each face in turn.
  for (int a = 0; a < 3; ++a) {
    GasParams p = BoxOf(2, {4, 5, 6}, 0.3);
    p.boundary = Boundary::Walls;
    p.boundary[a] = Boundary::Periodic;
    std::vector<coord3D> X{{2, 2.5, 3}, {2, 2.5, 3}};
    double* c[2] = {&X[0].x + a, &X[1].x + a};
    *c[0] = 0.1;
    *c[1] = gasbox::BoxOf(p).L[a] - 0.4;
    ContactWorkspace ws;
    ws.grid = MakeSearchLayout(p);
    std::vector<coord3D> scratch(2);
    std::vector<Contact> found;
    FindContactsGrid(X.data(), 2, p.r, ws, scratch.data(), found);
    EXPECT_EQ(found, (std::vector<Contact>{{0, 1}})) << "axis " << a;
    p.boundary = Boundary::Walls;
    ws.grid = MakeSearchLayout(p);
    FindContactsGrid(X.data(), 2, p.r, ws, scratch.data(), found);
    EXPECT_TRUE(found.empty()) << "axis " << a;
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
