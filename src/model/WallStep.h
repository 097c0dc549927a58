#pragma once

#include <array>
#include <cmath>

#include "model/GasParams.h"
#include "model/Vectors.h"

namespace gasbox {

// Momentum handed to each wall, in the order x-low, x-high, y-low, y-high, z-low, z-high.
using WallImpulse = std::array<double, 6>;

// The planes the sphere centres bounce on: r inside each wall (none along a periodic axis).
struct Walls {
  coord3D lo;
  coord3D hi;
  double m;
};

inline Walls MakeWalls(const GasParams& p) {
  const auto [lo, hi] = WallPlanes(BoxOf(p), p.r);
  return {lo, hi, p.m};
}

// Reverses each velocity component of a particle found beyond a wall and still moving outward,
// handing each momentum 2 m |v| to hit(wall, dp) in axis order. Reads only the start-of-step
// state, so a later pair step may still replace NewV.
template <class Hit>
inline void WallStep(const coord3D& X, const coord3D& V, coord3D& NewV, const Walls& w, Hit&& hit) {
  constexpr double coord3D::*axes[3] = {&coord3D::x, &coord3D::y, &coord3D::z};
  for (int a = 0; a < 3; ++a) {
    const double c = X.*axes[a];
    const double v = V.*axes[a];
    const bool low = c < w.lo.*axes[a] && v < 0;
    const bool high = c > w.hi.*axes[a] && v > 0;
    if (low || high) {
      NewV.*axes[a] = -v;
      hit(2 * a + (high ? 1 : 0), std::fabs(v) * w.m * 2);
    }
  }
}

// The same, summing the momentum into Pwall and the wall's impulse.
inline void WallStep(const coord3D& X, const coord3D& V, coord3D& NewV, const Walls& w,
                     double& Pwall, WallImpulse& impulse) {
  WallStep(X, V, NewV, w, [&](int wall, double dp) {
    Pwall = Pwall + dp;
    impulse[wall] += dp;
  });
}

}  // namespace gasbox
