#pragma once

#include <memory>

#include "engine/Engine.h"
#include "lab/options/Options.h"

namespace gasbox {

struct Cluster;

// Where an engine starts from.
struct EngineStart {
  GasState& s;                     // the start; an engine that keeps the gas may free it
  EngineCounts sums;               // the run's sums so far (a checkpoint's), continued
  double EkStart = 0;              // the run's starting kinetic energy
  const Cluster* ranks = nullptr;  // the ranks of an MPI run, where they share the gas
};

// The engines, one entry each, chosen by --dynamics: what each supports, and how it is made
// in one process and, where it can be, shared among the ranks of an MPI run.
struct EngineEntry {
  Dynamics dynamics;
  EngineSupports supports;
  std::unique_ptr<Engine> (*make)(const RunOptions& o, const EngineStart& start);
  // None: under mpirun each rank runs a gas of its own instead (--replicas).
  std::unique_ptr<Engine> (*share)(const RunOptions& o, const EngineStart& start);
  // Shared, with a start the ranks draw where each part of it is held; none: a start is drawn
  // whole on rank 0 and handed out.
  std::unique_ptr<Engine> (*draw)(const RunOptions& o, const Cluster& ranks, GasState& s);
};

const EngineEntry& EngineOf(const RunOptions& o);

inline EngineSupports SupportsOf(const RunOptions& o) { return EngineOf(o).supports; }

// Whether the engine of o can share one gas among MPI ranks.
inline bool SharedAmongRanks(const RunOptions& o) { return EngineOf(o).share != nullptr; }

// The engine the options ask for: shared among start.ranks where they are more than one.
std::unique_ptr<Engine> MakeEngine(const RunOptions& o, const EngineStart& start);

// Whether the ranks draw the start where each part of it is held, so that no rank ever holds
// the whole gas: a Philox start of uniform centres or a lattice, each particle's draws a
// function of its number alone, for an engine that can draw it.
bool DrawnWhereHeld(const RunOptions& o, const Cluster& ranks);

// That engine with the start it draws: s gets only the drift removed and the kinetic energy.
std::unique_ptr<Engine> MakeDrawnEngine(const RunOptions& o, const Cluster& ranks, GasState& s);

}  // namespace gasbox
