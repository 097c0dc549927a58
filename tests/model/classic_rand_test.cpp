/*
 * Pins the generator's first five outputs from its default state to fixed values, and checks that
 * 100000 seeded draws stay within 0 to 32767.
 */
#include <gtest/gtest.h>

#include "model/ClassicRand.h"

namespace gasbox {
namespace {

TEST(ClassicRand, StartUpSequence) {
  ClassicRand rand;
  for (int expected : {41, 18467, 6334, 26500, 19169}) EXPECT_EQ(rand(), expected);
}

TEST(ClassicRand, StaysWithinRange) {
  ClassicRand rand{0xDEADBEEF};
  for (int k = 0; k < 100000; ++k) {
    const int v = rand();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 32767);
  }
}

}  // namespace
}  // namespace gasbox
