#pragma once

#include <memory>

#include "engine/Engine.h"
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

}  // namespace gasbox
