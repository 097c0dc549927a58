// Blocking on the fly: the error of the mean of correlated series of known correlation.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "measure/BlockAverage.h"

namespace gasbox {
namespace {

// An AR(1) series x_t = phi x_{t-1} + e_t of unit-variance noise: the standard error of its mean
// over n samples is sqrt((1 + phi) / (1 - phi) / n) / sqrt(1 - phi^2).
std::vector<double> Ar1(double phi, std::size_t n, unsigned seed, double offset = 0) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> noise;
  std::vector<double> x(n);
  double v = noise(gen) / std::sqrt(1 - phi * phi);
  for (double& xi : x) {
    xi = offset + v;
    v = phi * v + noise(gen);
  }
  return x;
}

double TrueError(double phi, std::size_t n) {
  return std::sqrt((1 + phi) / (1 - phi) / static_cast<double>(n)) / std::sqrt(1 - phi * phi);
}

TEST(BlockAverage, TheErrorOfCorrelatedSeriesIsFoundAtThePlateau) {
  struct Case {
    double phi;
    std::size_t n;
  };
  // Anticorrelated samples too, whose error is below the naive one.
  for (const Case c : {Case{0, 1 << 16}, Case{0.5, 1 << 17}, Case{0.9, 1 << 18},
                       Case{0.99, 1 << 20}, Case{-0.5, 1 << 16}, Case{-0.8, 1 << 16}}) {
    SCOPED_TRACE(c.phi);
    // Averaged over seeds, the estimate's own noise (several percent) averages out.
    double ratio = 0;
    int plateaus = 0;
    const int seeds = 8;
    for (int seed = 0; seed < seeds; ++seed) {
      BlockAverager b;
      for (double x : Ar1(c.phi, c.n, seed, 1e6)) AddSample(b, x);
      const BlockEstimate e = Estimate(b);
      ratio += e.error / TrueError(c.phi, c.n) / seeds;
      plateaus += e.plateau;
      EXPECT_EQ(e.samples, c.n);
      EXPECT_GE(e.blocks, kMinBlocks);
    }
    EXPECT_NEAR(ratio, 1, 0.15);
    EXPECT_GE(plateaus, seeds - 1);
    // Without blocking the error of a strongly correlated series is far too small.
    if (c.phi >= 0.9) {
      EXPECT_GT(TrueError(c.phi, c.n), 4 * std::sqrt(1.0 / static_cast<double>(c.n)));
    }
  }
}

TEST(BlockAverage, ARunTooShortForItsCorrelationHasNoPlateau) {
  BlockAverager b;
  for (double x : Ar1(0.999, 2000, 3)) AddSample(b, x);
  const BlockEstimate e = Estimate(b);
  EXPECT_FALSE(e.plateau);
  EXPECT_TRUE(std::isfinite(e.error));
}

TEST(BlockAverage, EdgeCases) {
  BlockAverager none;
  EXPECT_TRUE(std::isnan(Estimate(none).mean));
  EXPECT_EQ(Estimate(none).samples, 0u);

  // A constant series has no error at any level, exactly, however large its value.
  BlockAverager steady;
  for (int k = 0; k < 1000; ++k) AddSample(steady, 123456.789);
  const BlockEstimate e = Estimate(steady);
  EXPECT_EQ(e.mean, 123456.789);
  EXPECT_EQ(e.error, 0);
  EXPECT_TRUE(e.plateau);

  // Too few samples for any level to judge by.
  BlockAverager few;
  for (int k = 0; k < 10; ++k) AddSample(few, k);
  EXPECT_FALSE(Estimate(few).plateau);
  EXPECT_TRUE(std::isnan(Estimate(few).error));
}

// The levels on the fly are the pairwise averages a batch computation makes.
TEST(BlockAverage, LevelsAreThePairwiseBlockMeans) {
  std::vector<double> x = Ar1(0.7, 1000, 5);
  BlockAverager b;
  for (double v : x) AddSample(b, v);
  for (int k = 0; x.size() >= 2; ++k) {
    SCOPED_TRACE(k);
    double mean = 0;
    for (double v : x) mean += v / static_cast<double>(x.size());
    double m2 = 0;
    for (double v : x) m2 += (v - mean) * (v - mean);
    EXPECT_EQ(b.levels[k].count, x.size());
    EXPECT_NEAR(b.levels[k].mean, mean, 1e-12);
    EXPECT_NEAR(b.levels[k].m2, m2, 1e-9 * m2);
    std::vector<double> next;
    for (std::size_t i = 0; i + 1 < x.size(); i += 2) next.push_back((x[i] + x[i + 1]) / 2);
    x = next;
  }
}

}  // namespace
}  // namespace gasbox
