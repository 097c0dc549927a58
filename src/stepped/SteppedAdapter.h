#pragma once

#include <memory>

#include "engine/Engine.h"
#include "model/GasParams.h"
#include "stepped/Step.h"

namespace gasbox {

inline constexpr EngineSupports kSteppedSupports{
    .walls = true, .periodic = false, .velocities = true, .virial = false, .wallCollisions = false};

// The time-stepped engine on threads threads, stepping the session's GasState in place, its sums
// going on from sums. Points keep the start's energy, EkStart, to the bit: only walls turn them.
std::unique_ptr<Engine> MakeSteppedEngine(const GasParams& p, PairSearch search, unsigned threads,
                                          const EngineCounts& sums, double EkStart);

}  // namespace gasbox
