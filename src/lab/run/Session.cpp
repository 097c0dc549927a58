#include "lab/run/Session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>

#include "classic/Driver.h"
#include "engine/Engines.h"
#include "events/Growth.h"
#include "lab/h5md/Trajectory.h"
#include "lab/io/FrameReader.h"
#include "lab/io/Gsd.h"
#include "lab/io/SafeFiles.h"
#include "lab/io/TextOutputs.h"
#include "lab/options/OptionCheck.h"
#include "lab/run/Observables.h"
#include "model/ClassicRand.h"
#include "model/GivenCentres.h"
#include "model/InitialState.h"
#include "model/StartingStates.h"

namespace gasbox {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// A terminal gets one line rewritten twice a second; a log a plain line every
// io.progressEvery seconds.
void UpdateProgress(Progress& progress, const RunIo& io, std::int64_t done, std::int64_t total,
                    std::uint32_t N) {
  if (!io.progress && !io.progressLog) return;
  const Clock::time_point now = Clock::now();
  if (now < progress.next) return;
  const double elapsed = std::chrono::duration<double>(now - progress.start).count();
  const double rate = static_cast<double>(done) * N / elapsed;
  const double left = elapsed / static_cast<double>(done) * static_cast<double>(total - done);
  if (io.progress) {
    progress.next = now + std::chrono::milliseconds(500);
    *io.progress << "\rstep " << done << "/" << total << ", " << rate << " particle-steps/s, "
                 << std::lround(left) << " s left   " << std::flush;
    progress.shown = true;
    return;
  }
  const auto every =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(io.progressEvery));
  progress.next = std::max(now, progress.start + every);
  if (!progress.logged) {  // the first line comes a period into the run
    progress.logged = true;
    return;
  }
  progress.next = now + every;
  *io.progressLog << "gasbox-lab: step " << done << "/" << total << ", " << rate
                  << " particle-steps/s, " << std::lround(left) << " s left\n"
                  << std::flush;
}

// Positions with the box lengths each particle crossed (images, by particle number; none where
// no axis is periodic, or none has been crossed yet) added back: in out where they differ.
const std::vector<coord3D>& Unwrapped(std::span<const Image> images, const GasParams& p,
                                      const std::vector<coord3D>& X, std::vector<coord3D>& out) {
  if (images.size() != X.size()) return X;
  const Box box = BoxOf(p);
  out.resize(X.size());
  for (std::size_t i = 0; i < X.size(); ++i) out[i] = Unwrapped(box, X[i], images[i]);
  return out;
}

// The positions and velocities of an instant, a run of particles at a time, as the engine
// gives them (an MPI run's ranks a window at a time).
using FrameWindows = std::function<void(const H5mdTrajectory::Rows&)>;

FrameWindows WindowsOf(Session& session) {
  return [&session](const H5mdTrajectory::Rows& rows) { session.engine->Windows(session.s, rows); };
}

// One extended XYZ frame of what windows gives.
void WriteXyzFrame(std::ostream& out, const GasParams& p, std::int64_t step,
                   const FrameWindows& windows, const ParticleSizes& sizes) {
  WriteXyzHeader(out, p, step, p.N, &sizes);
  windows([&](std::uint64_t first, std::uint64_t rows, const coord3D* X, const coord3D* V) {
    WriteXyzLines(out, p, X, V, rows, &sizes, first);
  });
}

// The particle arrays of an instant that the observables asked for: s's, where the engine
// brought them there, with the unwrapped positions worked out once for all.
Particles ParticlesOf(unsigned needs, const GasParams& p, std::span<const Image> images,
                      const std::vector<coord3D>& X, const std::vector<coord3D>& V,
                      std::vector<coord3D>& unwrapped) {
  Particles particles{&p};
  if (needs == kNoParticles) return particles;
  particles.X = &X;
  particles.V = &V;
  if (needs & kUnwrapped) particles.unwrapped = &Unwrapped(images, p, X, unwrapped);
  return particles;
}

// What every sampled instant records, whichever the dynamics.
struct Sampler {
  const RunOptions& o;
  const RunIo& io;
  RunResult& r;
  const Engine& engine;
  const Session& session;
  std::vector<coord3D>& unwrapped;
  const bool virial = engine.Supports().virial;
  std::int64_t plotStride = std::max<std::int64_t>(1, o.params.steps / 2000);

