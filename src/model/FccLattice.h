#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/GasParams.h"
#include "model/Vectors.h"

namespace gasbox {

// The FCC lattice for N sites: unit cells per axis, their size, and the shortest distance
// between two sites.
struct FccLattice {
  std::uint32_t m[3]{1, 1, 1};
  double a[3]{};
  double offset[3]{};  // the walls' r, where there are walls
  double nearest = 0;
};

inline FccLattice MakeFccLattice(const GasParams& p) {
  const Box box = BoxOf(p);
  FccLattice f;
  double span[3];
  for (int k = 0; k < 3; ++k) {
    const bool periodic = IsPeriodic(box.boundary, k);
    span[k] = box.L[k] - (periodic ? 0 : 2 * p.r);
    f.offset[k] = periodic ? 0 : p.r;
  }
  const double cell = std::cbrt(4 * (span[0] * span[1] * span[2]) / std::max(1u, p.N));
  for (int k = 0; k < 3; ++k) f.m[k] = std::max(1.0, std::floor(span[k] / cell));
  // Add cells where they are widest until every particle has a site.
  while (4.0 * f.m[0] * f.m[1] * f.m[2] < p.N) {
    int widest = 0;
    for (int k = 1; k < 3; ++k)
      if (span[k] / f.m[k] > span[widest] / f.m[widest]) widest = k;
    ++f.m[widest];
  }
  for (int k = 0; k < 3; ++k) f.a[k] = span[k] / f.m[k];
  // Face diagonals, and along an axis of a single cell (or a periodic one) the cell edge.
  f.nearest =
      std::sqrt(std::min({f.a[0] * f.a[0] + f.a[1] * f.a[1], f.a[1] * f.a[1] + f.a[2] * f.a[2],
                          f.a[0] * f.a[0] + f.a[2] * f.a[2]})) /
      2;
  for (int k = 0; k < 3; ++k) f.nearest = std::min(f.nearest, f.a[k]);
  return f;
}

// Whether the lattice keeps spheres of radius p.r apart.
inline bool HoldsSpheres(const FccLattice& f, const GasParams& p) { return !(f.nearest < 2 * p.r); }

// Site i of the lattice: four to a unit cell, the cells filled along x, then y, then z.
inline coord3D LatticeSite(const FccLattice& f, std::uint32_t i) {
  static constexpr double kBasis[4][3] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
  const std::uint32_t site = i / 4, b = i % 4;
  const std::uint32_t ix = site % f.m[0], iy = site / f.m[0] % f.m[1], iz = site / f.m[0] / f.m[1];
  return {f.offset[0] + f.a[0] * (ix + kBasis[b][0] + 0.25),
          f.offset[1] + f.a[1] * (iy + kBasis[b][1] + 0.25),
          f.offset[2] + f.a[2] * (iz + kBasis[b][2] + 0.25)};
}

}  // namespace gasbox
