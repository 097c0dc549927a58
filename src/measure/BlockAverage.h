#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace gasbox {

// The mean of a correlated series and its standard error by blocking (Flyvbjerg and Petersen,
// J. Chem. Phys. 91 (1989) 461), kept on the fly: level k holds the means of blocks of 2^k
// samples, so the series itself is never stored and the whole fits in a checkpoint.
struct BlockLevel {
  std::uint64_t count = 0;  // complete blocks
  double mean = 0;          // of the block means (Welford: no cancellation for steady series)
  double m2 = 0;            // sum of squared deviations of the block means
  double pending = 0;       // the first half of the next block of the level above
  bool hasPending = false;
};

inline constexpr int kBlockLevels = 64;

struct BlockAverager {
  std::array<BlockLevel, kBlockLevels> levels{};
};

inline void AddSample(BlockAverager& b, double x) {
  for (int k = 0; k < kBlockLevels; ++k) {
    BlockLevel& l = b.levels[k];
    ++l.count;
    const double delta = x - l.mean;
    l.mean += delta / static_cast<double>(l.count);
    l.m2 += delta * (x - l.mean);
    if (!l.hasPending) {
      l.pending = x;
      l.hasPending = true;
      return;
    }
    l.hasPending = false;
    x = (l.pending + x) / 2;
  }
}

// Fewer blocks than this give an error estimate too rough to judge a plateau by (its own
// relative error is 1/sqrt(2(blocks - 1)), 18 % at 16).
inline constexpr std::uint64_t kMinBlocks = 16;

struct BlockEstimate {
  double mean = NAN;
  double error = NAN;        // the standard error at the plateau, or the largest seen without one
  std::uint64_t blocks = 0;  // independent blocks at the plateau level
  bool plateau = false;      // false: the run is too short for the error to settle
  std::uint64_t samples = 0;
};

// The standard error of the mean at level k, and that estimate's own error.
inline double LevelError(const BlockLevel& l) {
  return std::sqrt(l.m2 / (static_cast<double>(l.count) * static_cast<double>(l.count - 1)));
}

// The plateau is the first level whose error every coarser level matches within twice that
// level's own uncertainty, confirmed by at least one coarser level. Positively correlated
// samples reach it from below; anticorrelated ones (the collision virial of a dilute gas, whose
// sum over time nearly telescopes) from above, and their error is the smaller one found there.
inline BlockEstimate Estimate(const BlockAverager& b) {
  BlockEstimate e;
  const BlockLevel& first = b.levels[0];
  e.samples = first.count;
  if (first.count == 0) return e;
  e.mean = first.mean;
  int usable = 0;
  while (usable < kBlockLevels && b.levels[usable].count >= kMinBlocks) ++usable;
  if (usable == 0) return e;
  for (int k = 0; k + 1 < usable; ++k) {
    const double sk = LevelError(b.levels[k]);
    bool settled = true;
    for (int j = k + 1; j < usable && settled; ++j) {
      const BlockLevel& l = b.levels[j];
      const double sj = LevelError(l);
      settled = std::fabs(sj - sk) <= 2 * sj / std::sqrt(2.0 * static_cast<double>(l.count - 1));
    }
    if (settled) {
      e.error = sk;
      e.blocks = b.levels[k].count;
      e.plateau = true;
      return e;
    }
  }
  // No plateau: the largest error seen is a lower bound of the true one.
  for (int k = 0; k < usable; ++k) {
    const double sk = LevelError(b.levels[k]);
    if (!(sk <= e.error)) {
      e.error = sk;
      e.blocks = b.levels[k].count;
    }
  }
  return e;
}

}  // namespace gasbox