  bool WantsFrame(std::int64_t t) const {
    return (io.dump || io.h5dump || io.gsdDump) && static_cast<std::uint64_t>(t) % o.dumpEvery == 0;
  }

  // The particle arrays the observables need at t.
  unsigned Needs(std::int64_t t) const {
    unsigned needs = kNoParticles;
    for (const auto& observable : r.observables.each) {
      if (observable) needs |= observable->Needs(t);
    }
    return needs;
  }

  // Whether the instant's positions are needed, where the engine keeps its own.
  bool WantsPositions(std::int64_t t) const { return WantsFrame(t) || Needs(t) != kNoParticles; }

  void Record(std::int64_t t, const Sample& sample, const std::vector<coord3D>& X,
              const std::vector<coord3D>& V, const FrameWindows& windows) {
    const GasParams& p = o.params;
    const WallImpulse& impulse = sample.impulse;
    const double pressure = sample.pressure, Ek = sample.Ek;
    const std::uint64_t collisions = sample.collisions;
    r.stepsDone = t;
    r.temperatureSum += PerParticleTemperature(Ek, p.N);
    r.EkEnd = Ek;
    ThermoRow row{t,  static_cast<double>(t) * p.dt,   impulse,   pressure,
                  Ek, PerParticleTemperature(Ek, p.N), collisions};
    SamplePressures(sample, t, row);
    if (io.thermo && static_cast<std::uint64_t>(t) % o.thermoEvery == 0) {
      WriteThermoRow(*io.thermo, row, io.thermoColumns);
    }
    if (io.thermoRows) io.thermoRows->push_back(row);
    const bool frame = WantsFrame(t);
    if (frame && io.dump) WriteXyzFrame(*io.dump, p, t, windows, session.s.sizes);
    if (frame && io.h5dump) io.h5dump->Append(row, windows, SessionImages(session));
    if (frame && io.gsdDump) io.gsdDump->Append(t, windows, SessionImages(session));
    if (io.recordsDone) io.recordsDone(frame);
    // A run without walls or a virial has no pressure to draw.
    if ((io.keepPlotData || io.keepRunningPressure) && t % plotStride == 0 &&
        !std::isnan(pressure)) {
      r.runningPressure.emplace_back(t, pressure);
    }
    const SampleFigures figures{row.temperature, row.samplePressure, row.sampleVirialPressure};
    const RunSums sums = SumsOf(r, t);
    const Instant now{t, sample, figures, sums,
                      ParticlesOf(Needs(t), p, SessionImages(session), X, V, unwrapped)};
    for (const auto& observable : r.observables.each) {
      if (observable) observable->Record(now);
    }
  }

  // The sample's own pressure on the walls and virial pressure, and the running virial one.
  void SamplePressures(const Sample& sample, std::int64_t t, ThermoRow& row) const {
    const GasParams& p = o.params;
    const Box box = BoxOf(p);
    const double volume = Volume(box);
    if (AnyWall(box.boundary)) {
      double total = 0;
      for (int w = 0; w < 6; ++w) total += sample.impulse[w];
      row.samplePressure = total / (WallArea(box) * p.dt);
    }
    if (virial) {
      const double ideal = p.N * kBoltzmann * row.temperature / volume;
      row.sampleVirialPressure = ideal + sample.virial / (3 * p.dt * volume);
      row.virialPressure =
          (2 * sample.Ek + r.virial / (static_cast<double>(t) * p.dt)) / (3 * volume);
    }
  }
};

bool StopAsked(const RunIo& io) { return io.stop && *io.stop; }

void KeepSpeeds(RunResult& r, const std::vector<coord3D>& V) {
  r.finalSpeeds.reserve(V.size());
  for (const coord3D& v : V) r.finalSpeeds.push_back(dlina(v));
}

// The run's sums where an engine goes on from them, and as it keeps them.
EngineCounts CountsOf(const RunResult& r) {
  return {r.momentum, r.wallMomentum, r.collisions, r.wallCollisions, r.virial, std::nullopt};
}

