#pragma once

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "classic/Driver.h"
#include "cluster/Traffic.h"
#include "engine/Engine.h"
#include "lab/io/TextOutputs.h"
#include "lab/options/Options.h"
#include "measure/Observable.h"
#include "model/GasState.h"
#include "model/Measures.h"
#include "model/WallStep.h"

namespace gasbox {

struct RunResult {
  std::int64_t stepsDone = 0;  // sampled instants reached
  bool interrupted = false;
  double momentum = 0;  // handed to the walls, summed in the classic order
  WallImpulse wallMomentum{};
  double EkStart = 0;  // after the drift was removed
  double EkEnd = 0;
  double temperatureSum = 0;         // of the per-particle temperatures of the sampled instants
  std::uint64_t collisions = 0;      // pair collisions (overlapping pairs with time steps)
  std::uint64_t wallCollisions = 0;  // event dynamics
  double virial = 0;                 // event dynamics: sum of r_ij . dp_i over collisions
  double seconds = 0;                // run time of every piece, those before a restart included
  double secondsHere = 0;            // this process's (this Simulation's) share of it
  // Where this process took the run up (a restart): the samples and collisions done before.
  std::int64_t stepsBefore = 0;
  std::uint64_t collisionsBefore = 0;
  // (step, running pressure) at about 2000 steps spread over the run, kept for the plot
  std::vector<std::pair<std::int64_t, double>> runningPressure;
  std::vector<double> finalSpeeds;  // kept for the plot
  // What the run measures: one of each registered kind the options ask for (Observables.h).
  Observables observables;
  std::optional<BrickTraffic> traffic;  // what the ranks sent each other, where they shared it
};

// The run's sums as they stand at step, where its averages may begin.
inline RunSums SumsOf(const RunResult& r, std::int64_t step) {
  return {step,         r.momentum,       r.wallMomentum, r.temperatureSum,
          r.collisions, r.wallCollisions, r.virial};
}

class H5mdTrajectory;
class GsdTrajectory;

struct RunIo {
  std::ostream* classicOut = nullptr;  // with --classic-output
  std::ostream* classicErr = nullptr;
  std::ostream* progress = nullptr;  // a terminal, or none
  std::ostream* thermo = nullptr;
  ThermoColumns thermoColumns = ThermoColumns::WithSamples;  // a continued file keeps its own
  std::ostream* dump = nullptr;
  H5mdTrajectory* h5dump = nullptr;  // --dump FILE.h5: the same frames, with the thermo figures
  GsdTrajectory* gsdDump = nullptr;  // --dump FILE.gsd
  std::vector<ThermoRow>* thermoRows = nullptr;  // the thermo rows kept in memory
  bool keepPlotData = false;                     // the running pressure and the final speeds
  bool keepRunningPressure = false;  // the running pressure alone (a checkpoint carries it)
  const volatile std::sig_atomic_t* stop = nullptr;  // set when the run is to end early
  // Asked during long stretches of work (an interval of many events) whether to end early.
  std::function<bool()> poll;
  std::function<void()> checkOutputs;  // throws when an output has failed
  // Told after each sample's rows and frame (where frame is set) were written: whole records.
  std::function<void(bool frame)> recordsDone;
  // Progress lines for a log (standard error that is no terminal), every progressEvery seconds.
  std::ostream* progressLog = nullptr;
  double progressEvery = 60;
};

// The classic report of the steps that were run, which an interrupt may have cut short.
ClassicReport ReportOfStepsDone(const GasParams& p, const RunResult& r);

// The starting state the options ask for, drawn before any file is created; exit status 2
// when the spheres cannot be placed, or overlap where the event dynamics needs them apart, and
// 1 when stop asked to give up.
std::variant<GasState, EarlyExit> PrepareStart(const RunOptions& o, const StartStop& stop = {});

// Shown from about a second into a run, twice a second.
struct Progress {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point next = start + std::chrono::seconds(1);
  bool shown = false;
  bool logged = false;  // the first period of a log's lines is under way
};

struct Cluster;

// A run that advances piece by piece: RunGas is StartSession, BeginOutputs, RunSteps and
// FinishSession, and a run resumed from a checkpoint continues with RunSteps.
struct Session {
  RunOptions o;  // params.steps: the sampled instants asked for so far
  // Stepped in place by the time-stepped engine; the others bring the gas here when asked
  // (ReadSessionState), and in an MPI run rank 0 holds it only then.
  GasState s;
  RunResult r;
  std::unique_ptr<Engine> engine;  // the one the options chose; never asked which
  std::int64_t startedAt = 0;      // the sampled instants done before this session began
  Progress progress;
  std::vector<coord3D> unwrapped;  // workspace of the positions unwrapped along periodic axes
  // Hands each collision to the observables that ask for them; none where none asks.
  std::unique_ptr<CollisionSink> collisions;
};

// A new run from its start state, with the observables the options ask for; where ranks are
// more than one and the engine can share one gas among them, it does (rank 0 then keeps none of
// it).
Session StartSession(const RunOptions& o, GasState start, const Cluster* ranks = nullptr);
// A run resumed from state, base holding the sums, records and observables of the steps before
// (from a checkpoint).
Session StartSession(const RunOptions& o, GasState state, RunResult base,
                     const Cluster* ranks = nullptr);
// A new run shared among ranks that draw its start where each part is held (DrawnWhereHeld):
// s holds only the drift removed and the kinetic energy.
Session StartDrawnSession(const RunOptions& o, const Cluster& ranks);
// The thermo header and the frame of the start.
void BeginOutputs(Session& session, const RunIo& io);
// Advances up to steps sampled instants, or fewer when io.stop is set (the run then stops after
// the current instant and is marked interrupted); returns the instants done.
std::int64_t RunSteps(Session& session, std::int64_t steps, const RunIo& io);
// Ends the progress line, keeps the plot's speeds and writes the classic report.
void FinishSession(Session& session, const RunIo& io);
// Brings s.X and s.V to the current instant (the engine may keep its own copy of the gas, or the
// ranks of an MPI run hold it).
void ReadSessionState(Session& session);
// The box lengths each particle has crossed, by particle number, where an axis is periodic; empty
// where none has crossed yet.
std::span<const Image> SessionImages(const Session& session);
// Frees what ReadSessionState gathered on rank 0 of an MPI run, which holds no gas between frames.
void ReleaseSessionState(Session& session);

// The explorer's run: the classic procedure, or exact event-driven dynamics, with every model
// value an option, observed at every sampled instant by the outputs that were asked for.
RunResult RunGas(const RunOptions& o, GasState start, const RunIo& io);
// The same from a start drawn here; throws std::invalid_argument where PrepareStart refuses.
RunResult RunGas(const RunOptions& o, const RunIo& io);

}  // namespace gasbox
