#pragma once

#include <Random123/philox.h>

#include <array>
#include <cstdint>

namespace gasbox {

// Philox 4x32-10 (Random123): a keyed bijection of 128-bit counters. Each particle's numbers are
// a function of the seed and its index alone, so a gas can be drawn in any order, by any number
// of threads, and particle i gets the same numbers in a gas of any size.
using PhiloxWords = std::array<std::uint32_t, 4>;
using PhiloxKey = std::array<std::uint32_t, 2>;

inline PhiloxWords Philox4x32(const PhiloxWords& counter, const PhiloxKey& key) {
  const r123::Philox4x32::ctr_type c = {{counter[0], counter[1], counter[2], counter[3]}};
  const r123::Philox4x32::key_type k = {{key[0], key[1]}};
  const r123::Philox4x32::ctr_type out = r123::Philox4x32{}(c, k);
  return {out.v[0], out.v[1], out.v[2], out.v[3]};
}

inline PhiloxKey PhiloxKeyOf(std::uint32_t seed) { return {seed, 0}; }

// 53 bits of two words, on [0, 1): every value a multiple of 2^-53, so 1 - u is exact and in
// (0, 1] where a logarithm needs it.
inline double Unit53(std::uint32_t high, std::uint32_t low) {
  const std::uint64_t bits = (std::uint64_t{high} << 32 | low) >> 11;
  return static_cast<double>(bits) * 0x1p-53;
}

// Particle i's block b of try t is Philox of the counter (i, b, t low, t high). The candidate
// centre of try t is block 0 and the first half of block 1; the velocity draws are the second
// half of block 1 and blocks 2 and 3 of try 0. A start without redrawn centres thus costs three
// blocks a particle (four with Maxwell velocities).
inline PhiloxWords ParticleBlock(const PhiloxKey& key, std::uint32_t i, std::uint32_t block,
                                 std::uint64_t attempt) {
  return Philox4x32(
      {i, block, static_cast<std::uint32_t>(attempt), static_cast<std::uint32_t>(attempt >> 32)},
      key);
}

inline std::array<double, 3> CandidateCentre(const PhiloxKey& key, std::uint32_t i,
                                             std::uint64_t attempt) {
  const PhiloxWords a = ParticleBlock(key, i, 0, attempt), b = ParticleBlock(key, i, 1, attempt);
  return {Unit53(a[0], a[1]), Unit53(a[2], a[3]), Unit53(b[0], b[1])};
}

struct ParticleDraws {
  std::array<double, 3> centre;    // the candidate of try 0
  std::array<double, 4> velocity;  // the last only where asked for
};

// The candidate of try 0 and `velocities` (3 or 4) velocity draws, each block computed once.
inline ParticleDraws DrawParticle(const PhiloxKey& key, std::uint32_t i, int velocities) {
  const PhiloxWords a = ParticleBlock(key, i, 0, 0), b = ParticleBlock(key, i, 1, 0),
                    c = ParticleBlock(key, i, 2, 0);
  ParticleDraws d{{Unit53(a[0], a[1]), Unit53(a[2], a[3]), Unit53(b[0], b[1])},
                  {Unit53(b[2], b[3]), Unit53(c[0], c[1]), Unit53(c[2], c[3]), 0}};
  if (velocities > 3) {
    const PhiloxWords e = ParticleBlock(key, i, 3, 0);
    d.velocity[3] = Unit53(e[0], e[1]);
  }
  return d;
}

// The velocity draws alone, for starts whose centres come from elsewhere.
inline std::array<double, 4> VelocityDraws(const PhiloxKey& key, std::uint32_t i, int velocities) {
  const PhiloxWords b = ParticleBlock(key, i, 1, 0), c = ParticleBlock(key, i, 2, 0);
  std::array<double, 4> v{Unit53(b[2], b[3]), Unit53(c[0], c[1]), Unit53(c[2], c[3]), 0};
  if (velocities > 3) {
    const PhiloxWords e = ParticleBlock(key, i, 3, 0);
    v[3] = Unit53(e[0], e[1]);
  }
  return v;
}

}  // namespace gasbox