void TakeCounts(RunResult& r, const EngineCounts& counts) {
  r.momentum = counts.momentum;
  r.wallMomentum = counts.wallMomentum;
  r.collisions = counts.collisions;
  r.wallCollisions = counts.wallCollisions;
  r.virial = counts.virial;
}

}  // namespace

ClassicReport ReportOfStepsDone(const GasParams& p, const RunResult& r) {
  GasParams done = p;
  done.steps = r.stepsDone;
  return MakeReport(done, r.momentum, r.EkStart);
}

namespace {

// Grows the drawn points to the spheres asked for; none where they reached them.
std::optional<EarlyExit> GrowStart(const RunOptions& o, GasState& s, const StartStop& stop) {
  const GasParams& p = o.params;
  if (!(s.Ek > 0)) {
    return EarlyExit{2,
                     "--init grow cannot grow a gas at rest: with the drift removed the drawn "
                     "velocities are all zero"};
  }
  const GrowthOutcome grown = GrowSpheres(p, o.start.growthRate, s.X, s.V, stop, &s.sizes);
  std::ostringstream why;
  why << "--init grow ";
  switch (grown.end) {
    case GrowthEnd::Reached:
      s.Ek = Sized(s.sizes) ? KineticEnergy(s.V, s.sizes, p.m) : KineticEnergy(s.V, p.m);
      return std::nullopt;
    case GrowthEnd::Stopped:
      why << "was stopped at packing fraction " << grown.packingFraction << " of the "
          << PackingFraction(p, p.N) << " asked for";
      return EarlyExit{1, why.str()};
    case GrowthEnd::Jammed:
      break;
  }
  why << "jammed at packing fraction " << grown.packingFraction << ", below the "
      << PackingFraction(p, p.N)
      << " asked for: ask for a lower one, or grow at another --growth-rate";
  return EarlyExit{2, why.str()};
}

// The start asked of the run's generator, for the model values p.
StartOutcome Draw(GasState& s, const RunOptions& o, const GasParams& p, const StartSpec& asked,
                  const StartStop& stop) {
  if (o.rng == RngKind::Philox) return DrawPhiloxStart(s, p, asked, o.seed, o.threads, stop);
  ClassicRand rand{o.seed};
  return DrawStart(s, p, asked, rand, stop);
}

// The start of --init FILE: its centres, with its velocities taken as they are (no drift is
// removed: the state is the file's to the bit) or, where it has none, drawn.
std::variant<GasState, EarlyExit> StartFromFile(const RunOptions& o, const StartStop& stop) {
  const GasParams& p = o.params;
  const Configuration& c = *o.initFile->read;
  const std::string named = "--init " + Quote(o.initFile->path);
  GasState s;
  // Spheres of several sizes: the file's own, unless --radius gives others, drawn as for any
  // start.
  ParticleSizes sizes = SizesOfGas(o);
  if (c.V.empty() || o.initFile->drawnAt) {
    s = AllocateGas(p.N);
    s.sizes = std::move(sizes);
    StartSpec drawn = o.start;
    drawn.init = InitKind::Classic;  // centres that are then replaced: never refused
    if (o.initFile->drawnAt) drawn.temperature = o.initFile->drawnAt;
    if (Draw(s, o, p, drawn, stop).stopped) {
      return EarlyExit{1, "the start was stopped while drawing the velocities"};
    }
    s.X = c.X;
  } else {
    s.X = c.X;
    s.V = c.V;
    s.sizes = std::move(sizes);
    if (c.momenta) {
      for (std::uint32_t i = 0; i < p.N; ++i) {
        const double m = MassOf(s.sizes, i, p.m);
        s.V[i] = {s.V[i].x / m, s.V[i].y / m, s.V[i].z / m};
      }
    }
    for (std::uint32_t i = 0; i < p.N; ++i) {
      if (!(std::isfinite(s.V[i].x) && std::isfinite(s.V[i].y) && std::isfinite(s.V[i].z))) {
        return EarlyExit{2, named + ": particle " + std::to_string(i) +
                                "'s velocity (its momentum over --mass " + Exact(p.m) +
                                ") is not finite"};
      }
    }
    s.Ek = KineticEnergyInBlocks(s.V, p.m, o.threads);
    if (!s.sizes.m.empty()) {
      s.Ek = KineticEnergy(s.V, s.sizes, p.m);
      // Masses of their own: every velocity scaled by one factor.
      if (o.start.temperature) {
        const double target = 1.5 * p.N * kBoltzmann * *o.start.temperature;
        const double scale = s.Ek > 0 ? std::sqrt(target / s.Ek) : 0;
        if (!std::isnormal(scale)) {
          return EarlyExit{2, "--temperature cannot be set: the velocities of " + named +
                                  " are all zero or span more than the doubles can scale"};
        }
        for (coord3D& v : s.V) v = VectorNumbIncrease(scale, v);
        s.Ek = KineticEnergy(s.V, s.sizes, p.m);
      }
    } else if (o.start.temperature) {
      switch (ScaleToTemperature(s.V, p, *o.start.temperature, o.threads, s.Ek)) {
        case Scaled::Done:
          break;
        case Scaled::AtRest:
          return EarlyExit{
              2, "--temperature cannot be set: the velocities of " + named + " are all zero"};
        case Scaled::OutOfRange:
          return EarlyExit{2, "--temperature " + Exact(*o.start.temperature) +
                                  " cannot be set: the velocities of " + named +
                                  " span more than the doubles can scale to it"};
      }
    }
  }
  const Box box = BoxOf(p);
  WrapCentres(s.X, p);
  if (AnyWall(box.boundary)) {
    // Event dynamics needs each sphere within the walls (to a rounding of where a run leaves
    // it); a time step leaves a centre beyond a wall by up to a step's flight at its speed.
    const bool event = o.dynamics == Dynamics::Event;
    std::array<double, 3> inset{};
    const bool sized = Sized(s.sizes);
    for (int a = 0; a < 3; ++a) inset[a] = event ? (sized ? 0 : p.r) - 1e-9 * box.L[a] : 0;
    // Each sphere of several sizes is held off the walls by its own radius.
    const auto beyond = [&](std::uint32_t i) {
      return event ? (sized ? -s.sizes.r[i] : 0) : StepsBeyond(s.V[i], p.dt);
    };
    if (const auto out = FirstOutside(s.X, p, inset, beyond)) {
      const coord3D& x = s.X[out->particle];
      const double at[3] = {x.x, x.y, x.z};
      return EarlyExit{2, named + ": particle " + std::to_string(out->particle) +
                              " is outside the walls: " + "xyz"[out->axis] + " = " +
                              Exact(at[out->axis]) + ", where its centre may lie from " +
                              Format(out->lo) + " to " + Format(out->hi) + " (" +
                              (o.given.count("box") ? "--box" : "the file's box") + ", radius " +
                              Format(p.r) + ", --dynamics " + WordOf(o.dynamics) +
                              (event ? "" : ": two steps of its own flight beyond a wall") + ")"};
    }
  }
  if (o.dynamics == Dynamics::Event) {
    if (const auto pair = FindOverlap(p, s.X, 1, Sized(s.sizes) ? &s.sizes.r : nullptr)) {
      return EarlyExit{2,
                       "--dynamics event needs spheres that do not overlap at the start; "
                       "particles " +
                           std::to_string(pair->first) + " and " + std::to_string(pair->second) +
                           " of " + named + " do at --radius " + Format(p.r) +
                           ": give a smaller --radius"};
    }
  }
  return s;
}

}  // namespace

