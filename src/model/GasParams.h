#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "model/Box.h"
#include "model/Mixture.h"

namespace gasbox {

// The model values of one run; the defaults are the classic gas.
struct GasParams {
  std::uint32_t N = 10000;
  double Xmax = 10;
  double Ymax = 10;
  double Zmax = 10;
  double m = 250;
  double r = 0;  // with several sizes, the largest sphere's
  double dt = 0.015;
  std::int64_t steps = 10;  // time steps, or sampling intervals of the event dynamics
  std::optional<std::uint32_t> tracer = 15;
  Boundaries boundary = kAllWalls;  // x, y, z
  Mixture mix;                      // spheres of several sizes; none: one size, r and m
};

// Whether the gas has spheres of several sizes (or masses), each particle its own.
inline bool Mixed(const GasParams& p) { return !p.mix.species.empty(); }

inline Box BoxOf(const GasParams& p) { return {{p.Xmax, p.Ymax, p.Zmax}, p.boundary}; }

}  // namespace gasbox
