#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lab/io/FrameReader.h"
#include "model/GasParams.h"
#include "model/StartingStates.h"
#include "stepped/Step.h"

namespace gasbox {

// Time-stepped (the classic model) or exact event-driven hard spheres.
enum class Dynamics { Step, Event };

// The source of the start: the classic generator, or Philox (counter-based, drawn in parallel).
enum class RngKind { Classic, Philox };

// --init FILE: the file, its frame, and what was read of it (nothing on a restart, which starts
// from the checkpoint).
struct InitFile {
  std::string path;
  std::int64_t frame = -1;  // as asked: negative counts from the end
  std::shared_ptr<const Configuration> read;
  // Replicas of one file draw velocities of their own at this temperature (the file's, or
  // --temperature): the file's would make every replica the same gas.
  std::optional<double> drawnAt;
  // A restart, which reads no file: whether the run it continues took the file's velocities.
  bool velocitiesKept = false;
};

// Where a run came from: not an option (as ranks are not), and no part of its results.
struct Provenance {
  std::vector<std::string> commandLine;  // argv as given; from Python, "python" and the call
  std::string started;                   // UTC, ISO 8601
  std::string host;
  // A restart: the checkpoint as named, the sample it continued from, and the provenance it
  // keeps (JSON text; empty in checkpoints written before it was kept).
  std::optional<std::string> checkpoint;
  std::int64_t checkpointStep = 0;
  std::string before;
};

// A run's options; the defaults are the classic run.
struct RunOptions {
  GasParams params;
  Dynamics dynamics = Dynamics::Step;
  StartSpec start;
  std::optional<InitFile> initFile;  // instead of start.init
  std::uint32_t seed = 1;            // the classic generator's start-up state, or Philox's key
  RngKind rng = RngKind::Classic;
  PairSearch pairs = PairSearch::Grid;
  unsigned threads = 1;
  int ranks = 1;        // MPI ranks sharing the run; not an option: mpirun sets it
  bool mpirun = false;  // the run was started by mpirun, with any number of ranks
  bool quiet = false;
  double progressEvery = 60;  // seconds between progress lines when standard error is no terminal
  bool classicOutput = false;
  std::optional<std::string> thermo;
  std::uint64_t thermoEvery = 1;  // samples between thermo rows
  std::optional<std::string> dump;
  std::uint64_t dumpEvery = 1;
  std::string author = "anonymous";  // named in the H5MD files
  std::optional<std::string> json;
  std::optional<std::string> plot;
  std::optional<std::string> config;  // the file the options were read from
  std::optional<std::string> checkpoint;
  std::uint64_t checkpointEvery = 0;  // steps between checkpoints; 0: only at the end
  // Samples from the run's start that no average includes; with a restart, the checkpoint's.
  std::int64_t equilibrate = 0;
  std::optional<std::string> rdf;  // g(r) as CSV
  std::uint32_t rdfBins = 125;
  double rdfMax = 0;  // set from the spheres' size and the box where not given
  std::uint64_t rdfEvery = 50;
  std::optional<std::string> msd;  // the mean squared displacement as CSV
  double msdMax = 0;               // time; set from the run's length where not given
  std::uint32_t msdOrigins = 8;
  bool bondOrder = false;  // the share of crystal-like spheres
  std::uint64_t bondOrderEvery = 50;
  bool pressureTensor = false;  // the pressure tensor of each sampling interval
  bool transport = false;       // viscosities and thermal conductivity
  double transportWindow = 0;   // time of a stretch; 0: from the mean free time at the start
  std::optional<std::string> restart;
  // --replicas: the packing fraction of each rank's gas, in rank order; empty for the same gas
  // on every rank, each of its own seed.
  std::vector<double> replicaFractions;
  std::optional<double> packingFraction;  // as given, where it set the radius
  std::set<std::string> given;  // the options set by the command line or the config, no dashes
  // A restart of a gas of a file's spheres: their sizes, from the checkpoint (nothing to draw).
  std::shared_ptr<const ParticleSizes> keptSizes;
  Provenance provenance;
};

// The words that name each choice, wherever it is read or written: options, config files,
// checkpoints, summaries and JSON.
template <class E>
struct ChoiceWords;
template <>
struct ChoiceWords<Dynamics> {
  static constexpr std::array<std::pair<std::string_view, Dynamics>, 2> list{
      {{"step", Dynamics::Step}, {"event", Dynamics::Event}}};
};
template <>
struct ChoiceWords<Boundary> {
  static constexpr std::array<std::pair<std::string_view, Boundary>, 2> list{
      {{"walls", Boundary::Walls}, {"periodic", Boundary::Periodic}}};
};
template <>
struct ChoiceWords<InitKind> {
  static constexpr std::array<std::pair<std::string_view, InitKind>, 4> list{
      {{"classic", InitKind::Classic},
       {"random", InitKind::Random},
       {"lattice", InitKind::Lattice},
       {"grow", InitKind::Grow}}};
};
template <>
struct ChoiceWords<VelocityKind> {
  static constexpr std::array<std::pair<std::string_view, VelocityKind>, 2> list{
      {{"uniform", VelocityKind::Uniform}, {"maxwell", VelocityKind::Maxwell}}};
};
template <>
struct ChoiceWords<SizeDistribution> {
  static constexpr std::array<std::pair<std::string_view, SizeDistribution>, 2> list{
      {{"gaussian", SizeDistribution::Gaussian}, {"uniform", SizeDistribution::Uniform}}};
};
template <>
struct ChoiceWords<RngKind> {
  static constexpr std::array<std::pair<std::string_view, RngKind>, 2> list{
      {{"classic", RngKind::Classic}, {"philox", RngKind::Philox}}};
};
template <>
struct ChoiceWords<PairSearch> {
  static constexpr std::array<std::pair<std::string_view, PairSearch>, 2> list{
      {{"grid", PairSearch::Grid}, {"all", PairSearch::All}}};
};

template <class E>
std::string WordOf(E value) {
  for (const auto& [word, e] : ChoiceWords<E>::list) {
    if (e == value) return std::string(word);
  }
  return "";
}

template <class E>
std::optional<E> ChoiceOf(std::string_view word) {
  for (const auto& [w, e] : ChoiceWords<E>::list) {
    if (w == word) return e;
  }
  return std::nullopt;
}

// The boundary of every axis as one word where they are the same, else each axis's, x, y, z,
// separated by commas: "walls", "periodic", "periodic,periodic,walls".
inline std::string WordOf(const Boundaries& b) {
  if (b[0] == b[1] && b[1] == b[2]) return WordOf(b[0]);
  return WordOf(b[0]) + "," + WordOf(b[1]) + "," + WordOf(b[2]);
}

// Whether the start takes the velocities of --init FILE as they are (or scaled to
// --temperature) rather than drawing them.
inline bool FileVelocities(const RunOptions& o) {
  if (!o.initFile) return false;
  if (!o.initFile->read) return o.initFile->velocitiesKept;
  return !o.initFile->read->V.empty() && !o.initFile->drawnAt;
}

// The velocities of the start as the reports name them: the word drawn, or "file".
inline std::string VelocitiesNamed(const RunOptions& o) {
  return FileVelocities(o) ? "file" : WordOf(o.start.velocities);
}

// The boundaries one word or three separated by commas spell, if they spell any.
inline std::optional<Boundaries> BoundariesOf(std::string_view text) {
  std::vector<Boundary> axes;
  for (std::size_t at = 0;;) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const auto b = ChoiceOf<Boundary>(text.substr(at, comma - at));
    if (!b) return std::nullopt;
    axes.push_back(*b);
    if (comma == text.size()) break;
    at = comma + 1;
  }
  if (axes.size() == 1) return Boundaries{axes[0], axes[0], axes[0]};
  if (axes.size() == 3) return Boundaries{axes[0], axes[1], axes[2]};
  return std::nullopt;
}

