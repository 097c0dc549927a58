// The event system's state at a sampling instant: restored, it is the system it was saved from,
// to the bit, and goes on as that one does; a state no system holds is refused.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "events/EventEngine.h"
#include "events/EventState.h"
#include "model/ClassicRand.h"
#include "model/GasState.h"
#include "model/StartingStates.h"

namespace gasbox {
namespace {

// N spheres of diameter 1 and mass 2 at packing fraction eta; radius 0: points in a box of 10.
GasParams Gas(std::uint32_t N, double eta, Boundary boundary) {
  GasParams p;
  p.N = N;
  p.m = 2;
  p.boundary = boundary;
  // Only a positive eta gives spheres of radius 0.5; an eta of 0 leaves points of radius 0, with
  // the box size GasParams already holds.
  p.r = eta > 0 ? 0.5 : 0;
  // A sphere of diameter 1 fills pi/6, so the side is cbrt(N pi / 6 / eta): 300 spheres at 0.25
  // need a volume of about 628.3, a side of about 8.56.
  if (eta > 0) p.Xmax = p.Ymax = p.Zmax = std::cbrt(N * std::numbers::pi / 6 / eta);
  return p;
}

// Random insertion, or a lattice beyond where it jams.
EventSystem Start(const GasParams& p, std::uint32_t seed) {
  GasState g = AllocateGas(p.N);
  ClassicRand rand{seed};
  StartSpec spec;
  // The packing fraction is worked out again from the parameters, and only spheres above 0.3 start
  // on a lattice: the dense 0.45 case does, the 0.25 cases and all point gases are placed at
  // random.
  spec.init = p.r > 0 && p.N * std::numbers::pi / 6 / (p.Xmax * p.Ymax * p.Zmax) > 0.3
                  ? InitKind::Lattice
                  : InitKind::Random;
  spec.velocities = VelocityKind::Maxwell;
  // EXPECT_TRUE only records a failed placement; the system is still built from whatever DrawStart
  // left in g.
  EXPECT_TRUE(DrawStart(g, p, spec, rand).placed);
  return MakeEventSystem(p, g.X, g.V);
}

// Compares bit patterns, not values: 0.0 and -0.0 differ here, and a NaN matches a NaN with the
// same bits, where == would say neither.
bool Same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
bool Same(const coord3D& a, const coord3D& b) {
  return Same(a.x, b.x) && Same(a.y, b.y) && Same(a.z, b.z);
}

// Checks the sizes first, then element by element, and names the first index that differs, so
// ASSERT_TRUE can print where two systems part.
template <class A, class B, class Eq>
::testing::AssertionResult SameArrays(const char* what, const A& a, const B& b, Eq eq) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << what << ": sizes differ";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!eq(a[i], b[i])) return ::testing::AssertionFailure() << what << " differs at " << i;
  }
  return ::testing::AssertionSuccess();
}

// The calendar's entries that wait: one with no event keeps what it last held.
template <class T>
std::vector<T> Waiting(const EventSystem& s, const HugeVector<T>& of) {
  // A slot whose key is infinite is in no bucket, and its day and bucket links still hold old
  // values; only slots with finite keys are kept, in slot order, so those leftovers are never
  // compared.
  std::vector<T> kept;
  for (std::size_t i = 0; i < of.size(); ++i) {
    if (s.calendar.key[i] < std::numeric_limits<double>::infinity()) kept.push_back(of[i]);
  }
  return kept;
}

