#pragma once

#include <algorithm>
#include <cstddef>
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

// The same with each particle's mass, where the gas has several (else m).
inline double KineticEnergy(const std::vector<coord3D>& V, const ParticleSizes& z, double m) {
  double Ek = 0;
  for (std::size_t i = 0; i < V.size(); ++i) {
    Ek = Ek + MassOf(z, static_cast<std::uint32_t>(i), m) * VectScalIncrease(V[i], V[i]) / 2;
  }
  return Ek;
}

// Particles a block of the energy sums: fixed, so that the sums do not depend on the threads.
inline constexpr std::uint32_t kEnergyBlock = 4096;

// Fewer particles than this are summed on one thread: the sum takes microseconds, less than
// waking a second thread costs, or waiting for one that other programs keep off the cores.
inline constexpr std::size_t kEnergyShareFrom = std::size_t{1} << 16;

// Total kinetic energy of the n velocities velocity(i) gives (it may update particle i first),
// summed in fixed blocks of particles, the blocks in order: the same bits for any number of
// threads. Each block's sum waits on the stack, a run of blocks at a time; threads take the
// blocks of a run one at a time, so one that the system sets aside holds the others up by a
// block, not by a share fixed in advance.
template <class Velocity>
double EnergyInBlocks(std::size_t n, double m, [[maybe_unused]] unsigned threads,
                      Velocity&& velocity, std::size_t shareFrom = kEnergyShareFrom) {
  const auto blocks = static_cast<std::int64_t>((n + kEnergyBlock - 1) / kEnergyBlock);
  constexpr std::int64_t kRun = 1024;
  [[maybe_unused]] const int team = n >= shareFrom ? static_cast<int>(threads) : 1;
  double total = 0;
  for (std::int64_t first = 0; first < blocks; first += kRun) {
    double sums[kRun];
    const std::int64_t last = std::min(blocks, first + kRun);
#ifdef _OPENMP  // a program built without threads sums the same blocks on one
#pragma omp parallel for num_threads(team) if (team > 1) schedule(dynamic, 1)
#endif
    for (std::int64_t b = first; b < last; ++b) {
      double sum = 0;
      const std::size_t end = std::min(n, (b + 1) * std::size_t{kEnergyBlock});
      for (std::size_t i = b * std::size_t{kEnergyBlock}; i < end; ++i) {
        const coord3D v = velocity(i);
        sum = sum + m * VectScalIncrease(v, v) / 2;
      }
      sums[b - first] = sum;
    }
    for (std::int64_t b = first; b < last; ++b) total = total + sums[b - first];
  }
  return total;
}

inline double KineticEnergyInBlocks(const std::vector<coord3D>& V, double m, unsigned threads,
                                    std::size_t shareFrom = kEnergyShareFrom) {
  return EnergyInBlocks(
      V.size(), m, threads, [&](std::size_t i) { return V[i]; }, shareFrom);
}

// Momentum handed to the walls per unit time and unit wall area, over the given steps.
inline double Pressure(const GasParams& p, std::int64_t steps, double Pwall) {
  return Pwall / (static_cast<double>(steps) * WallArea(BoxOf(p)) * p.dt);
}

// The temperature of the whole gas from its kinetic energy.
inline double Temperature(double Ek) { return (Ek + Ek) / 4.14; }

// The temperature per particle of N.
inline double PerParticleTemperature(double Ek, std::uint32_t N) { return Temperature(Ek) / N; }

}  // namespace gasbox