std::variant<GasState, EarlyExit> PrepareStart(const RunOptions& o, const StartStop& stop) {
  if (o.initFile && o.initFile->read) return StartFromFile(o, stop);
  const GasParams& p = o.params;
  GasState s = AllocateGas(p.N);
  s.sizes = SizesOfGas(o);
  const bool grow = o.start.init == InitKind::Grow;
  // Growth starts from points: the centres as drawn for radius 0.
  GasParams drawn = p;
  if (grow) drawn.r = 0;
  const StartOutcome placed = Draw(s, o, drawn, o.start, stop);
  if (placed.stopped) {
    return EarlyExit{1, "the start was stopped after placing " + std::to_string(placed.count) +
                            " of " + std::to_string(p.N) + " spheres"};
  }
  if (!placed.placed) {
    std::ostringstream why;
    why << "--init random placed only " << placed.count << " of " << p.N
        << " spheres without overlap (packing fraction " << PackingFraction(p, placed.count)
        << " of the " << PackingFraction(p, p.N) << " asked for): use "
        << (HoldsSpheres(MakeFccLattice(p), p) ? "--init lattice, or " : "")
        << "fewer or smaller spheres";
    return EarlyExit{2, why.str()};
  }
  if (o.start.temperature && !(s.Ek > 0)) {
    return EarlyExit{2,
                     "--temperature cannot be set: the drawn velocities are all the same, so "
                     "with the drift removed the gas is at rest"};
  }
  if (grow) {
    if (auto refused = GrowStart(o, s, stop)) return *refused;
  }
  if (o.dynamics == Dynamics::Event) {
    if (const auto pair = FindOverlap(p, s.X, 1, &s.sizes.r)) {
      return EarlyExit{2, "--dynamics event needs spheres that do not overlap at the start; " +
                              std::to_string(pair->first) + " and " + std::to_string(pair->second) +
                              " do: choose --init random or lattice"};
    }
  }
  return s;
}

