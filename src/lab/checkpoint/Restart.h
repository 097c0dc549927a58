#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lab/checkpoint/Checkpoint.h"
#include "lab/h5md/Trajectory.h"
#include "lab/options/Options.h"
#include "lab/run/Session.h"

namespace gasbox {

// Where an output of the first piece was written and what it held at the checkpoint's step, so
// that a restarted run's file can begin with the same bytes.
struct OutputPrefix {
  std::string path;  // absolute
  std::int64_t bytes = 0;
  std::uint64_t hash = 0;  // FNV-1a of those bytes
};

// The session at its current instant, with the prefixes of its thermo and dump files (of an
// H5MD dump, its frames).
Checkpoint MakeCheckpoint(Session& session, const std::optional<OutputPrefix>& thermo,
                          const std::optional<OutputPrefix>& dump,
                          const std::optional<H5mdMark>& h5dump = std::nullopt);

// The checkpoint the command line asks to continue (--restart is no config option: it names
// what one run starts from).
std::optional<std::string> RestartNamed(const std::vector<std::string>& args);

// The options of a run that continues the checkpoint: the command line's (inputs.commandLine), with
// the physics options it leaves out taken from the checkpoint (those it gives must equal the
// checkpoint's; status 2 naming the first that does not) and --steps counting the steps added, or
// by default the steps the checkpointed run still had to go.
std::variant<RunOptions, EarlyExit> RestartOptions(const Checkpoint& c, std::uint64_t memoryBytes,
                                                   ParseInputs inputs = {});

// The session that continues the checkpoint with options from RestartOptions, shared among
// ranks as StartSession shares it; throws CheckpointError when the checkpoint does not hold a
// whole run of these options.
Session ResumeSession(const RunOptions& o, const Checkpoint& c, const Cluster* ranks = nullptr);

// Where a restart of c cannot go on to the bit as the run in one piece would (event dynamics
// from a checkpoint written before the engine's own state was kept), the line that says so.
std::optional<std::string> StatisticalRestartNote(const RunOptions& o, const Checkpoint& c);

// The output prefix the checkpoint records for "thermo" or "dump", if any.
std::optional<OutputPrefix> RecordedPrefix(const Checkpoint& c, const std::string& output);
// The H5MD dump the checkpoint records, if any.
std::optional<H5mdMark> RecordedH5md(const Checkpoint& c);

}  // namespace gasbox
