/*
 * Drives DrawInitialState through Draw with three kinds of generator: Constant repeats one raw
 * value, Counter numbers its draws, and ClassicRand gives varied ones. The tests fix the order of
 * draws, that positions keep r inside each side, that the mean velocity is removed and kept in P
 * before Ek is summed, and that equal generator states give bit-identical gases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "model/ClassicRand.h"
#include "model/GasState.h"
#include "model/InitialState.h"

namespace gasbox {
namespace {

struct Constant {
  int value;
  int operator()() const { return value; }
};

// Returns 0, 1, 2, ... so each coordinate tells which draw it came from.
struct Counter {
  int next = 0;
  int operator()() { return next++; }
};

// Takes the generator by value, so the caller's generator is copied and left as it was.
GasState Draw(const GasParams& p, auto rand) {
  GasState s = AllocateGas(p.N);
  DrawInitialState(s, p, rand);
  return s;
}

TEST(InitialState, ExtremeGeneratorsLeaveTheGasAtRest) {
  struct Case {
    int raw;
    double r;
    double position;  // every coordinate
    double drift;     // every component
  };
  // Raw 0 and 32767 reach the two ends of the range: positions run from r to 10 - r, so 0 or 10 at
  // r = 0 and 1 or 9 at r = 1. Every particle draws the same velocity, which is then the whole
  // drift, so after removal all stand still and Ek is 0.
  const Case cases[] = {{0, 0, 0, 0}, {32767, 0, 10, 1}, {0, 1, 1, 0}, {32767, 1, 9, 1}};
  for (const Case& c : cases) {
    GasParams p;
    p.N = 7;
    p.r = c.r;
    const GasState s = Draw(p, Constant{c.raw});
    SCOPED_TRACE(testing::Message() << "raw " << c.raw << ", r " << c.r);
    for (std::uint32_t i = 0; i < p.N; ++i) {
      EXPECT_EQ(s.X[i].x, c.position);
      EXPECT_EQ(s.X[i].y, c.position);
      EXPECT_EQ(s.X[i].z, c.position);
      EXPECT_EQ(dlina(s.V[i]), 0);
    }
    EXPECT_EQ(s.P.x, c.drift);
    EXPECT_EQ(s.P.y, c.drift);
    EXPECT_EQ(s.P.z, c.drift);
    EXPECT_EQ(s.Ek, 0);
  }
}

TEST(InitialState, DrawOrderIsPositionThenVelocityParticleByParticle) {
  GasParams p;
  p.N = 3;
  const GasState s = Draw(p, Counter{});
  const double U = _1d_RAND_MAX;
  for (std::uint32_t i = 0; i < p.N; ++i) {
    // Each particle takes six draws, three for position and then three for velocity, so particle 1
    // starts at draw 6.
    const int k = 6 * static_cast<int>(i);
    EXPECT_EQ(s.X[i].x, k * U * 10);
    EXPECT_EQ(s.X[i].y, (k + 1) * U * 10);
    EXPECT_EQ(s.X[i].z, (k + 2) * U * 10);
    // Raw velocities are k+3, k+4, k+5; the mean raw draw is 9, 10, 11.
    EXPECT_DOUBLE_EQ(s.V[i].x, (k + 3 - 9) * U);
    EXPECT_DOUBLE_EQ(s.V[i].y, (k + 4 - 10) * U);
    EXPECT_DOUBLE_EQ(s.V[i].z, (k + 5 - 11) * U);
  }
}

TEST(InitialState, DriftIsRemovedBeforeTheEnergyIsSummed) {
  GasParams p;
  p.N = 1000;
  ClassicRand rand;
  const GasState s = Draw(p, rand);
  coord3D total{0, 0, 0};
  double Ek = 0;
  for (const coord3D& v : s.V) {
    total = VectorSum(total, v);
    Ek += p.m * VectScalIncrease(v, v) / 2;
  }
  // A zero velocity sum shows the drift was subtracted, and Ek matching the energy of these
  // velocities shows it was summed after that.
  EXPECT_NEAR(dlina(total), 0, 1e-10);
  EXPECT_NEAR(s.Ek, Ek, 1e-9 * Ek);
  // Raw draws are uniform on [0, 1]: the drift is near 1/2 on each axis.
  EXPECT_NEAR(s.P.x, 0.5, 0.05);
  EXPECT_NEAR(s.P.y, 0.5, 0.05);
  EXPECT_NEAR(s.P.z, 0.5, 0.05);
}

TEST(InitialState, SpheresStartInsideTheirWalls) {
  GasParams p;
  p.N = 20000;
  p.r = 1.5;
  p.Ymax = 4;
  ClassicRand rand;
  const GasState s = Draw(p, rand);
  for (const coord3D& x : s.X) {
    // With r = 1.5 and Ymax = 4, y is held to [1.5, 2.5], while x and z are held to [1.5, 8.5] on
    // sides of 10.
    ASSERT_GE(x.x, 1.5);
    ASSERT_LE(x.x, 8.5);
    ASSERT_GE(x.y, 1.5);
    ASSERT_LE(x.y, 2.5);
    ASSERT_GE(x.z, 1.5);
    ASSERT_LE(x.z, 8.5);
  }
}

TEST(InitialState, SameGeneratorStateGivesSameGas) {
  GasParams p;
  p.N = 100;
  const GasState a = Draw(p, ClassicRand{77});
  const GasState b = Draw(p, ClassicRand{77});
  EXPECT_EQ(std::memcmp(a.X.data(), b.X.data(), p.N * sizeof(coord3D)), 0);
  EXPECT_EQ(std::memcmp(a.V.data(), b.V.data(), p.N * sizeof(coord3D)), 0);
}

}  // namespace
}  // namespace gasbox
