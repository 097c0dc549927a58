#pragma once

#include <cstdint>
#include <memory>

#include "engine/Engine.h"
#include "model/GasParams.h"
#include "model/GasState.h"
#include "model/StartSpec.h"

namespace gasbox {

struct Cluster;

// The time-stepped engine shared among the ranks of c by bricks, led from rank 0, which then
// holds no gas between the instants it gathers: MPI stays behind the engine.

// From the gas s, which rank 0 hands out and then frees; its sums go on from sums, and points
// keep the start's energy, EkStart.
std::unique_ptr<Engine> ShareSteppedEngine(const Cluster& c, const GasParams& p, unsigned threads,
                                           GasState& s, const EngineCounts& sums, double EkStart);

// From the Philox start the ranks draw where each part is held (DrawPhiloxBricks): s gets only
// the drift removed and the kinetic energy, s.P and s.Ek.
std::unique_ptr<Engine> DrawSteppedEngine(const Cluster& c, const GasParams& p, unsigned threads,
                                          const StartSpec& spec, std::uint32_t seed, GasState& s);

}  // namespace gasbox