// The MSD's longest lag where none is given: a sixteenth of the run after equilibration.
inline double DefaultMsdMax(const RunOptions& o) {
  const std::int64_t production = std::max<std::int64_t>(1, o.params.steps - o.equilibrate);
  return static_cast<double>(std::max<std::int64_t>(1, production / 16)) * o.params.dt;
}

// --replicas as it would be given: 'seeds', or the packing fractions separated by commas.
std::string ReplicasSpelled(const RunOptions& o);

// Each particle's size: the start file's spheres where they come from it (or, on a restart, the
// checkpoint's), else drawn from the mixture and the seed. Empty for a gas of one size.
ParticleSizes SizesOfGas(const RunOptions& o);

// What parsing decided when it did not produce options: help text (status 0) or an error.
struct EarlyExit {
  int status;
  std::string message;  // help on stdout for status 0; one line for stderr otherwise
};

// --- The option table ---

// The kind of value an option takes.
// WordOrName: one of the words, or else a file's name.
// WordPerAxis: one of the words for every axis, or one for each of x, y, z separated by commas.
// Numbers: one number, or several separated by commas (one a species).
enum class ValueKind {
  Integer,
  Number,
  Numbers,
  Tracer,
  Word,
  WordOrName,
  Name,
  Flag,
  Extents,
  WordPerAxis
};