namespace {

// A session of the observables asked for, going on from base's (a fresh run's are made here);
// its engine is yet to come.
Session NewSession(const RunOptions& o, GasState start, RunResult base) {
  Session session{o, std::move(start), std::move(base), nullptr, 0, {}, {}, {}};
  RunResult& r = session.r;
  session.startedAt = r.stepsDone;
  r.interrupted = false;
  if (r.observables.empty()) r.observables = MakeObservables(o, &session.s.sizes);
  return session;
}

// The engine reports each collision only where an observable asks: the event loop otherwise
// makes no call.
void ConnectCollisions(Session& session) {
  std::vector<Observable*> asking;
  for (const auto& observable : session.r.observables.each) {
    if (observable && observable->WantsCollisions()) asking.push_back(observable.get());
  }
  if (asking.empty()) return;
  session.collisions = std::make_unique<CollisionSink>([asking](const Collision& c) {
    for (Observable* observable : asking) observable->Collide(c);
  });
  if (!session.engine->ReportCollisions(session.collisions.get())) {
    throw std::logic_error(
        "an observable asks for each collision, which this engine cannot report");
  }
}

// The observables that take the instant this piece begins at (a first origin) are given it.
void BeginObservables(Session& session) {
  const std::int64_t t = session.r.stepsDone;
  unsigned needs = kNoParticles;
  for (const auto& observable : session.r.observables.each) {
    if (observable) needs |= observable->NeedsAtBegin(t);
  }
  if (needs == kNoParticles) return;
  ReadSessionState(session);
  const GasState& s = session.s;
  const Particles particles =
      ParticlesOf(needs, session.o.params, SessionImages(session), s.X, s.V, session.unwrapped);
  for (const auto& observable : session.r.observables.each) {
    if (observable) observable->Begin(t, particles);
  }
}

}  // namespace

Session StartSession(const RunOptions& o, GasState start, RunResult base, const Cluster* ranks) {
  Session session = NewSession(o, std::move(start), std::move(base));
  const RunResult& r = session.r;
  session.engine = MakeEngine(o, {session.s, CountsOf(r), r.EkStart, ranks});
  ConnectCollisions(session);
  BeginObservables(session);
  return session;
}

Session StartSession(const RunOptions& o, GasState start, const Cluster* ranks) {
  RunResult base;
  base.EkStart = base.EkEnd = start.Ek;
  return StartSession(o, std::move(start), std::move(base), ranks);
}

Session StartDrawnSession(const RunOptions& o, const Cluster& ranks) {
  Session session = NewSession(o, GasState{}, RunResult{});
  session.engine = MakeDrawnEngine(o, ranks, session.s);
  session.r.EkStart = session.r.EkEnd = session.s.Ek;
  ConnectCollisions(session);
  BeginObservables(session);
  return session;
}

