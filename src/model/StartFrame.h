#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include "model/FccLattice.h"
#include "model/GasParams.h"
#include "model/Measures.h"
#include "model/PlacedCentres.h"
#include "model/StartSpec.h"
#include "model/Vectors.h"

namespace gasbox {

// What a start is drawn with, whatever generator gives the numbers: the classic one and Philox
// draw the same kinds of start from the same pieces, and differ only in their draws and in the
// order of their sums.

// The start record, read once.
struct StartFrame {
  bool insert = false;  // random insertion; points never overlap, theirs is the uniform start
  bool lattice = false;
  bool maxwell = false;
  double spread = 0;  // of a Maxwell velocity component, sqrt(kT/m)
  FccLattice fcc;
};

inline StartFrame MakeStartFrame(const StartSpec& spec, const GasParams& p) {
  StartFrame f;
  f.insert = spec.init == InitKind::Random && 4 * p.r * p.r > 0;
  f.lattice = spec.init == InitKind::Lattice;
  f.maxwell = spec.velocities == VelocityKind::Maxwell;
  const double kT = spec.temperature ? kBoltzmann * *spec.temperature : p.m / 12;
  f.spread = std::sqrt(kT / p.m);
  f.fcc = MakeFccLattice(p);
  return f;
}

// Three draws on [0, 1] as a centre of a sphere of radius radius inside the walls (anywhere
// along a periodic axis).
inline coord3D CentreInBox(const GasParams& p, const std::array<double, 3>& u, double radius) {
  const Box box = BoxOf(p);
  double x[3];
  for (int a = 0; a < 3; ++a) {
    const bool periodic = IsPeriodic(box.boundary, a);
    const double r = periodic ? 0 : radius;
    x[a] = u[a] * (box.L[a] - 2 * r) + r;
    if (periodic && x[a] >= box.L[a]) x[a] = 0;  // a draw may land on the far face, the near one
  }
  return {x[0], x[1], x[2]};
}

inline coord3D CentreInBox(const GasParams& p, const std::array<double, 3>& u) {
  return CentreInBox(p, u, p.r);
}

// A start of several sizes or masses, after its draws: each species at the same temperature
// (velocities scaled by sqrt(m / m_i) where masses differ), the centre of mass at rest, the
// kinetic energy summed with each mass and brought to the temperature asked for.
inline void SettleMixedVelocities(std::vector<coord3D>& V, const ParticleSizes& z,
                                  const GasParams& p, const StartSpec& spec, coord3D& P,
                                  double& Ek) {
  const std::uint32_t N = static_cast<std::uint32_t>(V.size());
  double M = 0;
  P = {0, 0, 0};
  for (std::uint32_t i = 0; i < N; ++i) {
    const double mi = MassOf(z, i, p.m);
    if (!z.m.empty()) V[i] = VectorNumbIncrease(std::sqrt(p.m / mi), V[i]);
    P = VectorSum(P, VectorNumbIncrease(mi, V[i]));
    M += mi;
  }
  P = VectorNumbIncrease(1.0 / M, P);
  for (coord3D& v : V) v = VectorDif(v, P);
  Ek = KineticEnergy(V, z, p.m);
  if (spec.temperature && Ek > 0) {
    const double scale = std::sqrt(1.5 * N * kBoltzmann * *spec.temperature / Ek);
    for (coord3D& v : V) v = VectorNumbIncrease(scale, v);
    Ek = KineticEnergy(V, z, p.m);
  }
}

// Box-Muller: three Maxwell components from four draws, the first and third in (0, 1] for their
// logarithms, the second and fourth the turns of the circle.
inline coord3D MaxwellVelocity(double spread, const std::array<double, 4>& w) {
  const double r1 = std::sqrt(-2 * std::log(w[0])), a1 = 2 * std::numbers::pi * w[1];
  const double r2 = std::sqrt(-2 * std::log(w[2])), a2 = 2 * std::numbers::pi * w[3];
  return {spread * r1 * std::cos(a1), spread * r1 * std::sin(a1), spread * r2 * std::cos(a2)};
}

// The factor that brings the kinetic energy Ek to the temperature asked for; none when none was
// asked for or the gas is at rest.
inline std::optional<double> TemperatureScale(const StartSpec& spec, const GasParams& p,
                                              double Ek) {
  if (!spec.temperature || !(Ek > 0)) return std::nullopt;
  return std::sqrt(1.5 * p.N * kBoltzmann * *spec.temperature / Ek);
}

enum class Scaled { Done, AtRest, OutOfRange };

// Scales velocities given from outside to the temperature T, and Ek (theirs) with them. Where
// their energy overflows, or the factor leaves the doubles, each component goes by way of the
// largest one, which keeps the proportions of any finite velocities; OutOfRange where even that
// cannot reach T.
inline Scaled ScaleToTemperature(std::vector<coord3D>& V, const GasParams& p, double T,
                                 unsigned threads, double& Ek) {
  const double target = 1.5 * p.N * kBoltzmann * T;
  const double scale = Ek > 0 ? std::sqrt(target / Ek) : 0;
  if (std::isfinite(Ek) && std::isnormal(scale)) {
    for (coord3D& v : V) v = VectorNumbIncrease(scale, v);
  } else {
    double largest = 0;
    for (const coord3D& v : V) {
      largest = std::max({largest, std::abs(v.x), std::abs(v.y), std::abs(v.z)});
    }
    if (!(largest > 0)) return Scaled::AtRest;
    auto reduced = [largest](const coord3D& v) {
      return coord3D{v.x / largest, v.y / largest, v.z / largest};
    };
    double squares = 0;
    for (const coord3D& v : V) squares += VectScalIncrease(reduced(v), reduced(v));
    const double unit = std::sqrt(2 * target / p.m) / std::sqrt(squares);
    for (coord3D& v : V) v = VectorNumbIncrease(unit, reduced(v));
  }
  Ek = KineticEnergyInBlocks(V, p.m, threads);
  return std::abs(Ek - target) <= 1e-9 * target ? Scaled::Done : Scaled::OutOfRange;
}

// The tries of random insertion: a budget for the whole gas (the last centres of a dense one
// need the most tries), with a look at whether to stop every so many.
class InsertionTries {
 public:
  InsertionTries(const StartSpec& spec, const GasParams& p, const StartStop& stop)
      : budget_(spec.triesPerParticle * p.N), stop_(stop) {}

  // Whether to give up before the next try, with placed centres placed so far; out says why.
  bool GiveUp(std::uint32_t placed, StartOutcome& out) {
    const bool spent = tries_++ == budget_;
    if (!spent && !(tries_ % kTriesBetweenStopChecks == 0 && stop_ && stop_())) return false;
    out.placed = false;
    out.stopped = !spent;
    out.count = placed;
    return true;
  }

 private:
  std::uint64_t budget_;
  const StartStop& stop_;
  std::uint64_t tries_ = 0;
};

// Draws centre i as candidate(try) until it overlaps none placed before it, and places it; false
// when the tries give up first.
template <class Candidate>
bool InsertCentre(PlacedCentres& placed, InsertionTries& tries, std::vector<coord3D>& X,
                  std::uint32_t i, StartOutcome& out, Candidate&& candidate) {
  for (std::uint64_t attempt = 0;; ++attempt) {
    if (tries.GiveUp(i, out)) return false;
    X[i] = candidate(attempt);
    if (!OverlappedCentre(placed, X, X[i], i)) break;
  }
  Place(placed, X, i);
  return true;
}

}  // namespace gasbox
