/*
 * Checks the coord3D helpers: dot product, length, sum, difference and scaling. Results are
 * compared bit for bit wherever rounding or signed zeros could differ.
 */
#include "model/Vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace gasbox {
namespace {

bool SameBits(const coord3D& a, const coord3D& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Vectors, DotProductAndLength) {
  EXPECT_EQ(VectScalIncrease({1, 2, 3}, {4, 5, 6}), 32);
  // 9 + 16 + 144 = 169, whose root is 13.
  EXPECT_EQ(dlina(coord3D{3, 4, 12}), 13);
  EXPECT_EQ(dlina(coord3D{0, 0, 0}), 0);
  coord3D v{-2, 3, 6};
  EXPECT_EQ(VectScalIncrease(v, v), 49);
  EXPECT_EQ(dlina(v), 7);
}

TEST(Vectors, SumDifferenceAndScaling) {
  // Here 1e300 and -1e300 cancel to 0, the smallest subnormals cancel too, and -0.0 + 0.0 gives
  // +0, which SameBits tells apart from -0.
  const coord3D cases[][2] = {{{1, 2, 3}, {4, 5, 6}},
                              {{0.1, -0.2, 1e300}, {0.3, 0.7, -1e300}},
                              {{-0.0, 5e-324, 7}, {0.0, -5e-324, -7}}};
  for (const auto& [a, b] : cases) {
    const coord3D sum = VectorSum(a, b);
    EXPECT_TRUE(SameBits(sum, coord3D{a.x + b.x, a.y + b.y, a.z + b.z}));
    // The difference is the sum with the negated subtrahend, bit for bit.
    EXPECT_TRUE(SameBits(VectorDif(a, b), VectorSum(a, VectorNumbIncrease(-1, b))));
    const coord3D zero = VectorNumbIncrease(0, a);
    // Scaling by 0 can give -0 for a negative component, so only magnitudes are summed.
    EXPECT_EQ(std::fabs(zero.x) + std::fabs(zero.y) + std::fabs(zero.z), 0);
  }
  const coord3D d = VectorDif(coord3D{5, 5, 5}, coord3D{1, 2, 3});
  EXPECT_TRUE(SameBits(d, coord3D{4, 3, 2}));  // the first argument is the minuend
}

TEST(Vectors, ResultMayBeAssignedToAnArgument) {
  coord3D P{1, 1, 1};
  P = VectorSum(P, P);
  P = VectorDif(P, coord3D{1, 0, 0});
  P = VectorNumbIncrease(0.5, P);
  EXPECT_TRUE(SameBits(P, coord3D{0.5, 1, 1}));
}

TEST(Vectors, NonFiniteValuesPassThrough) {
  const double inf = std::numeric_limits<double>::infinity();
  // inf times 0 is NaN, and the NaN reaches the dot product's result.
  EXPECT_TRUE(std::isnan(VectScalIncrease({inf, 0, 0}, {0, 1, 1})));
  EXPECT_EQ(dlina(coord3D{inf, 0, 0}), inf);
}

}  // namespace
}  // namespace gasbox
