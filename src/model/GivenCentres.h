#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/GasParams.h"
#include "model/Vectors.h"

namespace gasbox {

// Centres given from outside the model (a file), brought into the box or found outside it.

// Each centre brought into the box along the periodic axes.
inline void WrapCentres(std::vector<coord3D>& X, const GasParams& p) {
  const Box box = BoxOf(p);
  for (coord3D& x : X) x = WrapIntoBox(box, x);
}

struct OutsideCentre {
  std::uint32_t particle;
  int axis;       // 0, 1, 2: x, y, z
  double lo, hi;  // what the axis allows
};

// The first centre outside the box's walls moved in by inset[axis] (negative: out), and out by
// beyond(i) more for particle i; along a periodic axis, outside [0, L].
template <class Beyond>
std::optional<OutsideCentre> FirstOutside(const std::vector<coord3D>& X, const GasParams& p,
                                          std::array<double, 3> inset, Beyond&& beyond) {
  const Box box = BoxOf(p);
  const std::array<double, 3>& L = box.L;
  for (int a = 0; a < 3; ++a) {
    if (IsPeriodic(box.boundary, a)) inset[a] = 0;
  }
  for (std::uint32_t i = 0; i < X.size(); ++i) {
    const double x[3] = {X[i].x, X[i].y, X[i].z};
    const double out = beyond(i);
    for (int a = 0; a < 3; ++a) {
      const double lo = inset[a] - out, hi = L[a] - inset[a] + out;
      if (!(x[a] >= lo && x[a] <= hi)) return OutsideCentre{i, a, lo, hi};
    }
  }
  return std::nullopt;
}

inline std::optional<OutsideCentre> FirstOutside(const std::vector<coord3D>& X, const GasParams& p,
                                                 const std::array<double, 3>& inset) {
  return FirstOutside(X, p, inset, [](std::uint32_t) { return 0.0; });
}

// How far a time step may leave a centre beyond a wall: two steps of its own flight (the wall
// turns it back in the step after it crossed).
inline double StepsBeyond(const coord3D& v, double dt) {
  return 2 * std::hypot(v.x, v.y, v.z) * dt;
}

}  // namespace gasbox
