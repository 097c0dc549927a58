#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "model/Cells.h"
#include "model/GasParams.h"
#include "model/Vectors.h"

namespace gasbox {

// Centres placed so far, by cell, for telling whether another overlaps one of them. Centres
// are only ever added, so each cell's list is linked one way.
struct PlacedCentres {
  CellLayout grid;
  double sigma2 = 0;  // (2r)^2: closer centres overlap; exactly touching ones do not
  std::vector<std::uint32_t> head, next;
  const double* radius = nullptr;  // each sphere's, where they differ: (r_i + r_j)^2 instead
};

inline PlacedCentres MakePlacedCentres(const GasParams& p) {
  PlacedCentres c;
  const Box box = BoxOf(p);
  c.grid = MakeCellLayout(box.L.data(), box.boundary, 2 * p.r, 2 * std::uint64_t{p.N});
  c.sigma2 = 4 * p.r * p.r;
  c.head.assign(c.grid.Count(), UINT32_MAX);
  c.next.assign(p.N, UINT32_MAX);
  return c;
}

// A placed centre that x (of sphere i, where their sizes differ) overlaps, if any (periodic
// images included).
inline std::optional<std::uint32_t> OverlappedCentre(const PlacedCentres& c,
                                                     const std::vector<coord3D>& X,
                                                     const coord3D& x, std::uint32_t i = 0) {
  std::uint32_t cc[3];
  CellCoords(c.grid, CellOf(c.grid, x), cc);
  static constexpr int lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
  std::optional<std::uint32_t> found;
  ForCellsAround(c.grid, cc, lo, hi, [&](std::uint32_t k, const coord3D& shift) {
    for (std::uint32_t j = c.head[k]; j != UINT32_MAX && !found; j = c.next[j]) {
      const coord3D dr = VectorDif(VectorSum(X[j], shift), x);
      const double sigma2 =
          c.radius ? (c.radius[i] + c.radius[j]) * (c.radius[i] + c.radius[j]) : c.sigma2;
      if (VectScalIncrease(dr, dr) < sigma2) found = j;
    }
  });
  return found;
}

inline void Place(PlacedCentres& c, const std::vector<coord3D>& X, std::uint32_t i) {
  const std::uint32_t cell = CellOf(c.grid, X[i]);
  c.next[i] = c.head[cell];
  c.head[cell] = i;
}

// The first overlapping pair of a starting state, if any: centres closer than the diameter
// times sqrt(share).
// radii: each sphere's, where their sizes differ (p.r the largest).
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> FindOverlap(
    const GasParams& p, const std::vector<coord3D>& X, double share = 1,
    const std::vector<double>* radii = nullptr) {
  if (!(4 * p.r * p.r > 0)) return std::nullopt;
  PlacedCentres placed = MakePlacedCentres(p);
  placed.sigma2 *= share;
  std::vector<double> scaled;
  if (radii && !radii->empty()) {
    scaled = *radii;
    for (double& r : scaled) r *= std::sqrt(share);
    placed.radius = scaled.data();
  }
  for (std::uint32_t i = 0; i < X.size(); ++i) {
    if (const auto j = OverlappedCentre(placed, X, X[i], i)) return std::make_pair(*j, i);
    Place(placed, X, i);
  }
  return std::nullopt;
}

}  // namespace gasbox
