#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "model/FccLattice.h"
#include "model/GasParams.h"
#include "model/GasState.h"
#include "model/HardSpheres.h"  // PackingFraction, by which callers tell how full a start is
#include "model/InitialState.h"
#include "model/Measures.h"
#include "model/Philox.h"
#include "model/PlacedCentres.h"
#include "model/StartFrame.h"
#include "model/StartSpec.h"

namespace gasbox {

// The two drawers of a start: from the classic generator, and from Philox.

// Fills s.X and s.V as the start record asks, removes the drift and sums the kinetic energy. With
// the classic record it is the classic start, draw for draw.
template <RawRandomSource G>
StartOutcome DrawStart(GasState& s, const GasParams& p, const StartSpec& spec, G& rand,
                       const StartStop& stop = {}) {
  StartOutcome out;
  const bool sized = Sized(s.sizes);
  if (spec.init == InitKind::Classic && spec.velocities == VelocityKind::Uniform &&
      !spec.temperature && !sized) {
    DrawInitialState(s, p, rand);
    out.count = p.N;
    return out;
  }
  const StartFrame f = MakeStartFrame(spec, p);
  auto U = [&] { return static_cast<double>(rand()) * _1d_RAND_MAX; };
  // In (0, 1], for logarithms.
  auto Open = [&] { return (static_cast<double>(rand()) + 1) / 32768; };
  std::uint32_t at = 0;  // the particle drawn
  auto centre = [&](std::uint64_t) {
    return CentreInBox(p, {U(), U(), U()}, sized ? s.sizes.r[at] : p.r);
  };
  PlacedCentres placed = f.insert ? MakePlacedCentres(p) : PlacedCentres{};
  if (sized) placed.radius = s.sizes.r.data();
  InsertionTries tries(spec, p, stop);

  // Particle by particle, its centre and then its velocity: the classic order of draws.
  s.P = {0, 0, 0};
  for (std::uint32_t i = 0; i < p.N; ++i) {
    at = i;
    if (f.lattice) {
      s.X[i] = LatticeSite(f.fcc, i);
    } else if (f.insert) {
      if (!InsertCentre(placed, tries, s.X, i, out, centre)) return out;
    } else {
      if (tries.GiveUp(i, out)) return out;
      s.X[i] = centre(0);
    }
    s.V[i] = f.maxwell ? MaxwellVelocity(f.spread, {Open(), Open(), Open(), Open()})
                       : coord3D{U(), U(), U()};
    s.P = VectorSum(s.P, s.V[i]);
  }
  out.count = p.N;
  if (sized) {
    SettleMixedVelocities(s.V, s.sizes, p, spec, s.P, s.Ek);
    return out;
  }
  s.P = VectorNumbIncrease(1.0 / p.N, s.P);
  for (std::uint32_t i = 0; i < p.N; ++i) s.V[i] = VectorDif(s.V[i], s.P);
  double Ek = KineticEnergy(s.V, p.m);
  if (const auto scale = TemperatureScale(spec, p, Ek)) {
    for (std::uint32_t i = 0; i < p.N; ++i) s.V[i] = VectorNumbIncrease(*scale, s.V[i]);
    Ek = KineticEnergy(s.V, p.m);
  }
  s.Ek = Ek;
  return out;
}

// The drift and the kinetic energy are summed over blocks of this many particles, then the
// blocks in their order: the same sums whichever thread drew which block.
inline constexpr std::uint32_t kSumBlock = kEnergyBlock;

// Random insertion from Philox. Sequential: whether a candidate fits depends on the centres
// placed before it. The candidates themselves depend on (seed, i, try) alone.
inline bool InsertPhiloxCentres(GasState& s, const GasParams& p, const StartSpec& spec,
                                const PhiloxKey& key, const StartStop& stop, StartOutcome& out) {
  PlacedCentres placed = MakePlacedCentres(p);
  const bool sized = Sized(s.sizes);
  if (sized) placed.radius = s.sizes.r.data();
  InsertionTries tries(spec, p, stop);
  for (std::uint32_t i = 0; i < p.N; ++i) {
    auto candidate = [&](std::uint64_t attempt) {
      return CentreInBox(p, CandidateCentre(key, i, attempt), sized ? s.sizes.r[i] : p.r);
    };
    if (!InsertCentre(placed, tries, s.X, i, out, candidate)) return false;
  }
  return true;
}

// The velocities of the particles of blocks [firstBlock, lastBlock), and their centres where
// they are not inserted, block by block on team threads, into X and V from the block's first
// particle on; returns each block's sum of the velocities.
// The key by value: the draws are the hot loop, and a key the compiler can see no store reach
// keeps its schedule out of it.
inline std::vector<coord3D> DrawPhiloxParticles(coord3D* X, coord3D* V, std::int64_t firstBlock,
                                                std::int64_t lastBlock, const GasParams& p,
                                                const StartFrame& f, const PhiloxKey key,
                                                [[maybe_unused]] int team) {
  const bool uniformCentres = !f.lattice && !f.insert;
  const int velocityDraws = f.maxwell ? 4 : 3;
  const std::uint64_t origin = static_cast<std::uint64_t>(firstBlock) * kSumBlock;
  std::vector<coord3D> sums(lastBlock - firstBlock);
#ifdef _OPENMP  // a program built without threads draws the same start on one
#pragma omp parallel for num_threads(team) schedule(static)
#endif
  for (std::int64_t b = firstBlock; b < lastBlock; ++b) {
    coord3D sum{0, 0, 0};
    const auto first = static_cast<std::uint32_t>(b * kSumBlock);
    const auto last = static_cast<std::uint32_t>(std::min<std::int64_t>(p.N, (b + 1) * kSumBlock));
    for (std::uint32_t i = first; i < last; ++i) {
      std::array<double, 4> u;
      coord3D& x = X[i - origin];
      coord3D& v = V[i - origin];
      if (uniformCentres) {
        const ParticleDraws d = DrawParticle(key, i, velocityDraws);
        x = CentreInBox(p, d.centre);
        u = d.velocity;
      } else {
        if (f.lattice) x = LatticeSite(f.fcc, i);
        u = VelocityDraws(key, i, velocityDraws);
      }
      // 1 - u is in (0, 1].
      v = f.maxwell ? MaxwellVelocity(f.spread, {1 - u[0], u[1], 1 - u[2], u[3]})
                    : coord3D{u[0], u[1], u[2]};
      sum = VectorSum(sum, v);
    }
    sums[b - firstBlock] = sum;
  }
  return sums;
}

// The start DrawStart draws, from Philox instead of the classic generator: particle i's numbers
// depend on (seed, i) alone and every start but random insertion is drawn by `threads` threads,
// with the same result, to the bit, for any thread count.
inline StartOutcome DrawPhiloxStart(GasState& s, const GasParams& p, const StartSpec& spec,
                                    std::uint32_t seed, unsigned threads,
                                    const StartStop& stop = {}) {
  StartOutcome out;
  const PhiloxKey key = PhiloxKeyOf(seed);
  const StartFrame f = MakeStartFrame(spec, p);
  if (f.insert && !InsertPhiloxCentres(s, p, spec, key, stop, out)) return out;
  const int team = static_cast<int>(std::max(1u, threads));
  coord3D P{0, 0, 0};
  const std::int64_t blocks = (std::int64_t{p.N} + kSumBlock - 1) / kSumBlock;
  for (const coord3D& d : DrawPhiloxParticles(s.X.data(), s.V.data(), 0, blocks, p, f, key, team))
    P = VectorSum(P, d);
  out.count = p.N;
  if (Sized(s.sizes)) {
    // Uniform centres are drawn at the largest radius from the walls: each then at its own.
    if (!f.lattice && !f.insert) {
      for (std::uint32_t i = 0; i < p.N; ++i) {
        s.X[i] = CentreInBox(p, DrawParticle(key, i, 3).centre, s.sizes.r[i]);
      }
    }
    SettleMixedVelocities(s.V, s.sizes, p, spec, s.P, s.Ek);
    return out;
  }
  s.P = VectorNumbIncrease(1.0 / p.N, P);
  double Ek = EnergyInBlocks(p.N, p.m, static_cast<unsigned>(team), [&](std::size_t i) {
    s.V[i] = VectorDif(s.V[i], s.P);
    return s.V[i];
  });
  if (const auto scale = TemperatureScale(spec, p, Ek)) {
    Ek = EnergyInBlocks(p.N, p.m, static_cast<unsigned>(team), [&](std::size_t i) {
      s.V[i] = VectorNumbIncrease(*scale, s.V[i]);
      return s.V[i];
    });
  }
  s.Ek = Ek;
  out.count = p.N;
  return out;
}

}  // namespace gasbox
