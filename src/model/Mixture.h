#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "model/Philox.h"

namespace gasbox {

// Spheres of several sizes: species of their own radius and mass, and radii spread around each
// species' own (polydispersity). A gas of one size has none of this: its radius and mass are
// GasParams' r and m, and every engine keeps the path it always had.

enum class SizeDistribution { Gaussian, Uniform };

struct Species {
  double r = 0;  // the species' radius (polydisperse: the radius its radii spread around)
  double m = 0;
  std::uint32_t count = 0;
};

// The most species a gas may have.
inline constexpr std::size_t kMostSpecies = 16;

// Up to kMostSpecies values in place: the model values stay a plain record that ranks can be
// sent as bytes.
template <class T>
struct Few {
  std::array<T, kMostSpecies> items{};
  std::uint32_t n = 0;
  std::size_t size() const { return n; }
  bool empty() const { return n == 0; }
  void clear() { n = 0; }
  void push_back(const T& v) { items[n++] = v; }
  T& operator[](std::size_t k) { return items[k]; }
  const T& operator[](std::size_t k) const { return items[k]; }
  T* begin() { return items.data(); }
  T* end() { return items.data() + n; }
  const T* begin() const { return items.data(); }
  const T* end() const { return items.data() + n; }
};

struct Mixture {
  Few<Species> species;       // none: one size, GasParams' r and m
  Few<double> composition;    // number fractions, as given (or equal)
  double polydispersity = 0;  // relative standard deviation of each radius
  SizeDistribution distribution = SizeDistribution::Gaussian;
  double volume = 0;  // the spheres fill, (4/3) pi sum r_i^3
};

// A truncated Gaussian is cut at this many standard deviations either side.
inline constexpr double kGaussianCut = 2;

// The largest and smallest radius factor a spread s may draw: 1 -+ 2 s (Gaussian), 1 -+ sqrt(3) s
// (uniform of the same standard deviation).
inline double FactorReach(double s, SizeDistribution d) {
  return d == SizeDistribution::Gaussian ? kGaussianCut * s : std::sqrt(3.0) * s;
}

// Each particle's size: radius, species and, where the species' masses differ, mass. Empty
// vectors for a gas of one size.
struct ParticleSizes {
  std::vector<double> r;
  std::vector<std::uint16_t> species;
  std::vector<double> m;  // empty where every species has the same mass
};

inline bool Sized(const ParticleSizes& z) { return !z.r.empty(); }

// Counts that add to N, by largest remainder (ties to the lower species).
inline std::vector<std::uint32_t> SpeciesCounts(std::uint32_t N, const Few<double>& x) {
  std::vector<std::uint32_t> counts(x.size());
  std::vector<std::pair<double, std::size_t>> remainders;
  std::uint64_t given = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double exact = x[k] * N;
    counts[k] = static_cast<std::uint32_t>(std::floor(exact));
    given += counts[k];
    remainders.push_back({exact - counts[k], k});
  }
  std::stable_sort(remainders.begin(), remainders.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t k = 0; given < N && k < remainders.size(); ++k, ++given) {
    ++counts[remainders[k].second];
  }
  return counts;
}

// The draws of sizes come from Philox under a key of their own, so that they neither take from
// nor shift the start's draws, whatever the generator of the start.
inline PhiloxKey SizeKeyOf(std::uint32_t seed) { return {seed, 0x5125u}; }

// Particle i's radius factor, about 1 with standard deviation s.
inline double RadiusFactor(const PhiloxKey& key, std::uint32_t i, double s, SizeDistribution d) {
  if (!(s > 0)) return 1;
  if (d == SizeDistribution::Uniform) {
    const PhiloxWords w = Philox4x32({i, 0, 0, 1}, key);
    return 1 + std::sqrt(3.0) * s * (2 * Unit53(w[0], w[1]) - 1);
  }
  for (std::uint32_t attempt = 0;; ++attempt) {
    const PhiloxWords w = Philox4x32({i, attempt, 0, 2}, key);
    const double u1 = 1 - Unit53(w[0], w[1]), u2 = Unit53(w[2], w[3]);
    const double g = std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
    if (std::fabs(g) <= kGaussianCut) return 1 + s * g;
  }
}

// Species by particle: the counts laid out in order, then shuffled (Fisher-Yates) from the key,
// so that a lattice or any other start puts the species at random sites.
inline std::vector<std::uint16_t> SpeciesOfParticles(const Mixture& mix, std::uint32_t N,
                                                     const PhiloxKey& key) {
  std::vector<std::uint16_t> of;
  of.reserve(N);
  for (std::size_t k = 0; k < mix.species.size(); ++k) {
    of.insert(of.end(), mix.species[k].count, static_cast<std::uint16_t>(k));
  }
  if (mix.species.size() < 2) return of;
  for (std::uint32_t i = N; i-- > 1;) {
    const PhiloxWords w = Philox4x32({i, 0, 0, 3}, key);
    const auto j = static_cast<std::uint32_t>(Unit53(w[0], w[1]) * (i + 1));
    std::swap(of[i], of[std::min(j, i)]);
  }
  return of;
}

// Every particle's size, the same for the same mixture and seed.
inline ParticleSizes DrawSizes(const Mixture& mix, std::uint32_t N, std::uint32_t seed) {
  ParticleSizes z;
  if (mix.species.empty()) return z;
  const PhiloxKey key = SizeKeyOf(seed);
  z.species = SpeciesOfParticles(mix, N, key);
  z.r.resize(N);
  bool massesDiffer = false;
  for (const Species& sp : mix.species) massesDiffer |= sp.m != mix.species[0].m;
  if (massesDiffer) z.m.resize(N);
  for (std::uint32_t i = 0; i < N; ++i) {
    const Species& sp = mix.species[z.species[i]];
    z.r[i] = sp.r * RadiusFactor(key, i, mix.polydispersity, mix.distribution);
    if (massesDiffer) z.m[i] = sp.m;
  }
  return z;
}

inline double LargestRadius(const ParticleSizes& z) {
  return z.r.empty() ? 0 : *std::max_element(z.r.begin(), z.r.end());
}

// The volume the spheres fill: (4/3) pi sum r_i^3.
inline double SphereVolume(const ParticleSizes& z) {
  double sum = 0;
  for (double r : z.r) sum += r * r * r;
  return 4.0 / 3 * std::numbers::pi * sum;
}

// A particle's mass: its own where the species' differ, else the gas's.
inline double MassOf(const ParticleSizes& z, std::uint32_t i, double m) {
  return z.m.empty() ? m : z.m[i];
}

}  // namespace gasbox
