// The Philox generator and the draws of a particle made from it.
#include "model/Philox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "model/GasState.h"
#include "model/StartingStates.h"

namespace gasbox {
namespace {

TEST(Philox, MatchesRandom123KnownAnswers) {
  // Random123's tests/kat_vectors, philox4x32 10: counter, key, output.
  struct Case {
    PhiloxWords counter;
    PhiloxKey key;
    PhiloxWords expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       {0xffffffff, 0xffffffff},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const Case& c : cases) EXPECT_EQ(Philox4x32(c.counter, c.key), c.expected);
}

TEST(Philox, UnitDrawsHaveFullResolutionBelowOne) {
  struct Case {
    std::uint32_t high, low;
    double expected;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 1u << 11, 0x1p-53},  // the lowest bit that counts
      {0, (1u << 11) - 1, 0},  // the bits below it do not
      {0x80000000, 0, 0.5},    // the highest
      {0xffffffff, 0xffffffff, 1 - 0x1p-53},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Unit53(c.high, c.low), c.expected) << std::hex << c.high << " " << c.low;
    EXPECT_GT(1 - Unit53(c.high, c.low), 0);  // the logarithm's argument
  }
}

TEST(Philox, ParticleDrawsDependOnTheSeedAndIndexAlone) {
  const PhiloxKey key = PhiloxKeyOf(12345);
  const std::uint32_t n = 1000;
  std::vector<ParticleDraws> forward(n);
  for (std::uint32_t i = 0; i < n; ++i) forward[i] = DrawParticle(key, i, 4);
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::reverse(order.begin(), order.end());
  for (std::uint32_t i : order) {
    const ParticleDraws d = DrawParticle(key, i, 4);
    ASSERT_EQ(d.centre, forward[i].centre) << i;
    ASSERT_EQ(d.velocity, forward[i].velocity) << i;
    // The separate draws are the same numbers.
    ASSERT_EQ(CandidateCentre(key, i, 0), d.centre);
    ASSERT_EQ(VelocityDraws(key, i, 4), d.velocity);
    ASSERT_NE(CandidateCentre(key, i, 1), d.centre);
  }
  EXPECT_NE(DrawParticle(PhiloxKeyOf(12346), 7, 3).centre, forward[7].centre);

  // In gases of any size, by any number of threads: the same centres.
  auto centres = [](std::uint32_t N, unsigned threads) {
    GasParams p;
    p.N = N;
    GasState s = AllocateGas(N);
    DrawPhiloxStart(s, p, StartSpec{}, 12345, threads);
    return s.X;
  };
  const std::vector<coord3D> small = centres(10, 1), large = centres(3 * kSumBlock + 5, 2);
  for (std::uint32_t i = 0; i < small.size(); ++i) {
    EXPECT_EQ(std::memcmp(&small[i], &large[i], sizeof(coord3D)), 0) << i;
    EXPECT_EQ(small[i].x, 10 * forward[i].centre[0]);
  }
}

}  // namespace
}  // namespace gasbox
