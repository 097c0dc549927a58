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
#include "cluster/Commands.h"
#include "events/EventEngine.h"
#include "events/Growth.h"
#include "lab/h5md/Trajectory.h"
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

// Positions with the box lengths each particle crossed added back: in out where they differ.
const std::vector<coord3D>& Unwrapped(const EventSystem* events, const std::vector<coord3D>& X,
                                      std::vector<coord3D>& out) {
  if (!events || !events->periodic) return X;
  Unwrap(*events, X, out);
  return out;
}

// The box lengths each particle has crossed, by particle number; none outside a periodic box.
std::span<const Image> Images(const EventSystem* events) {
  if (!events || !events->periodic) return {};
  return {events->image.data(), events->image.size()};
}

// The positions and velocities of an instant, a run of particles at a time: from s, or, when
// the ranks of an MPI run hold the gas, gathered from them a window at a time.
using FrameWindows = std::function<void(const H5mdTrajectory::Rows&)>;

FrameWindows WindowsOf(Session& session) {
  if (session.bricks) {
    return
        [&session](const H5mdTrajectory::Rows& rows) { LeadGatherWindows(*session.bricks, rows); };
  }
  return [&session](const H5mdTrajectory::Rows& rows) {
    rows(0, session.s.X.size(), session.s.X.data(), session.s.V.data());
  };
}

// One extended XYZ frame of what windows gives.
void WriteXyzFrame(std::ostream& out, const GasParams& p, std::int64_t step,
                   const FrameWindows& windows) {
  WriteXyzHeader(out, p, step, p.N);
  windows([&](std::uint64_t, std::uint64_t rows, const coord3D* X, const coord3D* V) {
    WriteXyzLines(out, p, X, V, rows);
  });
}

// The particle arrays of an instant that the observables asked for: s's, where the event
// system was read out for them, with the unwrapped positions worked out once for all.
Particles ParticlesOf(unsigned needs, const GasParams& p, const EventSystem* events,
                      const std::vector<coord3D>& X, const std::vector<coord3D>& V,
                      std::vector<coord3D>& unwrapped) {
  Particles particles{&p};
  if (needs == kNoParticles) return particles;
  particles.X = &X;
  particles.V = &V;
  if (needs & kUnwrapped) particles.unwrapped = &Unwrapped(events, X, unwrapped);
  return particles;
}

// What every sampled instant records, whichever the dynamics.
struct Sampler {
  const RunOptions& o;
  const RunIo& io;
  RunResult& r;
  const EventSystem* events;
  std::vector<coord3D>& unwrapped;
  std::int64_t plotStride = std::max<std::int64_t>(1, o.params.steps / 2000);

  bool WantsFrame(std::int64_t t) const {
    return (io.dump || io.h5dump) && static_cast<std::uint64_t>(t) % o.dumpEvery == 0;
  }

  // The particle arrays the observables need at t.
  unsigned Needs(std::int64_t t) const {
    unsigned needs = kNoParticles;
    for (const auto& observable : r.observables.each) {
      if (observable) needs |= observable->Needs(t);
    }
    return needs;
  }

