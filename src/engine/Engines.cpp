/*
 * A fixed table maps each --dynamics choice to the functions that build its engine: one that makes
 * it in a single process, and, where the engine has them, one that shares one gas among MPI ranks
 * and one that draws the start where each part of it is held. EngineOf finds the entry, and
 * MakeEngine, DrawnWhereHeld and MakeDrawnEngine choose among its functions. The event entry has
 * neither a share nor a draw function.
 */
#include "engine/Engines.h"

#include <stdexcept>

#include "cluster/BrickAdapter.h"
#include "cluster/Cluster.h"
#include "events/EventAdapter.h"
#include "stepped/SteppedAdapter.h"

namespace gasbox {

namespace {

// Adding an engine: its folder with its adapter, and one entry here (and its --dynamics word).
constexpr EngineEntry kEngines[] = {
    {Dynamics::Step, kSteppedSupports,
     [](const RunOptions& o, const EngineStart& start) {
       return MakeSteppedEngine(o.params, o.pairs, o.threads, start.sums, start.EkStart);
     },
     [](const RunOptions& o, const EngineStart& start) {
       return ShareSteppedEngine(*start.ranks, o.params, o.threads, start.s, start.sums,
                                 start.EkStart);
     },
     [](const RunOptions& o, const Cluster& ranks, GasState& s) {
       return DrawSteppedEngine(ranks, o.params, o.threads, o.start, o.seed, s);
     }},
    {Dynamics::Event, kEventSupports,
     [](const RunOptions& o, const EngineStart& start) {
       return MakeEventDynamics(o.params, start.s, start.sums);
     },
     nullptr, nullptr},
};

}  // namespace

const EngineEntry& EngineOf(const RunOptions& o) {
  for (const EngineEntry& entry : kEngines) {
    if (entry.dynamics == o.dynamics) return entry;
  }
  // Reached only when no entry in the table matches the chosen dynamics.
  throw std::logic_error("no engine for --dynamics " + WordOf(o.dynamics));
}

std::unique_ptr<Engine> MakeEngine(const RunOptions& o, const EngineStart& start) {
  const EngineEntry& entry = EngineOf(o);
  // The share function is used only when there are ranks, they share the gas, and the entry has
  // one. Otherwise make is used, so the event engine is always made whole in one process.
  const bool shared = start.ranks && start.ranks->Shared() && entry.share;
  return (shared ? entry.share : entry.make)(o, start);
}

bool DrawnWhereHeld(const RunOptions& o, const Cluster& ranks) {
  // A random start is drawn where held only for point particles (r not above zero).
  return ranks.Shared() && EngineOf(o).draw && o.rng == RngKind::Philox && !o.initFile &&
         (o.start.init == InitKind::Classic || o.start.init == InitKind::Lattice ||
          (o.start.init == InitKind::Random && !(o.params.r > 0)));
}

std::unique_ptr<Engine> MakeDrawnEngine(const RunOptions& o, const Cluster& ranks, GasState& s) {
  // Callers check DrawnWhereHeld first: the event entry's draw function is null.
  return EngineOf(o).draw(o, ranks, s);
}

}  // namespace gasbox