void BeginOutputs(Session& session, const RunIo& io) {
  if (io.thermo) WriteThermoHeader(*io.thermo, io.thermoColumns);
  const GasParams& p = session.o.params;
  if (io.dump) WriteXyzFrame(*io.dump, p, 0, WindowsOf(session), session.s.sizes);
  // No time has passed at the start: no impulse, no contacts, and no pressure yet.
  if (io.h5dump) {
    const double Ek = session.r.EkStart;
    io.h5dump->Append({0, 0, {}, std::nan(""), Ek, PerParticleTemperature(Ek, p.N), 0},
                      WindowsOf(session), SessionImages(session));
  }
  if (io.gsdDump) io.gsdDump->Append(0, WindowsOf(session), SessionImages(session));
  if (io.recordsDone) io.recordsDone(true);
  if (io.checkOutputs) io.checkOutputs();
}

std::int64_t RunSteps(Session& session, std::int64_t steps, const RunIo& io) {
  const Clock::time_point start = Clock::now();
  const GasParams& p = session.o.params;
  RunResult& r = session.r;
  Engine& engine = *session.engine;
  Sampler sampler{session.o, io, r, engine, session, session.unwrapped};
  // A sampling interval may hold any number of events: a stop must not wait for its end.
  const std::function<bool()> poll = [&io] { return StopAsked(io) || (io.poll && io.poll()); };
  const bool traced = io.classicOut && p.tracer && *p.tracer < p.N;
  const std::int64_t first = r.stepsDone + 1;
  for (std::int64_t t = first; t - first < steps; ++t) {
    std::optional<Sample> sample;
    if (!StopAsked(io)) {
      SampleAsk ask;
      ask.step = t;
      ask.state = sampler.WantsPositions(t);
      ask.strikes = io.classicErr != nullptr;
      if (traced) ask.tracer = *p.tracer;
      ask.stop = &poll;
      sample = engine.Advance(session.s, ask);
    }
    if (!sample) {
      r.interrupted = true;
      break;
    }
    TakeCounts(r, engine.Counts());
    // The classic trace and "Strike" lines, where asked.
    if (io.classicErr) WriteStrikes(*io.classicErr, sample->strikes);
    if (traced && sample->tracer) WriteTrace(*io.classicOut, *sample->tracer);
    sampler.Record(t, *sample, session.s.X, session.s.V, WindowsOf(session));
    if (io.checkOutputs) io.checkOutputs();
    UpdateProgress(session.progress, io, t, p.steps, p.N);
  }
  const double took = Seconds(start);
  session.r.seconds += took;
  session.r.secondsHere += took;
  return r.stepsDone - (first - 1);
}

void ReadSessionState(Session& session) { session.engine->ReadState(session.s); }

std::span<const Image> SessionImages(const Session& session) {
  if (!AnyPeriodic(session.o.params.boundary)) return {};
  // The time-stepped engine counts them in the gas it steps in place.
  const std::span<const Image> engine = session.engine->Images();
  return engine.empty() ? std::span<const Image>(session.s.image) : engine;
}

void ReleaseSessionState(Session& session) { session.engine->ReleaseState(session.s); }

void FinishSession(Session& session, const RunIo& io) {
  RunResult& r = session.r;
  if (session.progress.shown && io.progress) *io.progress << "\r\033[K" << std::flush;
  session.progress.shown = false;
  if (r.stepsDone == session.startedAt) {
    if (const auto Ek = session.engine->OwnKineticEnergy()) r.EkEnd = *Ek;
  }
  if (io.keepPlotData) {
    ReadSessionState(session);
    KeepSpeeds(r, session.s.V);
    ReleaseSessionState(session);
  }
  if (auto traffic = session.engine->Counts().traffic) r.traffic = traffic;
  if (io.classicOut) WriteReport(*io.classicOut, ReportOfStepsDone(session.o.params, r));
}

RunResult RunGas(const RunOptions& o, GasState start, const RunIo& io) {
  Session session = StartSession(o, std::move(start));
  BeginOutputs(session, io);
  RunSteps(session, o.params.steps, io);
  FinishSession(session, io);
  return std::move(session.r);
}

RunResult RunGas(const RunOptions& o, const RunIo& io) {
  auto start = PrepareStart(o);
  if (auto* exit = std::get_if<EarlyExit>(&start)) throw std::invalid_argument(exit->message);
  return RunGas(o, std::move(std::get<GasState>(start)), io);
}

}  // namespace gasbox
