#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace gasbox {

// Walls turn the particles back and measure the pressure; a periodic box has no walls: a
// particle leaving through a face comes back through the opposite one.
enum class Boundary { Walls, Periodic };

// The model values of one run; the defaults are the classic gas.
struct GasParams {
  std::uint32_t N = 10000;
  double Xmax = 10;
  double Ymax = 10;
  double Zmax = 10;
  double m = 250;
  double r = 0;
  double dt = 0.015;
  std::int64_t steps = 10;  // time steps, or sampling intervals of the event dynamics
  std::optional<std::uint32_t> tracer = 15;
  Boundary boundary = Boundary::Walls;
};

// The area of each axis's two walls: x, y, z.
inline std::array<double, 3> WallAreas(const GasParams& p) {
  return {p.Ymax * p.Zmax, p.Xmax * p.Zmax, p.Xmax * p.Ymax};
}

// Total area of the six walls.
inline double WallArea(const GasParams& p) {
  return 2 * (p.Xmax * p.Ymax + p.Ymax * p.Zmax + p.Xmax * p.Zmax);
}

}  // namespace gasbox
