#include "lab/checkpoint/Restart.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "events/EventState.h"
#include "lab/io/SafeFiles.h"
#include "lab/io/TextOutputs.h"
#include "lab/report/Provenance.h"
#include "lab/run/Observables.h"
#include "model/GivenCentres.h"
#include "model/Measures.h"
#include "model/StartingStates.h"

namespace gasbox {

namespace {

using nlohmann::json;

[[noreturn]] void Refuse(const std::string& file, const std::string& what) {
  throw CheckpointError("--restart " + Quote(file) + ": " + what);
}

// The run's sums of the event engine's counts are what it held before the engine's start plus
// what the engine counts, less what it counted in an interval a stop cut short: both parts,
// for a continuation that adds them as the run did.
constexpr const char* kEventSumsBefore = "event_sums_before";
constexpr const char* kEventSumsUncounted = "event_sums_uncounted";
// Present where the start took the velocities of --init FILE, which a restart reads no more.
constexpr const char* kFileVelocities = "velocities_from_file";

void PutEventSums(Checkpoint& c, const char* name, const EventCounts& n) {
  std::vector<double>& sums = c.reals[name];
  sums.assign(n.wallMomentum.begin(), n.wallMomentum.end());
  sums.push_back(n.virial);
  c.integers[name] = {static_cast<std::int64_t>(n.pairCollisions),
                      static_cast<std::int64_t>(n.wallCollisions)};
}

const std::vector<double>& Reals(const Checkpoint& c, const std::string& file,
                                 const std::string& name, std::size_t size) {
  const auto it = c.reals.find(name);
  if (it == c.reals.end() || (size && it->second.size() != size)) {
    Refuse(file, "the checkpoint lacks the run's " + name);
  }
  return it->second;
}

const std::vector<std::int64_t>& Integers(const Checkpoint& c, const std::string& file,
                                          const std::string& name, std::size_t size) {
  const auto it = c.integers.find(name);
  if (it == c.integers.end() || (size && it->second.size() != size)) {
    Refuse(file, "the checkpoint lacks the run's " + name);
  }
  return it->second;
}

}  // namespace

Checkpoint MakeCheckpoint(Session& session, const std::optional<OutputPrefix>& thermo,
                          const std::optional<OutputPrefix>& dump,
                          const std::optional<H5mdMark>& h5dump) {
  ReadSessionState(session);
  const RunResult& r = session.r;
  Checkpoint c;
  c.params = session.o.params;
  c.sizes = session.s.sizes;
  c.author = session.o.author;
  // A file name need not be UTF-8: its stray bytes are kept as U+FFFD.
  c.provenance = ProvenanceJson(session.o).dump(-1, ' ', false, json::error_handler_t::replace);
  json options = StoredOptions(session.o);
  c.step = r.stepsDone;
  c.time = static_cast<double>(r.stepsDone) * c.params.dt;
  if (session.engine->LendsState()) {  // gathered for this checkpoint alone: kept nowhere else
    c.X = std::move(session.s.X);
    c.V = std::move(session.s.V);
  } else {
    c.X = session.s.X;
    c.V = session.s.V;
  }
  c.reals["momentum"] = {r.momentum};
  c.reals["wall_momentum"] = {r.wallMomentum.begin(), r.wallMomentum.end()};
  c.reals["kinetic_energy"] = {r.EkStart, r.EkEnd};
  c.reals["temperature_sum"] = {r.temperatureSum};
  c.reals["virial"] = {r.virial};
  c.reals["seconds"] = {r.seconds};
  for (const auto& observable : r.observables.each) {
    if (observable) observable->Save(c.reals, c.integers);
  }
  if (AnyPeriodic(c.params.boundary)) {
    // A time-stepped run that no particle has yet left keeps none: each has crossed nothing.
    const std::span<const Image> images = SessionImages(session);
    std::vector<std::int64_t>& image = c.integers["image"];
    for (std::uint32_t i = 0; i < c.params.N; ++i) {
      const Image k = images.size() == c.params.N ? images[i] : Image{};
      image.insert(image.end(), k.begin(), k.end());
    }
  }
  session.engine->SaveState(c.reals, c.integers);
  if (auto exact = session.engine->SaveEvents()) {
    c.events = std::move(exact->state);
    PutEventSums(c, kEventSumsBefore, exact->before);
    PutEventSums(c, kEventSumsUncounted, exact->uncounted);
  }
  c.integers["collisions"] = {static_cast<std::int64_t>(r.collisions),
                              static_cast<std::int64_t>(r.wallCollisions)};
  if (FileVelocities(session.o)) c.integers[kFileVelocities] = {1};
  std::vector<double>& pressure = c.reals["running_pressure"];
  std::vector<std::int64_t>& at = c.integers["running_pressure_step"];
  for (const auto& [step, value] : r.runningPressure) {
    at.push_back(step);
    pressure.push_back(value);
  }
  for (const auto& [name, prefix] : {std::pair{"thermo", &thermo}, std::pair{"dump", &dump}}) {
    if (!*prefix) continue;
    options[std::string(name) + "_file"] = (*prefix)->path;
    c.integers[name] = {(*prefix)->bytes, static_cast<std::int64_t>((*prefix)->hash)};
  }
  if (h5dump) {
    options["dump_file"] = h5dump->path;
    c.integers["dump_h5md"] = {h5dump->frames, static_cast<std::int64_t>(h5dump->steps),
                               static_cast<std::int64_t>(h5dump->last)};
  }
  // A file name need not be UTF-8: its stray bytes are kept as U+FFFD.
  c.options = options.dump(-1, ' ', false, json::error_handler_t::replace);
  return c;
}

std::optional<OutputPrefix> RecordedPrefix(const Checkpoint& c, const std::string& output) {
  const auto it = c.integers.find(output);
  if (it == c.integers.end() || it->second.size() != 2 || it->second[0] < 0) return std::nullopt;
  const json options = json::parse(c.options, nullptr, false);
  if (!options.is_object() || !options.contains(output + "_file") ||
      !options[output + "_file"].is_string()) {
    return std::nullopt;
  }
  return OutputPrefix{options[output + "_file"].get<std::string>(), it->second[0],
                      static_cast<std::uint64_t>(it->second[1])};
}

std::optional<H5mdMark> RecordedH5md(const Checkpoint& c) {
  const auto it = c.integers.find("dump_h5md");
  if (it == c.integers.end() || it->second.size() != 3 || it->second[0] < 0) return std::nullopt;
  const json options = json::parse(c.options, nullptr, false);
  if (!options.is_object() || !options.contains("dump_file") || !options["dump_file"].is_string()) {
    return std::nullopt;
  }
  return H5mdMark{options["dump_file"].get<std::string>(), it->second[0],
                  static_cast<std::uint64_t>(it->second[1]),
                  static_cast<std::uint64_t>(it->second[2])};
}

std::optional<std::string> RestartNamed(const std::vector<std::string>& args) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::optional<std::string> file;
    if (args[k] == "--restart" && k + 1 < args.size()) file = args[k + 1];
    if (args[k].starts_with("--restart=")) file = args[k].substr(10);
    // Left to the parser, which names what is wrong with it.
    if (file && !file->starts_with("--")) return file;
  }
  return std::nullopt;
}

