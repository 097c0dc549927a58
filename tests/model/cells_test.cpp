// The one way the box is cut into cells, and how a position finds its cell.
#include "model/Cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <tuple>

namespace gasbox {
namespace {

// One layout case: the box's sides, the narrowest cell width asked for, and the most cells
// allowed.
struct Box {
  double L[3];
  double minWidth;
  std::uint64_t maxCells;
};

// The cases put each limit in charge somewhere: a cap of one cell with no width asked, a width
// above every side (2 in a box of 1), sides of 1e300, a long thin box under a cap of 10, a thin
// slab, and a width of 1e-9 that leaves the cap to decide.
const Box kBoxes[] = {{{10, 10, 10}, 0.2, 20000},    {{10, 10, 10}, 0, 1},
                      {{10, 10, 10}, 3.4, 1000000},  {{1e6, 1, 1}, 0.2, 10},
                      {{20, 20, 0.5}, 0.1, 60000},   {{1e300, 1e300, 1e300}, 2, 100},
                      {{7.3, 2.1, 9.7}, 1e-9, 4000}, {{1, 1, 1}, 2, 50}};

// Exact equality means the layout must store w as L / n and inv as n / L, computed just so on
// every axis, and must have at least one cell on each axis.
void ExpectWidths(const CellLayout& g, const double L[3]) {
  for (int a = 0; a < 3; ++a) {
    EXPECT_GE(g.n[a], 1u);
    EXPECT_EQ(g.L[a], L[a]);
    EXPECT_EQ(g.w[a], L[a] / g.n[a]);
    EXPECT_EQ(g.inv[a], g.n[a] / L[a]);
  }
}

TEST(Cells, CellsAreAtLeastTheWidthAskedForAndNoMoreThanAllowed) {
  for (const Box& b : kBoxes) {
    for (bool periodic : {false, true}) {
      SCOPED_TRACE(testing::Message() << b.L[0] << " x " << b.L[1] << " x " << b.L[2] << ", "
                                      << b.minWidth << ", " << b.maxCells);
      const CellLayout g = MakeCellLayout(b.L, periodic ? Boundary::Periodic : Boundary::Walls,
                                          b.minWidth, b.maxCells);
      ExpectWidths(g, b.L);
      EXPECT_EQ(g.periodic, (std::array<bool, 3>{periodic, periodic, periodic}));
      for (int a = 0; a < 3; ++a) {
        // A lone cell spans the whole side and may be narrower than asked, as in the box of side 1
        // with width 2, so only axes that are cut are held to the width.
        if (g.n[a] > 1) {
          EXPECT_GE(g.w[a], b.minWidth) << "axis " << a;
        }
      }
      // With a cap of 1, this together with the one-cell-per-axis check leaves exactly one cell.
      EXPECT_LE(g.Count(), std::max<std::uint64_t>(b.maxCells, 1));
    }
  }
}

TEST(Cells, StripsAreAtLeastTheWidthAskedForAcrossAndNoMoreThanAllowed) {
  for (const Box& b : kBoxes) {
    SCOPED_TRACE(testing::Message() << b.L[0] << " x " << b.L[1] << " x " << b.L[2]);
    const auto maxCells = static_cast<std::uint32_t>(b.maxCells);
    const CellLayout g = MakeStripLayout(b.L, b.minWidth, maxCells);
    ExpectWidths(g, b.L);
    EXPECT_EQ(g.periodic, (std::array<bool, 3>{}));
    // Only y and z are held to the width; the strips run along x.
    for (int a = 1; a < 3; ++a) {
      if (g.n[a] > 1) {
        EXPECT_GE(g.w[a], b.minWidth) << "axis " << a;
      }
    }
    EXPECT_LE(g.Count(), std::max(maxCells, 1u));
    // About one particle a cell: the strips are cut along x into as many cells as that allows.
    EXPECT_GT(2 * g.Count(), std::min<std::uint64_t>(maxCells, std::uint64_t{1} << 21));
  }
}

// The cell of x on one axis is floor(x n / L) by either rule, but for rounding at a border;
// outside the box and NaN go to the edge cells.
TEST(Cells, APositionFindsItsCellByEitherRule) {
  const double L[3] = {7.3, 2.1, 9.7};
  const CellLayout g = MakeCellLayout(L, Boundary::Walls, 0.05, 30000);
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-0.5, 1.5);
  for (int k = 0; k < 100000; ++k) {
    const int a = static_cast<int>(gen() % 3);
    const double x = u(gen) * L[a];
    // The true position in cell units, in long double, so the checks below can see rounding in the
    // layout's double arithmetic.
    const long double exact = static_cast<long double>(x) * g.n[a] / L[a];
    const std::uint32_t byWidth = CellCoord<CellRule::DivideByWidth>(g, a, x);
    const std::uint32_t byInverse = CellCoord<CellRule::MultiplyByInverse>(g, a, x);
    for (std::uint32_t c : {byWidth, byInverse}) {
      ASSERT_LT(c, g.n[a]);
      // Positions below the box clamp to cell 0, and positions at or past the far side clamp to
      // the last cell.
      if (exact < 0) {
        ASSERT_EQ(c, 0u);
      }
      if (exact >= g.n[a]) {
        ASSERT_EQ(c, g.n[a] - 1);
      }
      // Inside the box, the cell must be floor(exact) to within 1e-9, so either neighbour is
      // allowed right at a border.
      if (exact >= 0 && exact < g.n[a]) {
        ASSERT_LE(c, exact + 1e-9L) << x;
        ASSERT_GT(c + 1, exact - 1e-9L) << x;
      }
    }
    // Away from a border the two rules must choose the same cell; within 1e-9 of one they may
    // differ by one.
    if (std::fabs(exact - std::round(exact)) > 1e-9L) {
      ASSERT_EQ(byWidth, byInverse) << x;
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN falls in the first cell under both rules, and positive infinity falls in the last, as
  // out-of-range positions do.
  EXPECT_EQ(CellCoord(g, 0, nan), 0u);
  EXPECT_EQ(CellCoord<CellRule::MultiplyByInverse>(g, 1, nan), 0u);
  EXPECT_EQ(CellCoord(g, 2, std::numeric_limits<double>::infinity()), g.n[2] - 1);
}

TEST(Cells, ACellNumberAndItsCoordinatesAreOneAnother) {
  const double L[3] = {5, 3, 4};
  const CellLayout g = MakeCellLayout(L, Boundary::Walls, 1, 60);
  ASSERT_EQ(g.n[0] * g.n[1] * g.n[2], g.Count());
  std::uint32_t expected = 0;
  for (std::uint32_t z = 0; z < g.n[2]; ++z) {
    for (std::uint32_t y = 0; y < g.n[1]; ++y) {
      for (std::uint32_t x = 0; x < g.n[0]; ++x, ++expected) {
        const std::uint32_t cell = CellIndex(g, x, y, z);
        ASSERT_EQ(cell, expected);  // x fastest, then y, then z
        std::uint32_t c[3];
        CellCoords(g, cell, c);
        EXPECT_EQ(c[0], x);
        EXPECT_EQ(c[1], y);
        EXPECT_EQ(c[2], z);
        // The centre of each cell is half a width from either border, so both rules must return
        // that same cell.
        const coord3D centre{(x + 0.5) * g.w[0], (y + 0.5) * g.w[1], (z + 0.5) * g.w[2]};
        EXPECT_EQ(CellOf(g, centre), cell);
        EXPECT_EQ(CellOf<CellRule::MultiplyByInverse>(g, centre), cell);
      }
    }
  }
}

// Every offset around a cell once: along a periodic axis through the boundary, at the image the
// shift gives (one cell on an axis is its own neighbour on both sides); along walls not past them.
TEST(Cells, TheCellsAroundACellWrapOnlyAlongPeriodicAxes) {
  const double L[3] = {1.5, 3, 6};
  constexpr Boundary W = Boundary::Walls, P = Boundary::Periodic;
  for (const Boundaries& boundary : {Boundaries(W), Boundaries(P), Boundaries(P, P, W),
                                     Boundaries(W, P, W), Boundaries(W, W, P)}) {
    SCOPED_TRACE(testing::Message()
                 << IsPeriodic(boundary, 0) << IsPeriodic(boundary, 1) << IsPeriodic(boundary, 2));
    // A width of 1.5 cuts the sides 1.5, 3 and 6 into 1, 2 and 4 cells, whatever the boundaries.
    const CellLayout g = MakeCellLayout(L, boundary, 1.5, 1000);
    ASSERT_EQ(g.n[0], 1u);
    ASSERT_EQ(g.n[1], 2u);
    ASSERT_EQ(g.n[2], 4u);
    for (std::uint32_t cell = 0; cell < g.Count(); ++cell) {
      std::uint32_t c[3];
      CellCoords(g, cell, c);
      const int lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
      std::set<std::tuple<int, int, int>> seen;
      ForCellsAround(g, c, lo, hi, [&](std::uint32_t k, const coord3D& shift) {
        std::uint32_t kc[3];
        CellCoords(g, k, kc);
        const double s[3] = {shift.x, shift.y, shift.z};
        int d[3];
        for (int a = 0; a < 3; ++a) {
          if (!IsPeriodic(boundary, a)) {
            EXPECT_EQ(s[a], 0);
          }
          // Turns the image shift back into cell units to recover the offset. Example: with z
          // periodic, cell 0 at offset -1 reaches cell 3 with shift -6 (four cells of 1.5), so d =
          // 3 - 4 - 0 = -1.
          d[a] = static_cast<int>(kc[a]) + static_cast<int>(std::lround(s[a] / g.w[a])) -
                 static_cast<int>(c[a]);
          EXPECT_GE(d[a], -1);
          EXPECT_LE(d[a], 1);
        }
        EXPECT_TRUE(seen.insert({d[0], d[1], d[2]}).second) << "an offset seen twice";
      });
      std::size_t expected = 1;
      for (int a = 0; a < 3; ++a) {
        const bool periodic = IsPeriodic(boundary, a);
        // Along a periodic axis both sides exist, even for the single cell on x, which then yields
        // three offsets onto itself; along walls an edge cell loses its outer side. For cell
        // (0,0,0) that gives 1 * 2 * 2 = 4 offsets with all walls and 27 with all periodic.
        const bool below = periodic || c[a] > 0, above = periodic || c[a] + 1 < g.n[a];
        expected *= 1 + below + above;
      }
      EXPECT_EQ(seen.size(), expected) << "cell " << cell;
    }
  }
}

}  // namespace
}  // namespace gasbox