  // Whether the instant's positions are needed: the event system keeps its own.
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
    if (frame && io.dump) WriteXyzFrame(*io.dump, p, t, windows);
    if (frame && io.h5dump) io.h5dump->Append(row, windows, Images(events));
    if (io.recordsDone) io.recordsDone(frame);
    if ((io.keepPlotData || io.keepRunningPressure) && t % plotStride == 0) {
      r.runningPressure.emplace_back(t, pressure);
    }
    const SampleFigures figures{row.temperature, row.samplePressure, row.sampleVirialPressure};
    const RunSums sums = SumsOf(r, t);
    const Instant now{t, sample, figures, sums, ParticlesOf(Needs(t), p, events, X, V, unwrapped)};
    for (const auto& observable : r.observables.each) {
      if (observable) observable->Record(now);
    }
  }

  // The sample's own pressure on the walls and virial pressure, and the running virial one.
  void SamplePressures(const Sample& sample, std::int64_t t, ThermoRow& row) const {
    const GasParams& p = o.params;
    const double volume = p.Xmax * p.Ymax * p.Zmax;
    if (p.boundary == Boundary::Walls) {
      double total = 0;
      for (int w = 0; w < 6; ++w) total += sample.impulse[w];
      row.samplePressure = total / (WallArea(p) * p.dt);
    }
    if (o.dynamics == Dynamics::Event) {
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

// One time step: the classic procedure, with its trace and "Strike" lines where asked.
Sample StepOnce(Session& session, std::int64_t t, const RunIo& io) {
  const RunOptions& o = session.o;
  const GasParams& p = o.params;
  GasState& s = session.s;
  RunResult& r = session.r;
  Sample sample;
  const bool traced = io.classicOut && p.tracer && *p.tracer < p.N;
  // Points meet only the walls, which keep every speed: their energy is the start's, to the
  // bit, and the step need not read the velocities again.
  if (session.bricks) {
    BrickStepAsk ask;
    ask.energy = p.r > 0;
    ask.strikes = io.classicErr != nullptr;
    if (traced) ask.tracer = *p.tracer;
    const BrickTally tally = LeadStep(*session.bricks, r.momentum, ask);
    sample.impulse = tally.impulse;
    sample.collisions = tally.contacts;
    if (io.classicErr) WriteStrikes(*io.classicErr, tally.strikes);
    if (traced && tally.tracer) WriteTrace(*io.classicOut, *tally.tracer);
    sample.Ek = p.r > 0 ? tally.Ek : r.EkStart;
  } else {
    Step(s, p, o.pairs, session.ws, r.momentum, sample.impulse);
    sample.collisions = session.ws.contacts.size();
    if (io.classicErr) WriteStrikes(*io.classicErr, session.ws.contacts);
    if (traced) WriteTrace(*io.classicOut, s.X[*p.tracer]);
    sample.Ek = p.r > 0 ? KineticEnergyInBlocks(s.V, p.m, o.threads) : r.EkStart;
  }
  for (int w = 0; w < 6; ++w) r.wallMomentum[w] += sample.impulse[w];
  r.collisions += sample.collisions;
  sample.pressure = Pressure(p, t, r.momentum);
  return sample;
}

// One sampling interval of event dynamics; none when a stop cut it short. The state is read
// out of the event system only where a frame needs it.
std::optional<Sample> AdvanceEvents(Session& session, std::int64_t t, bool frame, const RunIo& io) {
  const GasParams& p = session.o.params;
  EventSystem& es = *session.events;
  RunResult& r = session.r;
  const RunResult& base = session.base;
  EventCounts& out = session.uncounted;
  // A sampling interval may hold any number of events: a stop must not wait for its end.
  const StopPoll poll = [&io] { return StopAsked(io) || (io.poll && io.poll()); };
  const EventCounts before = es.counts;
  if (Advance(es, p.dt, &poll) < p.dt) {
    // Stopped within the interval: the state is that of the moment of the stop, and the
    // collisions of the unfinished interval are left out of every sum, as is its time.
    out.pairCollisions += es.counts.pairCollisions - before.pairCollisions;
    out.wallCollisions += es.counts.wallCollisions - before.wallCollisions;
    out.virial += es.counts.virial - before.virial;
    for (int w = 0; w < 6; ++w) {
      out.wallMomentum[w] += es.counts.wallMomentum[w] - before.wallMomentum[w];
    }
    return std::nullopt;
  }
  Sample sample;
  double momentum = 0;
  for (int w = 0; w < 6; ++w) {
    sample.impulse[w] = es.counts.wallMomentum[w] - before.wallMomentum[w];
    r.wallMomentum[w] = base.wallMomentum[w] + (es.counts.wallMomentum[w] - out.wallMomentum[w]);
    momentum += sample.impulse[w];
  }
  r.momentum += momentum;
  sample.collisions = es.counts.pairCollisions - before.pairCollisions;
  r.collisions = base.collisions + (es.counts.pairCollisions - out.pairCollisions);
  r.wallCollisions = base.wallCollisions + (es.counts.wallCollisions - out.wallCollisions);
  sample.virial = es.counts.virial - before.virial;
  r.virial = base.virial + (es.counts.virial - out.virial);
  sample.Ek = KineticEnergy(es);
  const double elapsed = static_cast<double>(t) * p.dt;
  const double volume = p.Xmax * p.Ymax * p.Zmax;
  // Periodic boxes have no walls: their running pressure is the virial one.
  sample.pressure = p.boundary == Boundary::Periodic
                        ? (2 * sample.Ek + r.virial / elapsed) / (3 * volume)
                        : Pressure(p, t, r.momentum);
  if (frame) ReadState(es, session.s.X, session.s.V);
  return sample;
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
  const GrowthOutcome grown = GrowSpheres(p, o.start.growthRate, s.X, s.V, stop);
  std::ostringstream why;
  why << "--init grow ";
  switch (grown.end) {
    case GrowthEnd::Reached:
      s.Ek = KineticEnergy(s.V, p.m);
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
  if (c.V.empty() || o.initFile->drawnAt) {
    s = AllocateGas(p.N);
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
    if (c.momenta) {
      for (coord3D& v : s.V) v = {v.x / p.m, v.y / p.m, v.z / p.m};
    }
    for (std::uint32_t i = 0; i < p.N; ++i) {
      if (!(std::isfinite(s.V[i].x) && std::isfinite(s.V[i].y) && std::isfinite(s.V[i].z))) {
        return EarlyExit{2, named + ": particle " + std::to_string(i) +
                                "'s velocity (its momentum over --mass " + Exact(p.m) +
                                ") is not finite"};
      }
    }
    s.Ek = KineticEnergyInBlocks(s.V, p.m, o.threads);
    if (o.start.temperature) {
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
  const double L[3] = {p.Xmax, p.Ymax, p.Zmax};
  if (p.boundary == Boundary::Periodic) {
    WrapCentres(s.X, p);
  } else {
    // Event dynamics needs each sphere within the walls (to a rounding of where a run leaves
    // it); a time step leaves a centre beyond a wall by up to a step's flight at its speed.
    const bool event = o.dynamics == Dynamics::Event;
    std::array<double, 3> inset{};
    for (int a = 0; a < 3; ++a) inset[a] = event ? p.r - 1e-9 * L[a] : 0;
    const auto beyond = [&](std::uint32_t i) { return event ? 0 : StepsBeyond(s.V[i], p.dt); };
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
    if (const auto pair = FindOverlap(p, s.X)) {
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
    if (const auto pair = FindOverlap(p, s.X)) {
      return EarlyExit{2, "--dynamics event needs spheres that do not overlap at the start; " +
                              std::to_string(pair->first) + " and " + std::to_string(pair->second) +
                              " do: choose --init random or lattice"};
    }
  }
  return s;
}

Session StartSession(const RunOptions& o, GasState start, RunResult base) {
  // The observables go on in the run's result alone: their state may be large.
  Observables observables = std::move(base.observables);
  base.observables = {};
  Session session{o, std::move(start), base, {}, std::nullopt, base, {}, {}, {}, std::nullopt};
  session.r.observables = std::move(observables);
  session.r.interrupted = false;
  session.r.seconds = base.seconds;
  for (const auto& observable : session.r.observables.each) {
    // Their calls would sit in the event loop, which makes none while nothing asks.
    if (observable && observable->WantsCollisions()) {
      throw std::logic_error("an observable asks for each collision, which no engine reports");
    }
  }
  GasState& s = session.s;
  if (o.dynamics == Dynamics::Event) {
    session.events.emplace(
        MakeEventSystem(o.params, s.X, s.V, s.image.empty() ? nullptr : &s.image));
  } else {
    session.ws = MakeStepWorkspace(o.params, o.threads);
  }
  // The instant this piece begins at, for the observables that take it (a first origin).
  const std::int64_t t = session.r.stepsDone;
  unsigned needs = kNoParticles;
  for (const auto& observable : session.r.observables.each) {
    if (observable) needs |= observable->NeedsAtBegin(t);
  }
  if (needs != kNoParticles) {
    ReadSessionState(session);
    const Particles particles = ParticlesOf(
        needs, o.params, session.events ? &*session.events : nullptr, s.X, s.V, session.unwrapped);
    for (const auto& observable : session.r.observables.each) {
      if (observable) observable->Begin(t, particles);
    }
  }
  return session;
}

Session StartSession(const RunOptions& o, GasState start) {
  RunResult base;
  base.EkStart = base.EkEnd = start.Ek;
  base.observables = MakeObservables(o);
  return StartSession(o, std::move(start), std::move(base));
}

void BeginOutputs(Session& session, const RunIo& io) {
  if (io.thermo) WriteThermoHeader(*io.thermo, io.thermoColumns);
  const GasParams& p = session.o.params;
  if (io.dump) WriteXyzFrame(*io.dump, p, 0, WindowsOf(session));
  // No time has passed at the start: no impulse, no contacts, and no pressure yet.
  if (io.h5dump) {
    const double Ek = session.r.EkStart;
    io.h5dump->Append({0, 0, {}, std::nan(""), Ek, PerParticleTemperature(Ek, p.N), 0},
                      WindowsOf(session), Images(session.events ? &*session.events : nullptr));
  }
  if (io.recordsDone) io.recordsDone(true);
  if (io.checkOutputs) io.checkOutputs();
}

std::int64_t RunSteps(Session& session, std::int64_t steps, const RunIo& io) {
  const Clock::time_point start = Clock::now();
  const GasParams& p = session.o.params;
  RunResult& r = session.r;
  Sampler sampler{session.o, io, r, session.events ? &*session.events : nullptr, session.unwrapped};
  const std::int64_t first = r.stepsDone + 1;
  for (std::int64_t t = first; t - first < steps; ++t) {
    std::optional<Sample> sample;
    if (!StopAsked(io)) {
      sample = session.events ? AdvanceEvents(session, t, sampler.WantsPositions(t), io)
                              : StepOnce(session, t, io);
    }
    if (!sample) {
      r.interrupted = true;
      break;
    }
    sampler.Record(t, *sample, session.s.X, session.s.V, WindowsOf(session));
    if (io.checkOutputs) io.checkOutputs();
    UpdateProgress(session.progress, io, t, p.steps, p.N);
  }
  session.r.seconds += Seconds(start);
  return r.stepsDone - (first - 1);
}

void ReadSessionState(Session& session) {
  if (session.events) ReadState(*session.events, session.s.X, session.s.V);
  if (session.bricks) LeadGather(*session.bricks, session.s.X, session.s.V);
}

void ReleaseSessionState(Session& session) {
  if (!session.bricks) return;
  std::vector<coord3D>().swap(session.s.X);
  std::vector<coord3D>().swap(session.s.V);
}

void FinishSession(Session& session, const RunIo& io) {
  RunResult& r = session.r;
  if (session.progress.shown && io.progress) *io.progress << "\r\033[K" << std::flush;
  session.progress.shown = false;
  if (session.events && r.stepsDone == session.base.stepsDone) {
    r.EkEnd = KineticEnergy(*session.events);
  }
  if (io.keepPlotData) {
    ReadSessionState(session);
    KeepSpeeds(r, session.s.V);
    ReleaseSessionState(session);
  }
  if (session.bricks) r.traffic = session.bricks->total;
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
