#pragma once

#include <memory>

#include "engine/Engine.h"
#include "events/EventState.h"
#include "model/GasParams.h"
#include "model/GasState.h"

namespace gasbox {

inline constexpr EngineSupports kEventSupports{
    .walls = true, .periodic = true, .velocities = true, .virial = true, .wallCollisions = true};

// Exact hard-sphere dynamics from the state s (spheres apart; its images, where s has them, go
// on counting), sampled every p.dt, its sums going on from sums. The engine keeps its own copy
// of the gas.
std::unique_ptr<Engine> MakeEventDynamics(const GasParams& p, const GasState& s,
                                          const EngineCounts& sums);

// What an event engine needs, beyond the gas and the run's sums, to go on bit for bit: the event
// system's own state, the sums it counts from and those a stop left out.
struct ExactEvents {
  EventState state;
  EngineCounts before;
  EventCounts uncounted;
};

// The exact state of engine where it runs event dynamics; none for the other engines, which
// go on to the bit from the gas and the sums alone. Kept by the checkpoint in a layout of its
// own, as a file format holds it.
std::optional<ExactEvents> SaveExactEvents(const Engine& engine);

// Puts the event engine in the state saved; throws EventStateError where it does not fit (or
// engine runs no event dynamics).
void RestoreExactEvents(Engine& engine, const ExactEvents& exact);

}  // namespace gasbox
