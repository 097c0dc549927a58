#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "model/Cells.h"
#include "model/GasParams.h"
#include "model/GasState.h"
#include "model/HardSpheres.h"
#include "model/InitialState.h"
#include "model/Measures.h"
#include "model/Philox.h"

namespace gasbox {

// Where the centres start: the classic uniform draws (spheres may overlap), random sequential
// insertion (the classic draws, redrawing a centre that overlaps one already placed), or a
// face-centred cubic lattice.
enum class InitKind { Classic, Random, Lattice };
// How the velocities start: the classic uniform components, or Maxwell-Boltzmann ones.
enum class VelocityKind { Uniform, Maxwell };

struct StartSpec {
  InitKind init = InitKind::Classic;
  VelocityKind velocities = VelocityKind::Uniform;
  std::optional<double> temperature;      // per particle (k = 1.38); none: as drawn
  std::uint64_t triesPerParticle = 1000;  // for random insertion, on average
};

struct StartOutcome {
  bool placed = true;
  std::uint32_t count = 0;  // centres placed
  bool stopped = false;     // the caller asked to stop before the centres were placed
};

// Asked now and then during random insertion, which may take minutes, whether to give up.
using StartStop = std::function<bool()>;
inline constexpr std::uint64_t kTriesBetweenStopChecks = 1 << 16;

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

// Centres placed so far, by cell, for telling whether another overlaps one of them.
struct PlacedCentres {
  CellLayout grid;
  double sigma2 = 0;  // (2r)^2: closer centres overlap; exactly touching ones do not
  std::vector<std::uint32_t> head, next;
};

inline PlacedCentres MakePlacedCentres(const GasParams& p) {
  PlacedCentres c;
  const double L[3] = {p.Xmax, p.Ymax, p.Zmax};
  c.grid = MakeCellLayout(L, p.boundary == Boundary::Periodic, 2 * p.r, 2 * std::uint64_t{p.N});
  c.sigma2 = 4 * p.r * p.r;
  c.head.assign(c.grid.Count(), UINT32_MAX);
  c.next.assign(p.N, UINT32_MAX);
  return c;
}

// A placed centre that x overlaps, if any (periodic images included).
inline std::optional<std::uint32_t> OverlappedCentre(const PlacedCentres& c,
                                                     const std::vector<coord3D>& X,
                                                     const coord3D& x) {
  std::uint32_t cc[3];
  CellCoords(c.grid, CellOf(c.grid, x), cc);
  static constexpr int lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
  std::optional<std::uint32_t> found;
  ForCellsAround(c.grid, cc, lo, hi, [&](std::uint32_t k, const coord3D& shift) {
    for (std::uint32_t j = c.head[k]; j != UINT32_MAX && !found; j = c.next[j]) {
      const coord3D dr = VectorDif(VectorSum(X[j], shift), x);
      if (VectScalIncrease(dr, dr) < c.sigma2) found = j;
    }
  });
  return found;
}

inline void Place(PlacedCentres& c, const std::vector<coord3D>& X, std::uint32_t i) {
  const std::uint32_t cell = CellOf(c.grid, X[i]);
  c.next[i] = c.head[cell];
  c.head[cell] = i;
}

// The first overlapping pair of a starting state, if any: centres closer than the diameter
// times sqrt(share).
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> FindOverlap(
    const GasParams& p, const std::vector<coord3D>& X, double share = 1) {
  if (!(4 * p.r * p.r > 0)) return std::nullopt;
  PlacedCentres placed = MakePlacedCentres(p);
  placed.sigma2 *= share;
  for (std::uint32_t i = 0; i < X.size(); ++i) {
    if (const auto j = OverlappedCentre(placed, X, X[i])) return std::make_pair(*j, i);
    Place(placed, X, i);
  }
  return std::nullopt;
}

// The FCC lattice for N sites: unit cells per axis, their size, and the shortest distance
// between two sites.
struct FccLattice {
  std::uint32_t m[3]{1, 1, 1};
  double a[3]{};
  double offset = 0;
  double nearest = 0;
};

inline FccLattice MakeFccLattice(const GasParams& p) {
  const bool periodic = p.boundary == Boundary::Periodic;
  const double span[3] = {p.Xmax - (periodic ? 0 : 2 * p.r), p.Ymax - (periodic ? 0 : 2 * p.r),
                          p.Zmax - (periodic ? 0 : 2 * p.r)};
  FccLattice f;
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
  f.offset = periodic ? 0 : p.r;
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
  return {f.offset + f.a[0] * (ix + kBasis[b][0] + 0.25),
          f.offset + f.a[1] * (iy + kBasis[b][1] + 0.25),
          f.offset + f.a[2] * (iz + kBasis[b][2] + 0.25)};
}

// Fills s.X and s.V as the start record asks, removes the drift and sums the kinetic energy. With
// the classic record it is the classic start, draw for draw.
template <RawRandomSource G>
StartOutcome DrawStart(GasState& s, const GasParams& p, const StartSpec& spec, G& rand,
                       const StartStop& stop = {}) {
  StartOutcome out;
  if (spec.init == InitKind::Classic && spec.velocities == VelocityKind::Uniform &&
      !spec.temperature) {
    DrawInitialState(s, p, rand);
    out.count = p.N;
    return out;
  }
  const bool periodic = p.boundary == Boundary::Periodic;
  const double r = periodic ? 0 : p.r;
  auto U = [&] { return static_cast<double>(rand()) * _1d_RAND_MAX; };
  // In (0, 1], for logarithms.
  auto Open = [&] { return (static_cast<double>(rand()) + 1) / 32768; };
  // Points never overlap: random insertion of points is the classic start, draw for draw.
  const bool insert = spec.init == InitKind::Random && 4 * p.r * p.r > 0;
  PlacedCentres placed = insert ? MakePlacedCentres(p) : PlacedCentres{};
  const FccLattice lattice = MakeFccLattice(p);
  const double kT = spec.temperature ? kBoltzmann * *spec.temperature : p.m / 12;
  const double spread = std::sqrt(kT / p.m);
  InsertionTries tries(spec, p, stop);

  s.P = {0, 0, 0};
  for (std::uint32_t i = 0; i < p.N; ++i) {
    coord3D& x = s.X[i];
    if (spec.init == InitKind::Lattice) {
      x = LatticeSite(lattice, i);
    } else {
      do {
        if (tries.GiveUp(i, out)) return out;
        x.x = U() * (p.Xmax - 2 * r) + r;
        x.y = U() * (p.Ymax - 2 * r) + r;
        x.z = U() * (p.Zmax - 2 * r) + r;
        if (periodic) {  // U = 1 lands on the far face, which is the near one
          if (x.x >= p.Xmax) x.x = 0;
          if (x.y >= p.Ymax) x.y = 0;
          if (x.z >= p.Zmax) x.z = 0;
        }
      } while (insert && OverlappedCentre(placed, s.X, x));
      if (insert) Place(placed, s.X, i);
    }
    if (spec.velocities == VelocityKind::Maxwell) {
      const double r1 = std::sqrt(-2 * std::log(Open())), a1 = 2 * std::numbers::pi * Open();
      const double r2 = std::sqrt(-2 * std::log(Open())), a2 = 2 * std::numbers::pi * Open();
      s.V[i] = {spread * r1 * std::cos(a1), spread * r1 * std::sin(a1), spread * r2 * std::cos(a2)};
    } else {
      s.V[i].x = U();
      s.V[i].y = U();
      s.V[i].z = U();
    }
    s.P = VectorSum(s.P, s.V[i]);
  }
  out.count = p.N;
  s.P = VectorNumbIncrease(1.0 / p.N, s.P);
  for (std::uint32_t i = 0; i < p.N; ++i) s.V[i] = VectorDif(s.V[i], s.P);
  double Ek = KineticEnergy(s.V, p.m);
  if (spec.temperature && Ek > 0) {
    const double scale = std::sqrt(1.5 * p.N * kBoltzmann * *spec.temperature / Ek);
    for (std::uint32_t i = 0; i < p.N; ++i) s.V[i] = VectorNumbIncrease(scale, s.V[i]);
    Ek = KineticEnergy(s.V, p.m);
  }
  s.Ek = Ek;
  return out;
}

// The drift and the kinetic energy are summed over blocks of this many particles, then the
// blocks in their order: the same sums whichever thread drew which block.
inline constexpr std::uint32_t kSumBlock = kEnergyBlock;

// Three draws on [0, 1) as a centre inside the walls (anywhere in a periodic box).
inline coord3D CentreInBox(const GasParams& p, const std::array<double, 3>& u) {
  const bool periodic = p.boundary == Boundary::Periodic;
  const double r = periodic ? 0 : p.r;
  coord3D x{u[0] * (p.Xmax - 2 * r) + r, u[1] * (p.Ymax - 2 * r) + r, u[2] * (p.Zmax - 2 * r) + r};
  if (periodic) {  // rounding may land on the far face, which is the near one
    if (x.x >= p.Xmax) x.x = 0;
    if (x.y >= p.Ymax) x.y = 0;
    if (x.z >= p.Zmax) x.z = 0;
  }
  return x;
}

// The start DrawStart draws, from Philox instead of the classic generator: particle i's numbers
// depend on (seed, i) alone and every start but random insertion is drawn by `threads` threads,
// with the same result, to the bit, for any thread count.
inline StartOutcome DrawPhiloxStart(GasState& s, const GasParams& p, const StartSpec& spec,
                                    std::uint32_t seed, unsigned threads,
                                    const StartStop& stop = {}) {
  StartOutcome out;
  const PhiloxKey key = PhiloxKeyOf(seed);
  const bool insert = spec.init == InitKind::Random && 4 * p.r * p.r > 0;
  if (insert) {
    // Sequential: whether a candidate fits depends on the centres placed before it. The
    // candidates themselves depend on (seed, i, try) alone.
    PlacedCentres placed = MakePlacedCentres(p);
    InsertionTries tries(spec, p, stop);
    for (std::uint32_t i = 0; i < p.N; ++i) {
      for (std::uint64_t attempt = 0;; ++attempt) {
        if (tries.GiveUp(i, out)) return out;
        s.X[i] = CentreInBox(p, CandidateCentre(key, i, attempt));
        if (!OverlappedCentre(placed, s.X, s.X[i])) break;
      }
      Place(placed, s.X, i);
    }
  }
  const bool uniformCentres = spec.init != InitKind::Lattice && !insert;
  const bool maxwell = spec.velocities == VelocityKind::Maxwell;
  const int velocityDraws = maxwell ? 4 : 3;
  const FccLattice lattice = MakeFccLattice(p);
  const double kT = spec.temperature ? kBoltzmann * *spec.temperature : p.m / 12;
  const double spread = std::sqrt(kT / p.m);
  const std::int64_t blocks = (std::int64_t{p.N} + kSumBlock - 1) / kSumBlock;
  [[maybe_unused]] const int team = static_cast<int>(std::max(1u, threads));
  std::vector<coord3D> drift(blocks);
  auto first = [&](std::int64_t b) { return static_cast<std::uint32_t>(b * kSumBlock); };
  auto last = [&](std::int64_t b) {
    return static_cast<std::uint32_t>(std::min<std::int64_t>(p.N, (b + 1) * kSumBlock));
  };

#ifdef _OPENMP  // a program built without threads draws the same start on one
#pragma omp parallel for num_threads(team) schedule(static)
#endif
  for (std::int64_t b = 0; b < blocks; ++b) {
    coord3D sum{0, 0, 0};
    for (std::uint32_t i = first(b); i < last(b); ++i) {
      std::array<double, 4> u;
      if (uniformCentres) {
        const ParticleDraws d = DrawParticle(key, i, velocityDraws);
        s.X[i] = CentreInBox(p, d.centre);
        u = d.velocity;
      } else {
        if (!insert) s.X[i] = LatticeSite(lattice, i);
        u = VelocityDraws(key, i, velocityDraws);
      }
      if (maxwell) {  // Box-Muller: 1 - u is in (0, 1]
        const double r1 = std::sqrt(-2 * std::log(1 - u[0])), a1 = 2 * std::numbers::pi * u[1];
        const double r2 = std::sqrt(-2 * std::log(1 - u[2])), a2 = 2 * std::numbers::pi * u[3];
        s.V[i] = {spread * r1 * std::cos(a1), spread * r1 * std::sin(a1),
                  spread * r2 * std::cos(a2)};
      } else {
        s.V[i] = {u[0], u[1], u[2]};
      }
      sum = VectorSum(sum, s.V[i]);
    }
    drift[b] = sum;
  }
  coord3D P{0, 0, 0};
  for (const coord3D& d : drift) P = VectorSum(P, d);
  s.P = VectorNumbIncrease(1.0 / p.N, P);
  double Ek = EnergyInBlocks(p.N, p.m, static_cast<unsigned>(team), [&](std::size_t i) {
    s.V[i] = VectorDif(s.V[i], s.P);
    return s.V[i];
  });
  if (spec.temperature && Ek > 0) {
    const double scale = std::sqrt(1.5 * p.N * kBoltzmann * *spec.temperature / Ek);
    Ek = EnergyInBlocks(p.N, p.m, static_cast<unsigned>(team), [&](std::size_t i) {
      s.V[i] = VectorNumbIncrease(scale, s.V[i]);
      return s.V[i];
    });
  }
  s.Ek = Ek;
  out.count = p.N;
  return out;
}

}  // namespace gasbox
