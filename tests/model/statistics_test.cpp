#include "model/Statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace gasbox {
namespace {

TEST(Statistics, NormalKsDistanceOfSmallSamples) {
  // One point at the median: the empirical distribution jumps from 0 to 1 where the normal one
  // is 1/2.
  EXPECT_DOUBLE_EQ(NormalKsDistance({0}), 0.5);
  // -1 and 1: the gap at either point is Phi(1) - 1/2.
  EXPECT_NEAR(NormalKsDistance({1, -1}), 0.3413447460685429, 1e-15);
  // A sample far in a tail is as far from normal as can be.
  EXPECT_NEAR(NormalKsDistance({10, 11, 12}), 1, 1e-15);
  EXPECT_NEAR(NormalKsDistance({-12, -10, -11}), 1, 1e-15);
}

TEST(Statistics, NormalKsDistanceIsLeastAtTheMidQuantiles) {
  // No sample of n reaches below 1/(2n), and the points where the normal distribution is
  // (i + 1/2)/n reach it; for n = 4 they are +-0.3186394 and +-1.1503494.
  const std::vector<double> x = {-1.1503493803760079, -0.31863936396437514, 0.31863936396437514,
                                 1.1503493803760079};
  EXPECT_NEAR(NormalKsDistance(x), 0.125, 1e-15);
}

}  // namespace
}  // namespace gasbox
