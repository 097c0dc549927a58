#pragma once

#include <cstdint>
#include <vector>

#include "model/GasParams.h"
#include "model/Vectors.h"

namespace gasbox {

// The model's Boltzmann constant: the classic report's 4.14 is 3k.
inline constexpr double kBoltzmann = 1.38;

// Total kinetic energy, summed in particle order.
inline double KineticEnergy(const std::vector<coord3D>& V, double m) {
  double Ek = 0;
  for (const coord3D& v : V) Ek = Ek + m * VectScalIncrease(v, v) / 2;
  return Ek;
}

// Momentum handed to the walls per unit time and unit wall area, over the given steps.
inline double Pressure(const GasParams& p, std::int64_t steps, double Pwall) {
  return Pwall / (static_cast<double>(steps) * WallArea(p) * p.dt);
}

// The temperature of the whole gas from its kinetic energy.
inline double Temperature(double Ek) { return (Ek + Ek) / 4.14; }

}  // namespace gasbox