std::variant<RunOptions, EarlyExit> RestartOptions(const Checkpoint& c, std::uint64_t memoryBytes,
                                                   ParseInputs inputs) {
  const json saved = json::parse(c.options, nullptr, false);
  if (!saved.is_object()) return EarlyExit{2, "--restart: the checkpoint's options cannot be read"};
  for (const OptionSpec& option : OptionTable()) {
    const auto stored = saved.find(std::string(option.name));
    if (!(option.use & kPhysics) || stored == saved.end() || stored->is_null()) continue;
    inputs.fallback.emplace_back(option.name, GivenFromJson(option, *stored));
  }
  // The averages go on as the checkpointed run had them, unless asked to begin anew.
  const std::int64_t savedFrom = saved.value("equilibrate", std::int64_t{0});
  inputs.fallback.emplace_back(
      "equilibrate", GivenFromJson(*FindOption("equilibrate"), nlohmann::json(savedFrom)));
  // Without --steps the run goes on to the steps the checkpointed run was asked for.
  const std::uint64_t left =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.params.steps - c.step));
  inputs.fallback.emplace_back("steps", GivenValue{Whole{false, left}, {std::to_string(left)}});
  inputs.fixed = saved;
  auto parsed = ResolveOptions(memoryBytes, inputs);
  if (std::holds_alternative<EarlyExit>(parsed)) return parsed;
  RunOptions& o = std::get<RunOptions>(parsed);
  if (o.initFile && Mixed(o.params)) {
    // A file's spheres: their sizes are the checkpoint's, as the file gave them.
    const std::size_t kinds = o.params.mix.species.size();
    if (c.sizes.r.size() != o.params.N || c.sizes.species.size() != o.params.N ||
        std::any_of(c.sizes.species.begin(), c.sizes.species.end(),
                    [&](std::uint16_t k) { return k >= kinds; })) {
      return EarlyExit{2, "--restart: the checkpoint does not hold each sphere's size and species"};
    }
    o.keptSizes = std::make_shared<const ParticleSizes>(c.sizes);
    o.params.r = LargestRadius(c.sizes);
    o.params.mix.volume = SphereVolume(c.sizes);
  }
  if (o.equilibrate != savedFrom && o.equilibrate < c.step) {
    return EarlyExit{2, "--equilibrate " + std::to_string(o.equilibrate) +
                            ": the checkpoint's averages begin after sample " +
                            std::to_string(savedFrom) + " and it is at sample " +
                            std::to_string(c.step) + "; give " + std::to_string(savedFrom) +
                            " (or leave it out) to continue them, or " + std::to_string(c.step) +
                            " or more to begin new ones"};
  }
  const std::int64_t added = o.params.steps;
  if (added > std::numeric_limits<std::int64_t>::max() - c.step ||
      !std::isfinite(static_cast<double>(c.step + added) * o.params.dt)) {
    return EarlyExit{2, "--steps must be fewer: the checkpoint has " + std::to_string(c.step) +
                            " steps done and the total must be a finite time; got " +
                            std::to_string(added)};
  }
  o.params.steps = c.step + added;
  if (o.initFile) o.initFile->velocitiesKept = c.integers.contains(kFileVelocities);
  o.provenance.checkpoint = o.restart.value_or("");
  o.provenance.checkpointStep = c.step;
  o.provenance.before = c.provenance;
  // The observables go on with the checkpoint's settings, which a restart that continues the
  // averages takes where it leaves them out and may not change.
  for (const ObservableKind& kind : ObservableKinds()) {
    if (!kind.restart) continue;
    if (auto why = kind.restart(o, saved, c, o.equilibrate == savedFrom)) return *why;
  }
  return parsed;
}

