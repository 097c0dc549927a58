#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "model/Box.h"
#include "model/Vectors.h"

namespace gasbox {

// A grid of cells over the box, the one way the box is cut into cells for the contact search,
// the event engine and the starting states. Along a periodic axis the neighbours wrap around, and
// a partner found across the boundary is seen at its image: its position plus the cell's shift.
struct CellLayout {
  std::uint32_t n[3]{1, 1, 1};
  double w[3]{};    // L / n
  double inv[3]{};  // n / L: a product is cheaper than a quotient, but rounds otherwise
  double L[3]{};
  std::array<bool, 3> periodic{};  // x, y, z
  std::uint64_t Count() const { return std::uint64_t{n[0]} * n[1] * n[2]; }
};

// Cells on an axis of length L, about side wide and none narrower than minWidth.
inline std::uint32_t CellsAlong(double L, double side, double minWidth) {
  const double k = std::floor(L / side);
  std::uint32_t n = k >= 1 ? static_cast<std::uint32_t>(std::min(k, double{1 << 21})) : 1;
  // Rounding may leave L / n a hair below the width asked for.
  while (n > 1 && L / n < minWidth) --n;
  return n;
}

inline void SetCellWidths(CellLayout& g, const double L[3]) {
  for (int a = 0; a < 3; ++a) {
    g.L[a] = L[a];
    g.w[a] = L[a] / g.n[a];
    g.inv[a] = g.n[a] / L[a];
  }
}

// Cells at least minWidth wide on every axis and at most about maxCells of them: spheres in
// contact lie in the same or neighbouring cells.
inline CellLayout MakeCellLayout(const double L[3], const Boundaries& boundary, double minWidth,
                                 std::uint64_t maxCells) {
  CellLayout g;
  for (int a = 0; a < 3; ++a) g.periodic[a] = IsPeriodic(boundary, a);
  double side =
      std::max(minWidth, std::cbrt(L[0]) * std::cbrt(L[1]) * std::cbrt(L[2]) /
                             std::cbrt(static_cast<double>(std::max<std::uint64_t>(maxCells, 1))));
  for (;;) {
    for (int a = 0; a < 3; ++a) g.n[a] = CellsAlong(L[a], side, minWidth);
    if (static_cast<double>(g.Count()) <= std::max<double>(1, static_cast<double>(maxCells))) break;
    side *= 1.25;
  }
  SetCellWidths(g, L);
  return g;
}

// Strips along x, at least minWidth wide in y and z, cut along x into cells that only bin the
// spheres for sorting them by x, so that their width does not matter; at most maxCells cells.
inline CellLayout MakeStripLayout(const double L[3], double minWidth, std::uint32_t maxCells) {
  const double N = std::max(maxCells, 1u);
  double side = std::max(minWidth, std::sqrt(L[1]) * std::sqrt(L[2]) / std::sqrt(N));
  CellLayout g;
  for (;;) {
    for (int a = 1; a < 3; ++a) g.n[a] = CellsAlong(L[a], side, minWidth);
    if (static_cast<double>(g.n[1]) * g.n[2] <= N) break;
    side *= 1.25;
  }
  g.n[0] = static_cast<std::uint32_t>(
      std::clamp(std::floor(N / (static_cast<double>(g.n[1]) * g.n[2])), 1.0, double{1 << 21}));
  SetCellWidths(g, L);
  return g;
}

// How a coordinate finds its cell: divided by the cell width, or multiplied by the cells per
// unit length. The two may disagree by one cell at a border, and the cell decides the order in
// which events and contacts come, so each user keeps the rule it has always had.
enum class CellRule { DivideByWidth, MultiplyByInverse };

// The cell coordinate of x on axis a; outside the box (or NaN) clamps to the edge cells.
template <CellRule rule = CellRule::DivideByWidth>
inline std::uint32_t CellCoord(const CellLayout& g, int a, double x) {
  const double c = rule == CellRule::DivideByWidth ? x / g.w[a] : x * g.inv[a];
  if (!(c >= 1)) return 0;
  if (!(c < g.n[a])) return g.n[a] - 1;
  return static_cast<std::uint32_t>(c);
}

inline std::uint32_t CellIndex(const CellLayout& g, std::uint32_t cx, std::uint32_t cy,
                               std::uint32_t cz) {
  return cx + g.n[0] * (cy + g.n[1] * cz);
}

template <CellRule rule = CellRule::DivideByWidth>
inline std::uint32_t CellOf(const CellLayout& g, const coord3D& x) {
  return CellIndex(g, CellCoord<rule>(g, 0, x.x), CellCoord<rule>(g, 1, x.y),
                   CellCoord<rule>(g, 2, x.z));
}

inline void CellCoords(const CellLayout& g, std::uint32_t cell, std::uint32_t c[3]) {
  c[0] = cell % g.n[0];
  cell /= g.n[0];
  c[1] = cell % g.n[1];
  c[2] = cell / g.n[1];
}

// Calls f(cell, shift) for the cells at offsets lo[a]..hi[a] (within -1..1) from c on each axis.
template <class F>
void ForCellsAround(const CellLayout& g, const std::uint32_t c[3], const int lo[3], const int hi[3],
                    F&& f) {
  std::uint32_t k[3][3];
  double shift[3][3];
  int count[3];
  for (int a = 0; a < 3; ++a) {
    count[a] = 0;
    for (int d = lo[a]; d <= hi[a]; ++d) {
      const std::int64_t at = std::int64_t{c[a]} + d;
      double sh = 0;
      std::int64_t wrapped = at;
      if (at < 0 || at >= g.n[a]) {
        if (!g.periodic[a]) continue;
        wrapped = at < 0 ? at + g.n[a] : at - g.n[a];
        sh = at < 0 ? -g.L[a] : g.L[a];
      }
      k[a][count[a]] = static_cast<std::uint32_t>(wrapped);
      shift[a][count[a]++] = sh;
    }
  }
  for (int z = 0; z < count[2]; ++z) {
    for (int y = 0; y < count[1]; ++y) {
      const std::uint32_t row = g.n[0] * (k[1][y] + g.n[1] * k[2][z]);
      for (int x = 0; x < count[0]; ++x) {
        f(row + k[0][x], coord3D{shift[0][x], shift[1][y], shift[2][z]});
      }
    }
  }
}

}  // namespace gasbox
