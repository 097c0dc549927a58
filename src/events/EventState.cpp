/*
 * Saves an event system at a sampling instant and rebuilds one from such a state, refusing any
 * state that does not fit the gas. SaveEventState copies the slot order, particles, pending
 * events, cell-list links, images and counters. RestoreEventSystem checks the slots, then builds a
 * fresh system with MakeEventSystem from the positions placed by particle number, for its grid and
 * storage. It then checks cells, clocks, pending events, images and counts against that system.
 * Finally it relinks the cell lists, replaces the fresh system's order, events and counters with
 * the saved ones, and lays out the calendar.
 */
#include "events/EventState.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "model/Cells.h"

namespace gasbox {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Every check ends here: a restore either returns a whole system or throws EventStateError.
[[noreturn]] void Refuse(const std::string& why) { throw EventStateError(why); }

std::string SlotName(std::uint32_t i) { return "slot " + std::to_string(i); }

double Component(const coord3D& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }

// Every slot holds a particle number, each number once; positions near enough the box for a
// start to be made of them.
void CheckSlots(const GasParams& p, const EventState& st) {
  const std::uint32_t N = p.N;
  const auto sized = [N](std::size_t n, const char* what) {
    if (n != N) {
      Refuse("the event state holds " + std::to_string(n) + " " + what + " for " +
             std::to_string(N) + " particles");
    }
  };
  sized(st.id.size(), "slot numbers");
  sized(st.particles.size(), "particles");
  sized(st.pending.size(), "pending events");
  sized(st.cellNext.size(), "cell list links");
  sized(st.image.size(), "images");
  // seen marks each particle number once. With N = 3 and id {0, 2, 2}, slot 2 finds 2 already seen
  // and is refused.
  std::vector<bool> seen(N);
  for (std::uint32_t i = 0; i < N; ++i) {
    if (st.id[i] >= N || seen[st.id[i]]) {
      Refuse("the event state's slots are not an order of the particles (" + SlotName(i) +
             " holds " + std::to_string(st.id[i]) + ")");
    }
    seen[st.id[i]] = true;
  }
  const std::array<double, 3> L = BoxOf(p).L;
  for (std::uint32_t i = 0; i < N; ++i) {
    const EventParticle& q = st.particles[i];
    for (int a = 0; a < 3; ++a) {
      const double x = Component(q.x, a), v = Component(q.v, a);
      // The negated test also refuses NaN, since any comparison with NaN is false. Positions may
      // lie up to one box length outside on either side.
      if (!(x >= -L[a] && x <= 2 * L[a]) || !std::isfinite(v)) {
        Refuse("the event state's " + SlotName(i) + " has a position or velocity out of range");
      }
    }
  }
}

// The cell each slot says it is in holds its position, to within rounding.
void CheckCells(const EventSystem& s, const EventState& st) {
  const CellLayout& g = s.grid;
  if (st.cells[0] != g.n[0] || st.cells[1] != g.n[1] || st.cells[2] != g.n[2]) {
    Refuse("the event state's cells are a grid of " + std::to_string(st.cells[0]) + " x " +
           std::to_string(st.cells[1]) + " x " + std::to_string(st.cells[2]) +
           ", where this gas is cut into " + std::to_string(g.n[0]) + " x " +
           std::to_string(g.n[1]) + " x " + std::to_string(g.n[2]));
  }
  for (std::uint32_t i = 0; i < s.N; ++i) {
    const EventParticle& q = st.particles[i];
    if (q.cell >= g.Count()) Refuse("the event state's " + SlotName(i) + " is in no cell");
    std::uint32_t c[3];
    CellCoords(g, q.cell, c);
    for (int a = 0; a < 3; ++a) {
      // Allows a position rounded just past its cell's border. With L = 10 and w = 1, cell 2
      // accepts x in [2 - 1e-8, 3 + 1e-8].
      const double x = Component(q.x, a), slack = 1e-9 * g.L[a];
      if (!(x >= c[a] * g.w[a] - slack && x <= (c[a] + 1) * g.w[a] + slack)) {
        Refuse("the event state's " + SlotName(i) + " is not in the cell it names");
      }
    }
  }
}

// The pending events are ones a prediction at or before this instant makes.
void CheckPending(const EventSystem& s, const EventState& st) {
  const CellLayout& g = s.grid;
  for (std::uint32_t i = 0; i < s.N; ++i) {
    const EventPending& e = st.pending[i];
    const EventParticle& q = st.particles[i];
    const auto refuse = [i](const std::string& what) {
      Refuse("the event state's " + SlotName(i) + " has " + what);
    };
    // Written negated so that a NaN time is refused as well.
    if (!(e.time >= st.now) || !(e.crossTime >= st.now)) refuse("an event before the instant");
    // Wall partners run from kWallEvent to kWallEvent + 5; the axis is (partner - kWallEvent) / 2.
    // A wall on a periodic axis is refused.
    const bool wall = e.partner >= kWallEvent && e.partner < kWallEvent + 6;
    if (e.partner == kNoEvent) {
      if (e.time != kInf) refuse("an interaction time without a partner");
    } else if (e.partner == i || (e.partner >= s.N && !wall) ||
               (wall && s.periodic[(e.partner - kWallEvent) / 2])) {
      refuse("a partner that cannot be (" + std::to_string(e.partner) + ")");
    }
    if (e.crossAxis == kNoEvent) {
      if (e.crossTime != kInf) refuse("a cell crossing without a direction");
      continue;
    }
    // crossAxis 5, for instance, is axis 2 moving up. A direction with an infinite time cannot be.
    if (e.crossAxis >= 6 || e.crossTime == kInf) refuse("a cell crossing that cannot be");
    const int a = static_cast<int>(e.crossAxis / 2);
    const bool up = e.crossAxis & 1;
    std::uint32_t c[3];
    CellCoords(g, q.cell, c);
    const double v = Component(q.v, a);
    // Only a crossing out of the grid's last layer in its direction leaves the box. Along an axis
    // with walls, such a crossing is refused.
    const bool leaves = up ? c[a] + 1 == g.n[a] : c[a] == 0;
    if (!(up ? v > 0 : v < 0) || (leaves && !s.periodic[a])) {
      refuse("a cell crossing against its velocity or through a wall");
    }
  }
}

// Each cell's list links exactly the slots in that cell, once each, from its head on.
void LinkCells(EventSystem& s, const EventState& st) {
  const std::uint32_t N = s.N;
  std::vector<bool> linked(N);
  // First pass: each link must target a distinct slot in the same cell. linked marks the slots
  // some link reaches.
  for (std::uint32_t i = 0; i < N; ++i) {
    const std::uint32_t j = st.cellNext[i];
    if (j == kNoEvent) continue;
    if (j >= N || j == i || linked[j] || st.particles[j].cell != st.particles[i].cell) {
      Refuse("the event state's cell lists are torn at " + SlotName(i));
    }
    linked[j] = true;
  }
  // The fresh system's own lists are replaced wholesale. Every unlinked slot is a head, and a
  // second head in one cell is refused.
  std::fill(s.head.begin(), s.head.end(), kNoEvent);
  std::uint32_t reached = 0;
  for (std::uint32_t i = 0; i < N; ++i) {
    if (linked[i]) continue;
    const std::uint32_t cell = st.particles[i].cell;
    if (s.head[cell] != kNoEvent) Refuse("the event state's cell lists are torn at " + SlotName(i));
    s.head[cell] = i;
    std::uint32_t before = kNoEvent;
    for (std::uint32_t j = i; j != kNoEvent; before = j, j = st.cellNext[j]) {
      // prev is rebuilt from the walk, since the state stores only the forward links.
      s.prev[j] = before;
      s.next[j] = st.cellNext[j];
      ++reached;
    }
  }
  // Links that run in a ring are reached from no head.
  if (reached != N) Refuse("the event state's cell lists run in a ring");
}

}  // namespace

