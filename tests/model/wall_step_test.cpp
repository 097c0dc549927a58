/*
 * Checks WallStep, which reverses the outward velocity components of a particle found beyond a
 * wall and adds the impulse to Pwall and to that wall's WallImpulse slot. Further tests check how
 * it combines with a pair step and with repeated StepAllPairs calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "model/GasState.h"
#include "model/WallStep.h"
#include "stepped/Step.h"

namespace gasbox {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct WallCase {
  const char* name;
  coord3D X;
  coord3D V;
  double r;
  coord3D NewV;   // expected
  double dPwall;  // expected growth of Pwall
  // There are six slots, lower wall then upper for each axis: the corner case puts lower x in slot
  // 0 and upper y in slot 3.
  WallImpulse impulse;
};

TEST(WallStep, Cases) {
  // Only a particle beyond its wall, r in from each face, and moving outward bounces. Each unit of
  // reversed speed adds 500, so 0.2 adds 100.
  const WallCase cases[] = {
      {"inside", {5, 5, 5}, {1, -1, 1}, 0, {1, -1, 1}, 0, {}},
      {"exactly on the lower wall", {0, 5, 5}, {-1, 0, 0}, 0, {-1, 0, 0}, 0, {}},
      {"exactly on the upper wall", {10, 5, 5}, {1, 0, 0}, 0, {1, 0, 0}, 0, {}},
      {"on the wall of a sphere", {1, 9, 5}, {-1, 1, 0}, 1, {-1, 1, 0}, 0, {}},
      {"beyond with zero velocity", {-0.5, 5, 5}, {0, 0, 0}, 0, {0, 0, 0}, 0, {}},
      {"beyond and moving back in", {-0.5, 5, 5}, {0.3, 0, 0}, 0, {0.3, 0, 0}, 0, {}},
      {"10.5 with 0.2", {5, 5, 10.5}, {0, 0, 0.2}, 0, {0, 0, -0.2}, 100, {0, 0, 0, 0, 0, 100}},
      {"corner on two axes",
       {-0.5, 10.5, 5},
       {-0.1, 0.3, 0},
       0,
       {0.1, -0.3, 0},
       50 + 150,
       {50, 0, 0, 150, 0, 0}},
      {"sphere beyond its wall",
       {0.5, 5, 9.5},
       {-0.2, 0, 0.2},
       1,
       {0.2, 0, -0.2},
       200,
       {100, 0, 0, 0, 0, 100}},
      {"not a number never bounces", {nan, -1, 5}, {-1, nan, 0}, 0, {-1, nan, 0}, 0, {}},
  };
  const coord3D unset{7, 7, 7};
  for (const WallCase& c : cases) {
    SCOPED_TRACE(c.name);
    GasParams p;
    p.r = c.r;
    coord3D NewV = c.V;
    // A nonzero start shows that WallStep adds to Pwall rather than setting it.
    double Pwall = 1000;
    WallImpulse impulse{};
    WallStep(c.X, c.V, NewV, MakeWalls(p), Pwall, impulse);
    EXPECT_EQ(NewV.x, c.NewV.x);
    EXPECT_EQ(NewV.z, c.NewV.z);
    // NaN never equals itself, so an expected NaN is skipped.
    if (!std::isnan(c.NewV.y)) {
      EXPECT_EQ(NewV.y, c.NewV.y);
    }
    EXPECT_DOUBLE_EQ(Pwall, 1000 + c.dPwall);
    for (int w = 0; w < 6; ++w) EXPECT_DOUBLE_EQ(impulse[w], c.impulse[w]) << "wall " << w;
    // Only bounced components are written.
    coord3D untouched = unset;
    WallStep(c.X, c.V, untouched, MakeWalls(p), Pwall, impulse);
    if (c.dPwall == 0) {
      EXPECT_EQ(std::memcmp(&untouched, &unset, sizeof unset), 0);
    }
  }
}

TEST(WallStep, BounceReadsTheStartOfStepVelocity) {
  coord3D NewV{-5, -5, -5};  // as if a pair step had already replaced it
  double Pwall = 0;
  WallImpulse impulse{};
  WallStep({-1, 5, 5}, {-0.5, 1, 1}, NewV, MakeWalls(GasParams{}), Pwall, impulse);
  // The bounce reverses V.x = -0.5 and leaves the pair step's NewV.y as it was.
  EXPECT_EQ(NewV.x, 0.5);
  EXPECT_EQ(NewV.y, -5);
  EXPECT_EQ(Pwall, 250);
}

TEST(WallStep, BouncedParticleKeepsItsVelocityAndIsCountedOnce) {
  GasParams p;
  p.N = 1;
  p.tracer.reset();
  GasState s = AllocateGas(1);
  s.X[0] = {9.99, 5, 5};
  s.V[0] = {2, 0, 0};
  double Pwall = 0;
  WallImpulse impulse{};
  std::vector<Contact> contacts;
  StepAllPairs(s, p, Pwall, impulse, contacts);  // flies out to 10.02
  EXPECT_EQ(Pwall, 0);
  StepAllPairs(s, p, Pwall, impulse, contacts);  // found beyond: bounces
  EXPECT_EQ(Pwall, 1000);
  EXPECT_EQ(s.V[0].x, -2);
  for (int t = 0; t < 5; ++t) StepAllPairs(s, p, Pwall, impulse, contacts);
  EXPECT_EQ(Pwall, 1000);
  EXPECT_EQ(s.V[0].x, -2);
  // Each step moves the particle 0.03: from 9.99 to 10.02, back to 9.99 after the bounce, then
  // five steps inward to 9.84. Once inside, it never bounces again.
  EXPECT_NEAR(s.X[0].x, 9.99 + 0.03 - 6 * 0.03, 1e-12);
  EXPECT_EQ(impulse[1], 1000);
}

}  // namespace
}  // namespace gasbox