// Every field of the two systems, bit for bit (but the renumbering's scratch).
::testing::AssertionResult SameSystem(const EventSystem& a, const EventSystem& b) {
  // The EventParticle and EventPending fields are compared one by one, each double by its bits.
  const auto equal = [](const auto& x, const auto& y) { return x == y; };
  const auto particle = [](const EventParticle& x, const EventParticle& y) {
    return Same(x.x, y.x) && Same(x.v, y.v) && Same(x.t, y.t) && x.cell == y.cell &&
           x.count == y.count;
  };
  const auto pending = [](const EventPending& x, const EventPending& y) {
    return Same(x.time, y.time) && Same(x.crossTime, y.crossTime) && x.partner == y.partner &&
           x.partnerCount == y.partnerCount && x.crossAxis == y.crossAxis;
  };
  const auto real = [](double x, double y) { return Same(x, y); };
  // Every comparison in the list runs before the loop; the loop then returns the first failure in
  // list order, so a key mismatch is reported before the days and links built from those keys.
  for (auto r :
       {SameArrays("particles", a.p, b.p, particle), SameArrays("pending", a.e, b.e, pending),
        SameArrays("id", a.id, b.id, equal), SameArrays("image", a.image, b.image, equal),
        SameArrays("head", a.head, b.head, equal), SameArrays("next", a.next, b.next, equal),
        SameArrays("prev", a.prev, b.prev, equal),
        SameArrays("keys", a.calendar.key, b.calendar.key, real),
        SameArrays("days", Waiting(a, a.calendar.day), Waiting(b, b.calendar.day), equal),
        SameArrays("bucket links", Waiting(a, a.calendar.next), Waiting(b, b.calendar.next), equal),
        SameArrays("bucket back links", Waiting(a, a.calendar.prev), Waiting(b, b.calendar.prev),
                   equal),
        SameArrays("buckets", a.calendar.bucket, b.calendar.bucket, equal),
        SameArrays("wall momentum", a.counts.wallMomentum, b.counts.wallMomentum, real)}) {
    if (!r) return r;
  }
  const EventCounts &x = a.counts, &y = b.counts;
  // The scalar clocks and counts are compared exactly, and the grid only by its cell count.
  if (a.N != b.N || a.eventsAtSort != b.eventsAtSort || !Same(a.elapsed, b.elapsed) ||
      !Same(a.now, b.now) || !Same(a.calendar.perDay, b.calendar.perDay) ||
      a.calendar.today != b.calendar.today || x.pairCollisions != y.pairCollisions ||
      x.wallCollisions != y.wallCollisions || x.cellCrossings != y.cellCrossings ||
      x.staleEvents != y.staleEvents || !Same(x.virial, y.virial) ||
      a.grid.Count() != b.grid.Count()) {
    return ::testing::AssertionFailure() << "the counts, clocks or calendar differ";
  }
  return ::testing::AssertionSuccess();
}

struct Case {
  std::string name;
  GasParams p;
  // The sampling interval each Advance runs for.
  double dt;
};

std::vector<Case> Cases() {
  // The dense gas at 0.45 is the one expected to have been renumbered; the two point gases cover
  // radius 0 with both boundaries.
  return {{"walls", Gas(300, 0.25, Boundary::Walls), 0.05},
          {"periodic", Gas(300, 0.25, Boundary::Periodic), 0.05},
          {"dense periodic, renumbered often", Gas(500, 0.45, Boundary::Periodic), 0.3},
          {"points in walls", Gas(200, 0, Boundary::Walls), 0.5},
          {"points, periodic", Gas(200, 0, Boundary::Periodic), 0.5}};
}

TEST(EventState, RestoredItIsTheSystemAndGoesOnAsIt) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EventSystem s = Start(c.p, 3);
    // Samples 0 to 12 advance the system; only 0, 4, 8 and 12 are checked, so the state fresh from
    // MakeEventSystem is saved too, as well as three mid-run states.
    for (int sample = 0; sample <= 12; ++sample) {
      if (sample > 0) Advance(s, c.dt);
      if (sample % 4 != 0) continue;
      SCOPED_TRACE("after sample " + std::to_string(sample));
      // A save and a restore straight after must reproduce every field compared by SameSystem.
      EventSystem restored = RestoreEventSystem(c.p, SaveEventState(s));
      ASSERT_TRUE(SameSystem(restored, s));
      // Both go on through the same collisions, at the same times, to the same state.
      EventSystem original = s;
      std::vector<CollisionRecord> want, got;
      original.log = &want;
      restored.log = &got;
      for (int k = 0; k < 5; ++k) {
        Advance(original, c.dt);
        Advance(restored, c.dt);
      }
      const auto events = [](const EventSystem& e) {
        return e.counts.pairCollisions + e.counts.wallCollisions + e.counts.cellCrossings;
      };
      // Without at least one event in the five intervals, the logs would be empty and the
      // comparison would prove nothing.
      ASSERT_GT(events(original), events(s));
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        // Event times must match to the bit, not within a tolerance.
        ASSERT_TRUE(Same(got[k].time, want[k].time) && got[k].i == want[k].i &&
                    got[k].j == want[k].j)
            << "collision " << k;
      }
      ASSERT_TRUE(SameSystem(restored, original));
      ASSERT_TRUE(Same(KineticEnergy(restored), KineticEnergy(original)));
    }
    // The dense gas was renumbered between samples: the slots are in no simple order.
    if (c.name.starts_with("dense")) {
      // A nonzero eventsAtSort shows a renumbering happened, so the saved slot order was not the
      // starting one.
      EXPECT_GT(s.eventsAtSort, 0u);
    }
  }
}