// A whole number as given, of either sign and any size a 64-bit magnitude holds.
struct Whole {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

// An option's value, typed by its kind: a flag's bool; an integer; a number; a word, a name or
// the tracer's "none" as text; the box's extents, or several numbers.
using OptionValue = std::variant<bool, Whole, double, std::string, std::vector<double>>;

// A value as it was given: typed, and spelled as the user wrote it, for messages.
struct GivenValue {
  std::optional<OptionValue> value;  // none where what was given is not of the option's kind
  std::vector<std::string> spelled;  // one item, or the box's extents
};

// Where an option may be given beside the command line, and what a checkpoint keeps of it.
enum OptionUse : unsigned {
  kCommandLineOnly = 0,
  kInConfig = 1,      // a config file may hold it
  kInSimulation = 2,  // a Simulation (the Python module) takes it as a keyword
  kPhysics = 4,       // it decides the gas: a restart takes it from the checkpoint
  kOutput = 8,        // it names a file the run writes, which a Simulation never does
  // The checkpoint keeps it only where the run has it: a gas of one size keeps what it kept.
  kStoredWhenSet = 16,
};

struct OptionContext;

// One option, all of it: its name (no dashes), its value, its help, where it may be given, how
// its value is checked and put in place, and how a checkpoint keeps it.
struct OptionSpec {
  std::string_view name;
  ValueKind kind;
  std::vector<std::string_view> words;  // the accepted words of a Word option
  std::string help;   // "{max}": the most this machine holds, known when the help is shown
  std::string shown;  // the default as the help shows it; empty where none is shown
  unsigned use;
  // Puts the given value (or, where given is null, the default) into the options; throws a
  // refusal naming the option and what it accepts.
  void (*apply)(RunOptions& o, const GivenValue* given, const OptionContext& context);
  // The value as the checkpoint keeps it (null where the run has none); only where kept.
  nlohmann::json (*stored)(const RunOptions& o) = nullptr;
};

// Every option, each once, in the order the help lists them and their values are checked.
const std::vector<OptionSpec>& OptionTable();
const OptionSpec* FindOption(std::string_view name);

// Reads text (one item, or the box's extents) as the option's kind; none where it is not.
std::optional<OptionValue> ReadValue(const OptionSpec& option,
                                     const std::vector<std::string>& items);

// A value as the checkpoint stores it, given as the option takes it.
GivenValue GivenFromJson(const OptionSpec& option, const nlohmann::json& stored);

// The physics options of a run as the checkpoint keeps them, one member per option, and steps.
nlohmann::json StoredOptions(const RunOptions& o);

// A given value in the form the checkpoint stores it, for comparing with a stored one; null
// where it has no value.
nlohmann::json StoredForm(const OptionSpec& option, const GivenValue& given);

// Values by option name (no dashes).
using NamedValues = std::vector<std::pair<std::string, GivenValue>>;

// What the options come from beside the command line, which wins over them all.
struct ParseInputs {
  NamedValues named;        // given as the command line's are (keyword arguments, --restart)
  NamedValues fallback;     // applies where nothing else gives the option (a checkpoint's physics)
  bool simulation = false;  // for a Simulation: only its options, in named values and config
  // The physics of the checkpoint a run continues, as StoredOptions gives it (null for a fresh
  // run): an option given must equal it.
  nlohmann::json fixed;
  NamedValues commandLine;  // as ReadCommandLine gives them: they win over all others
};

// The options from every source in inputs, validated; memoryBytes bounds the particle count.
std::variant<RunOptions, EarlyExit> ResolveOptions(std::uint64_t memoryBytes,
                                                   const ParseInputs& inputs);

// The values the command line gives, or its help (status 0) or its error. The one part of the
// options built on CLI11: the program has it, the Python module does not.
std::variant<NamedValues, EarlyExit> ReadCommandLine(const std::vector<std::string>& args,
                                                     std::uint64_t memoryBytes);

// ReadCommandLine, then ResolveOptions with its values.
std::variant<RunOptions, EarlyExit> ParseOptions(const std::vector<std::string>& args,
                                                 std::uint64_t memoryBytes,
                                                 ParseInputs inputs = {});

// --- What this machine allows ---

// Bytes the run needs for each particle: four arrays, the contact search and the plot's speeds;
// with event dynamics the event system and the arrays it is read into.
inline constexpr std::uint64_t kStepBytesPerParticle = 4 * sizeof(coord3D) + 24;
inline constexpr std::uint64_t kEventBytesPerParticle = 212;

inline constexpr unsigned kMaxThreads = 1024;

// The cores this process may use, or OMP_NUM_THREADS where it is set.
unsigned DefaultThreads();

// Bytes the contact list of one step is expected to need, with room for its growth: the
// overlapping pairs of a uniform gas, which grow as N^2 r^3.
double ExpectedContactBytes(const GasParams& p);

// The most particles that fit in memoryBytes.
std::uint32_t MaxParticles(std::uint64_t memoryBytes);

// Memory the system can give this run now, within the process's address-space limit.
std::uint64_t AvailableMemory();

}  // namespace gasbox
