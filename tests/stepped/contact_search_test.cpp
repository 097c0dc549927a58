// The grid search against every pair, and the strips it searches.
#include <gtest/gtest.h>

#include <random>
#include <vector>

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