namespace {

// What no run of these options reaches, found in the state a checkpoint holds: it is refused as
// a fresh start of it would be.
void CheckState(const RunOptions& o, const Checkpoint& c, const std::string& file) {
  const GasParams& p = o.params;
  const Box box = BoxOf(p);
  const std::array<double, 3>& L = box.L;
  const bool event = o.dynamics == Dynamics::Event;
  const ParticleSizes sizes = SizesOfGas(o);
  for (std::uint32_t i = 0; i < p.N; ++i) {
    const double v[3] = {c.V[i].x, c.V[i].y, c.V[i].z};
    for (double component : v) {
      if (!std::isfinite(component)) {
        Refuse(file, "particle " + std::to_string(i) + " has a velocity that is not finite");
      }
    }
  }
  for (std::uint32_t i = 0; i < p.N; ++i) {
    const double x[3] = {c.X[i].x, c.X[i].y, c.X[i].z};
    // A time step finds a centre beyond a wall after the fact, within the steps it flew there.
    const double flown = event ? 0 : StepsBeyond(c.V[i], p.dt);
    const double r = Sized(sizes) ? sizes.r[i] : p.r;
    for (int a = 0; a < 3; ++a) {
      const bool periodic = IsPeriodic(box.boundary, a);
      // Events bring centres to an instant by x + v t, within rounding of where they may be.
      const double slack = 1e-9 * L[a];
      const double lo = periodic ? -slack : event ? r - slack : -L[a] - flown;
      const double hi = periodic ? L[a] + slack : event ? L[a] - r + slack : 2 * L[a] + flown;
      if (!(x[a] >= lo && x[a] <= hi)) {
        Refuse(file, "particle " + std::to_string(i) + " is outside the box (" + "xyz"[a] + " = " +
                         Exact(x[a]) + ")");
      }
    }
  }
  // Spheres that have just met may overlap by a rounding error, never more.
  if (event) {
    if (const auto pair = FindOverlap(p, c.X, 1 - 1e-9, &sizes.r)) {
      Refuse(file, "spheres " + std::to_string(pair->first) + " and " +
                       std::to_string(pair->second) +
                       " overlap, which the event dynamics never "
                       "lets them do");
    }
  }
  const double Ek =
      Sized(sizes) ? KineticEnergy(c.V, sizes, p.m) : KineticEnergyInBlocks(c.V, p.m, 1);
  const auto kinetic = c.reals.find("kinetic_energy");
  if (!std::isfinite(Ek) || kinetic == c.reals.end() || kinetic->second.size() != 2 ||
      !(std::abs(kinetic->second[1] - Ek) <= 1e-6 * Ek)) {
    Refuse(file, "the checkpoint's kinetic energy does not match its velocities");
  }
  for (const auto& [name, values] : c.reals) {
    for (double v : values) {
      // Sums of momenta handed to the walls, of temperatures and of run time only grow.
      const bool grows = name != "virial" && name != "running_pressure" && !SignedRecord(name);
      if (!std::isfinite(v) || (grows && v < 0)) {
        Refuse(file, "the checkpoint's " + name + " holds " + Exact(v));
      }
    }
  }
  // Counts and the steps of recorded figures, which lie within the run so far.
  for (const auto& [name, values] : c.integers) {
    if (name != "collisions" && name != "running_pressure_step") continue;
    for (std::int64_t v : values) {
      if (v < 0 || (name == "running_pressure_step" && v > c.step)) {
        Refuse(file, "the checkpoint's " + name + " holds " + std::to_string(v));
      }
    }
  }
}

// The box lengths each particle had crossed, where the checkpoint keeps them.
std::vector<Image> ImagesOf(const Checkpoint& c, std::uint32_t N) {
  const auto stored = c.integers.find("image");
  std::vector<Image> image;
  if (stored == c.integers.end() || stored->second.size() != 3 * std::size_t{N}) return image;
  image.resize(N);
  for (std::size_t i = 0; i < N; ++i) {
    for (int a = 0; a < 3; ++a) {
      const std::int64_t k = stored->second[3 * i + a];
      image[i][a] = static_cast<std::int32_t>(std::clamp<std::int64_t>(
          k, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    }
  }
  return image;
}

EventCounts EventSumsOf(const Checkpoint& c, const std::string& file, const char* name) {
  const std::vector<double>& sums = Reals(c, file, name, 7);
  const std::vector<std::int64_t>& counts = Integers(c, file, name, 2);
  if (counts[0] < 0 || counts[1] < 0) {
    Refuse(file, std::string("the checkpoint's ") + name + " holds a negative count");
  }
  EventCounts e;
  std::copy(sums.begin(), sums.begin() + 6, e.wallMomentum.begin());
  e.virial = sums[6];
  e.pairCollisions = static_cast<std::uint64_t>(counts[0]);
  e.wallCollisions = static_cast<std::uint64_t>(counts[1]);
  return e;
}

// The event engine put in the state the checkpoint holds, which must be the state of its frame:
// the one CheckState found a state these options reach.
void RestoreEvents(Session& session, const Checkpoint& c, const std::string& file) {
  if (session.o.dynamics != Dynamics::Event) {
    Refuse(file, "the checkpoint holds an event engine's state, but its run has time steps");
  }
  const ExactEvents exact{*c.events, EventSumsOf(c, file, kEventSumsBefore),
                          EventSumsOf(c, file, kEventSumsUncounted)};
  try {
    session.engine->LoadEvents(exact);
  } catch (const EventStateError& e) {
    Refuse(file, e.what());
  }
  GasState restored;
  session.engine->ReadState(restored);
  if (std::memcmp(restored.X.data(), c.X.data(), c.X.size() * sizeof(coord3D)) != 0 ||
      std::memcmp(restored.V.data(), c.V.data(), c.V.size() * sizeof(coord3D)) != 0) {
    Refuse(file, "the event state's particles are not those of the checkpoint's frame");
  }
}

}  // namespace

Session ResumeSession(const RunOptions& o, const Checkpoint& c, const Cluster* ranks) {
  const GasParams& p = o.params;
  const std::string file = o.restart.value_or("");
  if (c.X.size() != p.N || c.V.size() != p.N)
    Refuse(file, "the checkpoint's arrays are not N long");
  if (c.step < 0 || c.step > p.steps) Refuse(file, "the checkpoint's step count is out of range");
  CheckState(o, c, file);
  GasState s = AllocateGas(p.N);
  // Each sphere's size follows from the checkpoint's options and seed, drawn as at the start
  // (or is the checkpoint's own, for a file's spheres); the checkpoint's own must be those.
  s.sizes = SizesOfGas(o);
  const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
  };
  if (!same(s.sizes.r, c.sizes.r) || !same(s.sizes.m, c.sizes.m)) {
    Refuse(file, "the checkpoint's radii and masses are not those its options and seed draw");
  }
  std::copy(c.X.begin(), c.X.end(), s.X.begin());
  std::copy(c.V.begin(), c.V.end(), s.V.begin());
  RunResult base;
  base.stepsDone = c.step;
  base.momentum = Reals(c, file, "momentum", 1)[0];
  const std::vector<double>& walls = Reals(c, file, "wall_momentum", 6);
  std::copy(walls.begin(), walls.end(), base.wallMomentum.begin());
  const std::vector<double>& Ek = Reals(c, file, "kinetic_energy", 2);
  base.EkStart = s.Ek = Ek[0];
  base.EkEnd = Ek[1];
  base.temperatureSum = Reals(c, file, "temperature_sum", 1)[0];
  base.virial = Reals(c, file, "virial", 1)[0];
  base.seconds = Reals(c, file, "seconds", 1)[0];
  if (AnyPeriodic(p.boundary)) s.image = ImagesOf(c, p.N);
  const std::vector<std::int64_t>& collisions = Integers(c, file, "collisions", 2);
  base.collisions = static_cast<std::uint64_t>(collisions[0]);
  base.wallCollisions = static_cast<std::uint64_t>(collisions[1]);
  base.stepsBefore = c.step;
  base.collisionsBefore = base.collisions;
  // The observables the options ask for, each continued from the checkpoint where it counted
  // as this run does, else begun afresh.
  base.observables = MakeObservables(o, &s.sizes);
  const json saved = json::parse(c.options, nullptr, false);
  const RunSums sums = SumsOf(base, c.step);
  const Resume from{c.reals, c.integers, saved, c.step, sums};
  for (const auto& observable : base.observables.each) {
    try {
      if (observable) observable->Restore(from);
    } catch (const TornRecords& e) {
      Refuse(file, e.what());
    }
  }
  // An empty record may be left out of the file.
  const auto pressureAt = c.reals.find("running_pressure");
  const auto stepAt = c.integers.find("running_pressure_step");
  const std::vector<double> pressure =
      pressureAt == c.reals.end() ? std::vector<double>{} : pressureAt->second;
  const std::vector<std::int64_t> at =
      stepAt == c.integers.end() ? std::vector<std::int64_t>{} : stepAt->second;
  if (pressure.size() != at.size()) Refuse(file, "the checkpoint's running pressure is torn");
  // The plot keeps about 2000 points; a longer run spaces them wider, as one piece would.
  const std::int64_t stride = std::max<std::int64_t>(1, p.steps / 2000);
  for (std::size_t k = 0; k < at.size(); ++k) {
    if (at[k] % stride == 0) base.runningPressure.emplace_back(at[k], pressure[k]);
  }
  Session session = StartSession(o, std::move(s), std::move(base), ranks);
  session.engine->LoadState(c.reals, c.integers);
  if (c.events) RestoreEvents(session, c, file);
  return session;
}

std::optional<std::string> StatisticalRestartNote(const RunOptions& o, const Checkpoint& c) {
  if (o.dynamics != Dynamics::Event || c.events) return std::nullopt;
  return "--restart " + Quote(o.restart.value_or("")) +
         ": the checkpoint predates exact event state, so the run goes on from its positions "
         "and velocities with a new event calendar: the same physics, but not the bits of a run "
         "in one piece";
}

}  // namespace gasbox
