#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "events/EventEngine.h"
#include "model/GasParams.h"
#include "model/Vectors.h"

namespace gasbox {

// What an event system holds at a sampling instant, beyond its parameters, for a run to go on
// from it bit for bit. Rebuilding the calendar from the positions alone would not do: a pending
// event was predicted from where its particle was then, and a new prediction from here rounds
// otherwise; the slots' order decides the order of the kinetic energy's sum and, with the order
// of each cell's list, the next renumbering.
struct EventState {
  std::uint32_t cells[3]{};              // the cell grid the particles' cells number
  std::vector<std::uint32_t> id;         // particle number of each slot
  std::vector<EventParticle> particles;  // by slot
  std::vector<EventPending> pending;     // by slot; partners are slots
  std::vector<std::uint32_t> cellNext;   // by slot: the next slot in its cell's list, or kNoEvent
  std::vector<Image> image;              // by particle number
  std::uint64_t eventsAtSort = 0;
  double elapsed = 0;
  double now = 0;
  EventCounts counts;
};

// What an event run needs, beyond the gas and the run's sums, to go on bit for bit: the event
// system's state, the run's sums it counts from and what a stop left out of them (cell
// crossings and stale events are in neither).
struct ExactEvents {
  EventState state;
  EventCounts before;
  EventCounts uncounted;
};

// A state RestoreEventSystem refuses; what() says what is wrong with it, in one line.
struct EventStateError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The state of s, which must be at a sampling instant (right after MakeEventSystem or Advance).
EventState SaveEventState(const EventSystem& s);

// The system of the gas p in state, which goes on as the one state was saved from would. Throws
// EventStateError for a state no system of p holds at a sampling instant (of another size or
// grid, not at an instant, with cells, lists, partners or events that do not fit). Whether the
// positions are a state of p (inside the box, spheres apart) is the caller's to check, as for
// a start.
// sizes: each particle's, for a gas of several sizes (as MakeEventSystem takes them).
EventSystem RestoreEventSystem(const GasParams& p, const EventState& state,
                               const ParticleSizes* sizes = nullptr);

}  // namespace gasbox
