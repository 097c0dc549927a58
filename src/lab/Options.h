#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/GasParams.h"
#include "model/StartingStates.h"
#include "stepped/Step.h"

namespace gasbox {

// Time-stepped (the classic model) or exact event-driven hard spheres.
enum class Dynamics { Step, Event };

// The source of the start: the classic generator, or Philox (counter-based, drawn in parallel).
enum class RngKind { Classic, Philox };

struct RunOptions {
  GasParams params;
  Dynamics dynamics = Dynamics::Step;
  StartSpec start;
  std::uint32_t seed = 1;  // the classic generator's start-up state, or Philox's key
  RngKind rng = RngKind::Classic;
  PairSearch pairs = PairSearch::Grid;
  unsigned threads = 1;
  bool quiet = false;
  bool classicOutput = false;
  std::optional<std::string> thermo;
  std::optional<std::string> dump;
  std::uint64_t dumpEvery = 1;
  std::optional<std::string> json;
  std::optional<std::string> plot;
  std::optional<std::string> config;  // the file the options were read from
  std::optional<std::string> checkpoint;
  std::uint64_t checkpointEvery = 0;  // steps between checkpoints; 0: only at the end
  std::optional<std::string> restart;
  std::set<std::string> given;  // the options set by the command line or the config, no dashes
};

// What parsing decided when it did not produce options: help text (status 0) or an error.
struct EarlyExit {
  int status;
  std::string message;  // help on stdout for status 0; one line for stderr otherwise
};

// Bytes the run needs for each particle: four arrays, the contact search and the plot's speeds;
// with event dynamics the event system and the arrays it is read into.
inline constexpr std::uint64_t kStepBytesPerParticle = 4 * sizeof(coord3D) + 24;
inline constexpr std::uint64_t kEventBytesPerParticle = 200;

inline constexpr unsigned kMaxThreads = 1024;

// The cores this process may use, or OMP_NUM_THREADS where it is set.
unsigned DefaultThreads();

// The largest config file read.
inline constexpr std::uint64_t kMaxConfigBytes = 1 << 20;

// Bytes the contact list of one step is expected to need, with room for its growth: the
// overlapping pairs of a uniform gas, which grow as N^2 r^3.
double ExpectedContactBytes(const GasParams& p);

// The most particles that fit in memoryBytes.
std::uint32_t MaxParticles(std::uint64_t memoryBytes);

// Memory the system can give this run now, within the process's address-space limit.
std::uint64_t AvailableMemory();

// The kind of value an option takes, where it is given by name (a config line, a keyword
// argument, a checkpoint) rather than on the command line.
enum class ValueKind { Integer, Number, Tracer, Word, Name, Flag, Extents };

// Every option that can be given by name (no dashes), with the kind of value it takes.
const std::map<std::string, ValueKind>& NamedOptions();

// Whether a Simulation (the Python module) takes the option: it writes no files, prints nothing
// and is run step by step.
bool SimulationOption(const std::string& name);

// Option values by name (no dashes), each value one element: for a flag, one element sets it.
using NamedValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

// What the options come from beside the command line, which wins over them all.
struct ParseInputs {
  NamedValues named;        // given as the command line's are (keyword arguments, --restart)
  NamedValues fallback;     // applies where nothing else gives the option (a checkpoint's physics)
  bool simulation = false;  // for a Simulation: only its options, in named values and config
};

// Parses and validates the command line; memoryBytes bounds the particle count.
std::variant<RunOptions, EarlyExit> ParseOptions(const std::vector<std::string>& args,
                                                 std::uint64_t memoryBytes,
                                                 const ParseInputs& inputs = {});

}  // namespace gasbox
