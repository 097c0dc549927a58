#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "model/GasParams.h"
#include "model/GasState.h"
#include "model/Vectors.h"

// Gases for the tests of the time-stepped engine.
namespace gasbox::test {

// A random gas meant to stress the grid: any box shape, radii from tiny to wider than a cell,
// particles beyond the walls, repeated and coincident positions, and a few non-finite ones.
struct RandomGas {
  GasParams p;
  GasState s;
};

inline RandomGas MakeRandomGas(std::mt19937_64& gen) {
  std::uniform_real_distribution<double> u(0, 1);
  RandomGas g;
  g.p.N = static_cast<std::uint32_t>(std::exp(u(gen) * std::log(3000.0))) + 1;
  g.p.Xmax = 1 + 20 * u(gen);
  g.p.Ymax = 1 + 20 * u(gen);
  g.p.Zmax = u(gen) < 0.2 ? 0.5 : 1 + 20 * u(gen);
  const double minSide = std::min({g.p.Xmax, g.p.Ymax, g.p.Zmax});
  const double radii[] = {1e-170, 1e-6, 0.01, 0.1, 0.3, 1, 0.49 * minSide};
  g.p.r = radii[gen() % std::size(radii)] * (0.5 + u(gen));
  g.p.r = std::min(g.p.r, 0.49 * minSide);
  g.p.dt = 0.05 + u(gen);
  g.p.tracer.reset();
  g.s = AllocateGas(g.p.N);
  const double spill = u(gen) < 0.5 ? 0 : 3;  // how far beyond the box positions may fall
  auto coord = [&](double L) { return -spill + (L + 2 * spill) * u(gen); };
  for (std::uint32_t i = 0; i < g.p.N; ++i) {
    g.s.X[i] = {coord(g.p.Xmax), coord(g.p.Ymax), coord(g.p.Zmax)};
    g.s.V[i] = {u(gen) - 0.5, u(gen) - 0.5, u(gen) - 0.5};
    const double roll = u(gen);
    if (i > 0 && roll < 0.03) g.s.X[i] = g.s.X[gen() % i];  // coincident with an earlier one
    if (i > 0 && roll > 0.97) g.s.X[i] = g.s.X[i - 1];
  }
  if (u(gen) < 0.3) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const coord3D odd[] = {{nan, 1, 1}, {inf, 1, 1}, {-inf, nan, 2}, {1, 1, inf}, {inf, inf, inf}};
    for (const coord3D& x : odd) g.s.X[gen() % g.p.N] = x;
  }
  return g;
}

// The same with some axes periodic: positions wrapped into the box along them, as a step leaves
// them, and spheres below a quarter of the shortest periodic side.
inline RandomGas MakePeriodicGas(std::mt19937_64& gen) {
  constexpr Boundary W = Boundary::Walls, P = Boundary::Periodic;
  const Boundaries kinds[] = {P, {P, P, W}, {W, P, W}, {P, W, W}, {W, W, P}, {W, P, P}};
  RandomGas g = MakeRandomGas(gen);
  g.p.boundary = kinds[gen() % std::size(kinds)];
  const Box box = gasbox::BoxOf(g.p);
  g.p.r = std::min(g.p.r, 0.24 * ShortestPeriodicSide(box));
  for (coord3D& x : g.s.X) {
    Image k{};
    WrapIntoBox(box, x, k);
  }
  return g;
}

inline GasParams BoxOf(std::uint32_t N, const double (&L)[3], double r) {
  GasParams p;
  p.N = N;
  p.Xmax = L[0];
  p.Ymax = L[1];
  p.Zmax = L[2];
  p.r = r;
  return p;
}

inline bool SameBits(const std::vector<coord3D>& a, const std::vector<coord3D>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(coord3D)) == 0;
}

}  // namespace gasbox::test