TEST(EventState, AStateNoSystemHoldsIsRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const GasParams walls = Gas(300, 0.25, Boundary::Walls);
  const GasParams periodic = Gas(300, 0.25, Boundary::Periodic);
  // The first slot with a pending partner, a crossing upwards, and one sharing a cell.
  const auto withPartner = [](const EventState& st) {
    // Finds the first slot whose pending partner is below the slot count, that is another sphere
    // rather than a wall or nothing.
    std::uint32_t i = 0;
    while (st.pending[i].partner >= st.id.size()) ++i;
    return i;
  };
  const auto crossingUp = [](const EventState& st) {
    // An odd crossAxis is a crossing upwards, as the comment above says; the lowest such slot is
    // the one edited.
    std::uint32_t i = 0;
    while (st.pending[i].crossAxis == kNoEvent || !(st.pending[i].crossAxis & 1)) ++i;
    return i;
  };
  const auto linked = [](const EventState& st) {
    // Finds the first slot with a successor in its cell list.
    std::uint32_t i = 0;
    while (st.cellNext[i] == kNoEvent) ++i;
    return i;
  };
  // Each edit is applied to a saved state of the walled or periodic gas; says is text the
  // refusal's message must contain.
  struct Tamper {
    std::string name;
    bool periodic;
    std::function<void(EventState&)> edit;
    std::string says;
  };
  const Tamper cases[] = {
      {"a slot short", false, [](EventState& st) { st.id.pop_back(); }, "299 slot numbers"},
      {"no images", true, [](EventState& st) { st.image.clear(); }, "0 images"},
      {"a number twice", false, [](EventState& st) { st.id[7] = st.id[8]; },
       "not an order of the particles (slot 8"},
      {"a number beyond N", false, [](EventState& st) { st.id[3] = 300; }, "slot 3 holds 300"},
      {"a position not a number", false, [nan](EventState& st) { st.particles[4].x.y = nan; },
       "slot 4 has a position or velocity out of range"},
      {"a position far away", true, [](EventState& st) { st.particles[4].x.z = 1e300; },
       "slot 4 has a position"},
      {"an infinite velocity", false, [inf](EventState& st) { st.particles[5].v.x = -inf; },
       "slot 5 has a position or velocity"},
      {"another grid", false, [](EventState& st) { ++st.cells[1]; }, "cells are a grid of"},
      {"no such cell", false, [](EventState& st) { st.particles[6].cell = 1u << 30; },
       "slot 6 is in no cell"},
      {"the wrong cell", false,
       [](EventState& st) { st.particles[6].cell = st.particles[6].cell == 0 ? 5 : 0; },
       "slot 6 is not in the cell it names"},
      {"a clock not at the instant", false, [](EventState& st) { st.particles[9].t = 1e-3; },
       "not that of a sampling instant"},
      {"the instant not at 0", false, [](EventState& st) { st.now = 0.5; },
       "not that of a sampling instant"},
      {"a run time not a number", false, [nan](EventState& st) { st.elapsed = nan; },
       "run time is out of range"},
      {"an event in the past", false, [](EventState& st) { st.pending[2].crossTime = -1; },
       "slot 2 has an event before the instant"},
      {"an event time not a number", false, [nan](EventState& st) { st.pending[2].time = nan; },
       "slot 2 has an event before the instant"},
      {"a partner of itself", false,
       [&](EventState& st) {
         const std::uint32_t i = withPartner(st);
         // A sphere named as its own partner.
         st.pending[i].partner = i;
       },
       "a partner that cannot be"},
      {"a partner beyond N", false,
       [&](EventState& st) { st.pending[withPartner(st)].partner = 300; }, "(300)"},
      {"a wall in a periodic box", true,
       [&](EventState& st) { st.pending[withPartner(st)].partner = kWallEvent + 1; },
       "a partner that cannot be"},
      {"a wall beyond the six", false,
       [&](EventState& st) { st.pending[withPartner(st)].partner = kWallEvent + 6; },
       "a partner that cannot be"},
      {"a time with no partner", false,
       [&](EventState& st) { st.pending[withPartner(st)].partner = kNoEvent; },
       "an interaction time without a partner"},
      {"a crossing on no axis", false,
       [&](EventState& st) { st.pending[crossingUp(st)].crossAxis = 7; },
       "a cell crossing that cannot be"},
      {"a crossing never", false,
       [&, inf](EventState& st) { st.pending[crossingUp(st)].crossTime = inf; },
       "a cell crossing that cannot be"},
      {"a crossing with no axis", false,
       [&](EventState& st) { st.pending[crossingUp(st)].crossAxis = kNoEvent; },
       "a cell crossing without a direction"},
      {"a crossing against the velocity", false,
       [&](EventState& st) { --st.pending[crossingUp(st)].crossAxis; },
       "a cell crossing against its velocity"},
      {"a crossing through a wall", false,
       [](EventState& st) {
         // The particle in the last cell along x that moves up in x: its crossing leaves the box.
         for (std::uint32_t i = 0; i < st.id.size(); ++i) {
           // cell % cells[0] is taken as the position along x, so cells[0] - 1 is the last cell;
           // with v.x > 0, a crossing on axis code 1 at time 1 leads out of the box.
           if (st.particles[i].cell % st.cells[0] == st.cells[0] - 1 && st.particles[i].v.x > 0) {
             st.pending[i].crossAxis = 1;
             st.pending[i].crossTime = 1;
             return;
           }
         }
       },
       "through a wall"},
      {"a list into another cell", false,
       [&](EventState& st) {
         const std::uint32_t i = linked(st);
         for (std::uint32_t j = 0; j < st.id.size(); ++j) {
           // Any slot in another cell will do; linking into it tears the cell list of slot i.
           if (st.particles[j].cell != st.particles[i].cell) {
             st.cellNext[i] = j;
             return;
           }
         }
       },
       "cell lists are torn"},
      {"a list beyond N", false, [&](EventState& st) { st.cellNext[linked(st)] = 400; },
       "cell lists are torn"},
      {"a list cut in two", false, [&](EventState& st) { st.cellNext[linked(st)] = kNoEvent; },
       "cell lists are torn"},
      {"a list in a ring", false,
       [&](EventState& st) {
         const std::uint32_t i = linked(st);
         // The successor now points back at slot i, so the list runs i, next, i, ... and never
         // ends.
         st.cellNext[st.cellNext[i]] = i;
       },
       "cell lists"},
      {"images with walls", false, [](EventState& st) { st.image[0][2] = 1; },
       "images in a box with walls"},
      {"renumbered in the future", false, [](EventState& st) { st.eventsAtSort = 1u << 30; },
       "counts and sums are out of range"},
      {"a virial not a number", false, [nan](EventState& st) { st.counts.virial = nan; },
       "counts and sums are out of range"},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    const GasParams& p = c.periodic ? periodic : walls;
    EventSystem s = Start(p, 5);
    // Two intervals put the saved state mid-run, with pending events, crossings and filled cell
    // lists for the edits to find.
    Advance(s, 0.05);
    Advance(s, 0.05);
    EventState st = SaveEventState(s);
    // The untouched state must restore, so the refusal below is caused only by the edit.
    ASSERT_NO_THROW(RestoreEventSystem(p, st));
    c.edit(st);
    try {
      RestoreEventSystem(p, st);
      // Reached only if the edited state was accepted.
      ADD_FAILURE() << "taken";
    } catch (const EventStateError& e) {
      // The message must contain the expected text; the full message is printed when it does not.
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // Of another gas: its grid, or its count.
  const EventState st = SaveEventState(Start(walls, 5));
  // A packing fraction of 0.1 gives a larger box and so another grid, while N stays 300.
  EXPECT_THROW(RestoreEventSystem(Gas(300, 0.1, Boundary::Walls), st), EventStateError);
  // The same packing fraction with 301 spheres: the slot count no longer matches the gas.
  EXPECT_THROW(RestoreEventSystem(Gas(301, 0.25, Boundary::Walls), st), EventStateError);
}

}  // namespace
}  // namespace gasbox
