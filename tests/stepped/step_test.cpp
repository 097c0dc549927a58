// Grid steps against the reference step, and against themselves on any number of threads.
#include "stepped/Step.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "classic/Driver.h"
#include "lab/options/Options.h"
#include "model/ClassicRand.h"
#include "model/InitialState.h"
#include "model/Measures.h"
#include "stepped/RandomGas.h"

namespace gasbox {
namespace {

using test::BoxOf;
using test::MakeRandomGas;
using test::RandomGas;
using test::SameBits;

// With threads too: the reference order of writes to each new velocity (pairs (k, i), the wall
// step of i, pairs (i, j)) and of the wall momenta holds whatever the thread count.
TEST(Step, GridStepsMatchReferenceStepsBitForBit) {
  // A fixed seed makes every random gas, and so any failure, repeat from run to run.
  std::mt19937_64 gen(99);
  for (int k = 0; k < 40; ++k) {
    const RandomGas start = MakeRandomGas(gen);
    // Several thread counts, including 1, are each checked against the same single-reference
    // trajectory.
    for (unsigned threads : {1u, 2u, 3u, 7u}) {
      RandomGas a = start;
      // `b` starts as a copy of the same state as `a.s`. `a.s` is then stepped by the all-pairs
      // search and `b` by the grid, so the two must stay identical at every step.
      GasState b = a.s;
      // Only the grid workspace is given a thread count; the reference workspace is built with the
      // one-argument overload.
      StepWorkspace wa = MakeStepWorkspace(a.p), wb = MakeStepWorkspace(a.p, threads);
      wb.grid.shareFrom = 0;  // small gases shared too
      // The pressure sums and wall impulses accumulate across all four steps, so a difference at
      // any step persists into the later comparisons.
      double Pa = 0, Pb = 0;
      WallImpulse ia{}, ib{};
      // Several steps in a row let a one-bit difference in one step feed into the positions and
      // velocities of the next.
      for (int t = 0; t < 4; ++t) {
        Step(a.s, a.p, PairSearch::All, wa, Pa, ia);
        Step(b, a.p, PairSearch::Grid, wb, Pb, ib);
        SCOPED_TRACE(testing::Message()
                     << "case " << k << ", " << threads << " threads, step " << t);
        // Contacts are compared as whole vectors, element by element, so their order must match
        // too, not just their count.
        ASSERT_EQ(wa.contacts, wb.contacts);
        ASSERT_TRUE(SameBits(a.s.V, b.V));
        ASSERT_TRUE(SameBits(a.s.X, b.X));
        // `memcmp` compares the stored bits. Values that `==` treats as equal but store
        // differently, such as -0.0 and 0.0, therefore still fail.
        ASSERT_EQ(std::memcmp(&Pa, &Pb, sizeof Pa), 0);
        ASSERT_EQ(std::memcmp(ia.data(), ib.data(), sizeof ia), 0);
      }
    }
  }
}

// Along periodic axes too, with each crossing counted: positions, velocities, images, contacts
// and wall momenta to the bit, whatever the thread count.
TEST(Step, WithPeriodicAxesGridStepsMatchReferenceStepsBitForBit) {
  std::mt19937_64 gen(123);
  // These totals show that the random periodic gases really cross boundaries and collide. Without
  // them, the bitwise checks could pass on gases in which nothing happened.
  std::size_t crossings = 0, contacts = 0;
  for (int k = 0; k < 60; ++k) {
    const RandomGas start = test::MakePeriodicGas(gen);
    for (unsigned threads : {1u, 3u}) {
      RandomGas a = start;
      GasState b = a.s;
      StepWorkspace wa = MakeStepWorkspace(a.p), wb = MakeStepWorkspace(a.p, threads);
      wb.grid.shareFrom = 0;
      double Pa = 0, Pb = 0;
      WallImpulse ia{}, ib{};
      for (int t = 0; t < 4; ++t) {
        Step(a.s, a.p, PairSearch::All, wa, Pa, ia);
        Step(b, a.p, PairSearch::Grid, wb, Pb, ib);
        SCOPED_TRACE(testing::Message() << "case " << k << ", " << threads << " threads, step " << t
                                        << ", " << WordOf(a.p.boundary));
        ASSERT_EQ(wa.contacts, wb.contacts);
        ASSERT_TRUE(SameBits(a.s.V, b.V));
        ASSERT_TRUE(SameBits(a.s.X, b.X));
        ASSERT_EQ(a.s.image, b.image);
        ASSERT_EQ(std::memcmp(&Pa, &Pb, sizeof Pa), 0);
        ASSERT_EQ(std::memcmp(ia.data(), ib.data(), sizeof ia), 0);
        contacts += wa.contacts.size();
      }
      // Counts, for each particle and each axis, whether its image index has moved off zero after
      // the four steps. The sum runs over both thread counts.
      for (const Image& i : b.image) crossings += (i[0] != 0) + (i[1] != 0) + (i[2] != 0);
    }
  }
  // Both thresholds are totals over all 60 cases and their thread counts.
  EXPECT_GT(crossings, 100u);
  EXPECT_GT(contacts, 1000u);
}

// Larger gases than the reference can step: every thread count against one thread.
TEST(Step, EveryThreadCountGivesTheSameBits) {
  // One gas shape: a name for the trace, the particle count, the three box lengths and the radius
  // (0 for points).
  struct Case {
    const char* name;
    std::uint32_t N;
    double L[3];
    double r;
  };
  // The cases are meant to exercise different grid shapes. One cube holds points, a thin slab has
  // one short side, and a rod has one long side.
  const Case cases[] = {{"points", 60000, {10, 10, 10}, 0},
                        {"spheres", 60000, {10, 10, 10}, 0.02},
                        {"dense spheres", 20000, {10, 10, 10}, 0.2},
                        {"slab", 30000, {20, 20, 0.5}, 0.05},
                        {"rod", 30000, {200, 1, 1}, 0.03}};
  for (const Case& c : cases) {
    GasParams p = BoxOf(c.N, c.L, c.r);
    p.dt = 0.3;  // many particles reach the walls
    GasState start = AllocateGas(p.N);
    ClassicRand rand;
    // The start is drawn once with a default-constructed generator. Every thread count then steps
    // copies of this same state.
    DrawInitialState(start, p, rand);
    // The one-thread grid run is the reference here, because these gases are larger than the
    // all-pairs search is used for.
    GasState one = start;
    StepWorkspace w1 = MakeStepWorkspace(p, 1);
    double P1 = 0;
    WallImpulse i1{};
    std::vector<std::vector<Contact>> contacts;
    std::vector<double> energy;
    std::vector<GasState> states;
    for (int t = 0; t < 5; ++t) {
      Step(one, p, PairSearch::Grid, w1, P1, i1);
      // Contacts and energy are recorded for every step, so each later thread count can be checked
      // at each step, not only at the end.
      contacts.push_back(w1.contacts);
      energy.push_back(KineticEnergyInBlocks(one.V, p.m, 1));
    }
    // A positive pressure sum confirms that the particles did reach the walls within the five
    // steps.
    EXPECT_GT(P1, 0) << c.name;
    for (unsigned threads : {2u, 3u, 7u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      GasState s = start;
      StepWorkspace ws = MakeStepWorkspace(p, threads);
      ws.grid.shareFrom = 0;  // small gases shared too
      double P = 0;
      WallImpulse impulse{};
      for (int t = 0; t < 5; ++t) {
        Step(s, p, PairSearch::Grid, ws, P, impulse);
        ASSERT_EQ(ws.contacts, contacts[t]) << "step " << t;
        // The kinetic energy is summed in blocks over the thread count. It must still match the
        // one-thread sum bit for bit.
        const double E = KineticEnergyInBlocks(s.V, p.m, threads, 0);
        ASSERT_EQ(std::memcmp(&E, &energy[t], sizeof E), 0) << "step " << t;
      }
      EXPECT_TRUE(SameBits(s.X, one.X));
      EXPECT_TRUE(SameBits(s.V, one.V));
      EXPECT_EQ(std::memcmp(&P, &P1, sizeof P), 0);
      EXPECT_EQ(std::memcmp(impulse.data(), i1.data(), sizeof impulse), 0);
    }
    // Of the five cases, only "dense spheres" (r = 0.2) passes this test. That case must report
    // many contacts in its last step.
    if (c.r > 0.1) {
      EXPECT_GT(contacts.back().size(), 1000u) << c.name;  // spheres that do touch
    }
  }
}

// The whole classic driver is run twice, once per pair search. Both streams must match exactly.
TEST(Step, ClassicOutputIsTheSameEitherWay) {
  for (double r : {0.0, 0.4}) {
    GasParams p;
    p.N = 1500;
    p.r = r;
    p.steps = 6;
    ClassicRand ra, rb;
    std::ostringstream outA, errA, outB, errB;
    RunClassic(p, ra, outA, errA, PairSearch::All);
    RunClassic(p, rb, outB, errB, PairSearch::Grid);
    EXPECT_EQ(outA.str(), outB.str());
    EXPECT_EQ(errA.str(), errB.str());
    // The point gas (r = 0) must write nothing to the error stream, and the sphere gas must write
    // something there.
    EXPECT_EQ(errA.str().empty(), r == 0);
  }
}

}  // namespace
}  // namespace gasbox
