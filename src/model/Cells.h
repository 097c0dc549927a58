#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/Vectors.h"

namespace gasbox {

// A grid of cells over the box, each at least a diameter wide, so that spheres in contact lie
// in the same or neighbouring cells. In a periodic box the neighbours wrap around, and a
// partner found across the boundary is seen at its image: its position plus the cell's shift.
struct CellLayout {
  std::uint32_t n[3]{1, 1, 1};
  double w[3]{};
  double L[3]{};
  bool periodic = false;
  std::uint64_t Count() const { return std::uint64_t{n[0]} * n[1] * n[2]; }
};

// Cells at least minWidth wide and at most about maxCells of them.
inline CellLayout MakeCellLayout(const double L[3], bool periodic, double minWidth,
                                 std::uint64_t maxCells) {
  CellLayout g;
  g.periodic = periodic;
  double side =
      std::max(minWidth, std::cbrt(L[0]) * std::cbrt(L[1]) * std::cbrt(L[2]) /
                             std::cbrt(static_cast<double>(std::max<std::uint64_t>(maxCells, 1))));
  for (;;) {
    for (int a = 0; a < 3; ++a) {
      const double k = std::floor(L[a] / side);
      g.n[a] = k >= 1 ? static_cast<std::uint32_t>(std::min(k, double{1 << 21})) : 1;
      // Rounding may leave L / n a hair below the side asked for.
      while (g.n[a] > 1 && L[a] / g.n[a] < minWidth) --g.n[a];
    }
    if (static_cast<double>(g.Count()) <= std::max<double>(1, static_cast<double>(maxCells))) break;
    side *= 1.25;
  }
  for (int a = 0; a < 3; ++a) {
    g.L[a] = L[a];
    g.w[a] = L[a] / g.n[a];
  }
  return g;
}

// The cell coordinate of x on one axis; outside the box (or NaN) clamps to the edge cells.
inline std::uint32_t CellCoord(double x, double w, std::uint32_t n) {
  const double c = x / w;
  if (!(c >= 1)) return 0;
  if (!(c < n)) return n - 1;
  return static_cast<std::uint32_t>(c);
}

inline std::uint32_t CellIndex(const CellLayout& g, std::uint32_t cx, std::uint32_t cy,
                               std::uint32_t cz) {
  return cx + g.n[0] * (cy + g.n[1] * cz);
}

inline std::uint32_t CellOf(const CellLayout& g, const coord3D& x) {
  return CellIndex(g, CellCoord(x.x, g.w[0], g.n[0]), CellCoord(x.y, g.w[1], g.n[1]),
                   CellCoord(x.z, g.w[2], g.n[2]));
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
        if (!g.periodic) continue;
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