EventState SaveEventState(const EventSystem& s) {
  EventState st;
  std::copy(std::begin(s.grid.n), std::end(s.grid.n), st.cells);
  st.id.assign(s.id.begin(), s.id.end());
  st.particles.assign(s.p.begin(), s.p.end());
  st.pending.assign(s.e.begin(), s.e.end());
  // Only next is saved; LinkCells derives prev and head from it.
  st.cellNext.assign(s.next.begin(), s.next.end());
  st.image.assign(s.image.begin(), s.image.end());
  st.eventsAtSort = s.eventsAtSort;
  st.elapsed = s.elapsed;
  st.now = s.now;
  st.counts = s.counts;
  return st;
}

EventSystem RestoreEventSystem(const GasParams& p, const EventState& st,
                               const ParticleSizes* sizes) {
  // Must come first: the loop below indexes X and V by st.id, which this check bounds.
  CheckSlots(p, st);
  // The engine's own grid and storage for these particles; their events are then the state's.
  std::vector<coord3D> X(p.N), V(p.N);
  for (std::uint32_t i = 0; i < p.N; ++i) {
    X[st.id[i]] = st.particles[i].x;
    V[st.id[i]] = st.particles[i].v;
  }
  // No images are passed; the saved ones are assigned after the checks.
  EventSystem s = MakeEventSystem(p, X, V, nullptr, sizes);
  CheckCells(s, st);
  // Only a state whose clock origin and particle clocks are all 0 is a sampling instant.
  if (st.now != 0 || !std::all_of(st.particles.begin(), st.particles.end(),
                                  [](const EventParticle& q) { return q.t == 0; })) {
    Refuse("the event state is not that of a sampling instant (its clocks are not at 0)");
  }
  if (!(st.elapsed >= 0 && st.elapsed < kInf)) Refuse("the event state's run time is out of range");
  CheckPending(s, st);
  if (std::any_of(st.image.begin(), st.image.end(), [&s](const Image& k) {
        return (k[0] != 0 && !s.periodic[0]) || (k[1] != 0 && !s.periodic[1]) ||
               (k[2] != 0 && !s.periodic[2]);
      })) {
    Refuse("the event state has images across walls");
  }
  const EventCounts& n = st.counts;
  // Refuses an eventsAtSort above pairCollisions + cellCrossings, and any non-finite virial or
  // wall momentum.
  if (st.eventsAtSort > n.pairCollisions + n.cellCrossings || !std::isfinite(n.virial) ||
      !std::all_of(n.wallMomentum.begin(), n.wallMomentum.end(),
                   [](double w) { return std::isfinite(w); })) {
    Refuse("the event state's counts and sums are out of range");
  }
  LinkCells(s, st);
  s.p.assign(st.particles.begin(), st.particles.end());
  s.e.assign(st.pending.begin(), st.pending.end());
  s.id.assign(st.id.begin(), st.id.end());
  // radius and mass are by slot, so they are read by each slot's particle number to follow the
  // restored order.
  if (s.mixed) {
    for (std::uint32_t i = 0; i < p.N; ++i) {
      s.radius[i] = sizes->r[s.id[i]];
      s.mass[i] = MassOf(*sizes, s.id[i], p.m);
    }
  }
  s.image.assign(st.image.begin(), st.image.end());
  s.eventsAtSort = st.eventsAtSort;
  s.elapsed = st.elapsed;
  s.now = st.now;
  s.counts = st.counts;
  // Each slot waits by the earlier of its events, and the calendar is laid out as at every
  // sampling instant.
  for (std::uint32_t i = 0; i < p.N; ++i)
    s.calendar.key[i] = std::min(s.e[i].time, s.e[i].crossTime);
  // A slot with neither event has key infinity. The calendar is laid out once all keys are set.
  LayOutCalendar(s.calendar);
  return s;
}

}  // namespace gasbox
