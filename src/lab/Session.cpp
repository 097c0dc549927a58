#include "lab/Session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "classic/Driver.h"
#include "events/EventEngine.h"
#include "lab/H5md.h"
#include "lab/TextOutputs.h"
#include "model/ClassicRand.h"
#include "model/InitialState.h"
#include "model/StartingStates.h"

namespace gasbox {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

void UpdateProgress(Progress& progress, std::ostream* out, std::int64_t done, std::int64_t total,
                    std::uint32_t N) {
  if (!out || Clock::now() < progress.next) return;
  progress.next = Clock::now() + std::chrono::milliseconds(500);
  const double elapsed = Seconds(progress.start);
  const double rate = static_cast<double>(done) * N / elapsed;
  const double left = elapsed / static_cast<double>(done) * static_cast<double>(total - done);
  *out << "\rstep " << done << "/" << total << ", " << rate << " particle-steps/s, "
       << std::lround(left) << " s left   " << std::flush;
  progress.shown = true;
}

// The classic report of the steps that were run, which an interrupt may have cut short.
ClassicReport ReportOfStepsDone(const GasParams& p, const RunResult& r) {
  GasParams done = p;
  done.steps = r.stepsDone;
  return MakeReport(done, r.momentum, r.EkStart);
}

double PerParticleTemperature(double Ek, std::uint32_t N) { return Temperature(Ek) / N; }

// What every sampled instant records, whichever the dynamics.
struct Sampler {
  const RunOptions& o;
  const RunIo& io;
  RunResult& r;
  std::int64_t plotStride = std::max<std::int64_t>(1, o.params.steps / 2000);

  bool WantsFrame(std::int64_t t) const {
    return (io.dump || io.h5dump) && static_cast<std::uint64_t>(t) % o.dumpEvery == 0;
  }

  void Sample(std::int64_t t, const WallImpulse& impulse, double pressure, double Ek,
              std::uint64_t collisions, const std::vector<coord3D>& X,
              const std::vector<coord3D>& V) {
    const GasParams& p = o.params;
    r.stepsDone = t;
    r.temperatureSum += PerParticleTemperature(Ek, p.N);
    r.EkEnd = Ek;
    const ThermoRow row{t,  static_cast<double>(t) * p.dt,   impulse,   pressure,
                        Ek, PerParticleTemperature(Ek, p.N), collisions};
    if (io.thermo) WriteThermoRow(*io.thermo, row);
    if (io.thermoRows) io.thermoRows->push_back(row);
    if (WantsFrame(t) && io.dump) WriteXyzFrame(*io.dump, p, t, X, V);
    if (WantsFrame(t) && io.h5dump) io.h5dump->Append(row, X, V);
    if ((io.keepPlotData || io.keepRunningPressure) && t % plotStride == 0) {
      r.runningPressure.emplace_back(t, pressure);
    }
  }
};

bool StopAsked(const RunIo& io) { return io.stop && *io.stop; }

void KeepSpeeds(RunResult& r, const std::vector<coord3D>& V) {
  r.finalSpeeds.reserve(V.size());
  for (const coord3D& v : V) r.finalSpeeds.push_back(dlina(v));
}

std::int64_t RunStepped(Session& session, std::int64_t steps, const RunIo& io) {
  const RunOptions& o = session.o;
  const GasParams& p = o.params;
  GasState& s = session.s;
  StepWorkspace& ws = session.ws;
  RunResult& r = session.r;
  Sampler sampler{o, io, r};
  const std::int64_t first = r.stepsDone + 1;
  for (std::int64_t t = first; t - first < steps; ++t) {
    if (StopAsked(io)) {
      r.interrupted = true;
      break;
    }
    WallImpulse impulse{};
    Step(s, p, o.pairs, ws, r.momentum, impulse);
    for (int w = 0; w < 6; ++w) r.wallMomentum[w] += impulse[w];
    r.collisions += ws.contacts.size();
    if (io.classicErr) WriteStrikes(*io.classicErr, ws.contacts);
    if (io.classicOut && p.tracer && *p.tracer < p.N) WriteTrace(*io.classicOut, s.X[*p.tracer]);
    // Points meet only the walls, which keep every speed: their energy is the start's, to the
    // bit, and the step need not read the velocities again.
    const double Ek = p.r > 0 ? KineticEnergyInBlocks(s.V, p.m, o.threads) : r.EkStart;
    sampler.Sample(t, impulse, Pressure(p, t, r.momentum), Ek, ws.contacts.size(), s.X, s.V);
    if (io.checkOutputs) io.checkOutputs();
    UpdateProgress(session.progress, io.progress, t, p.steps, p.N);
  }
  return r.stepsDone - (first - 1);
}

std::int64_t RunEvents(Session& session, std::int64_t steps, const RunIo& io) {
  const RunOptions& o = session.o;
  const GasParams& p = o.params;
  GasState& s = session.s;
  EventSystem& es = *session.events;
  RunResult& r = session.r;
  const RunResult& base = session.base;
  Sampler sampler{o, io, r};
  const bool periodic = p.boundary == Boundary::Periodic;
  const double volume = p.Xmax * p.Ymax * p.Zmax;
  // A sampling interval may hold any number of events: a stop must not wait for its end.
  const StopPoll poll = [&io] { return StopAsked(io) || (io.poll && io.poll()); };
  const std::int64_t first = r.stepsDone + 1;
  for (std::int64_t t = first; t - first < steps; ++t) {
    if (StopAsked(io)) {
      r.interrupted = true;
      break;
    }
    const EventCounts before = es.counts;
    if (Advance(es, p.dt, &poll) < p.dt) {
      // Stopped within the interval: the state is that of the moment of the stop, and the
      // collisions of the unfinished interval are left out of every sum, as is its time.
      EventCounts& out = session.uncounted;
      out.pairCollisions += es.counts.pairCollisions - before.pairCollisions;
      out.wallCollisions += es.counts.wallCollisions - before.wallCollisions;
      out.virial += es.counts.virial - before.virial;
      for (int w = 0; w < 6; ++w) {
        out.wallMomentum[w] += es.counts.wallMomentum[w] - before.wallMomentum[w];
      }
      r.interrupted = true;
      break;
    }
    const EventCounts& out = session.uncounted;
    WallImpulse impulse{};
    double momentum = 0;
    for (int w = 0; w < 6; ++w) {
      impulse[w] = es.counts.wallMomentum[w] - before.wallMomentum[w];
      r.wallMomentum[w] = base.wallMomentum[w] + (es.counts.wallMomentum[w] - out.wallMomentum[w]);
      momentum += impulse[w];
    }
    r.momentum += momentum;
    const std::uint64_t collisions = es.counts.pairCollisions - before.pairCollisions;
    r.collisions = base.collisions + (es.counts.pairCollisions - out.pairCollisions);
    r.wallCollisions = base.wallCollisions + (es.counts.wallCollisions - out.wallCollisions);
    r.virial = base.virial + (es.counts.virial - out.virial);
    const double Ek = KineticEnergy(es);
    const double elapsed = static_cast<double>(t) * p.dt;
    // Periodic boxes have no walls: their running pressure is the virial one.
    const double pressure =
        periodic ? (2 * Ek + r.virial / elapsed) / (3 * volume) : Pressure(p, t, r.momentum);
    if (sampler.WantsFrame(t)) ReadState(es, s.X, s.V);
    sampler.Sample(t, impulse, pressure, Ek, collisions, s.X, s.V);
    if (io.checkOutputs) io.checkOutputs();
    UpdateProgress(session.progress, io.progress, t, p.steps, p.N);
  }
  return r.stepsDone - (first - 1);
}

}  // namespace

std::variant<GasState, EarlyExit> PrepareStart(const RunOptions& o, const StartStop& stop) {
  const GasParams& p = o.params;
  GasState s = AllocateGas(p.N);
  StartOutcome placed;
  if (o.rng == RngKind::Philox) {
    placed = DrawPhiloxStart(s, p, o.start, o.seed, o.threads, stop);
  } else {
    ClassicRand rand{o.seed};
    placed = DrawStart(s, p, o.start, rand, stop);
  }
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
  if (o.dynamics == Dynamics::Event) {
    if (const auto pair = FindOverlap(p, s.X)) {
      return EarlyExit{2, "--dynamics event needs spheres that do not overlap at the start; " +
                              std::to_string(pair->first) + " and " + std::to_string(pair->second) +
                              " do: choose --init random or lattice"};
    }
  }
  return s;
}

RunSummary Summarize(const RunOptions& o, const RunResult& r) {
  const GasParams& p = o.params;
  const double elapsed = static_cast<double>(r.stepsDone) * p.dt;
  const double volume = p.Xmax * p.Ymax * p.Zmax;
  const bool periodic = p.boundary == Boundary::Periodic;
  const ClassicReport report = ReportOfStepsDone(p, r);
  RunSummary s;
  s.pressure = periodic ? std::nan("") : report.pressure;
  s.classicTemperature = report.TempExp;
  s.initialTemperature = PerParticleTemperature(r.EkStart, p.N);
  s.temperature =
      r.stepsDone > 0 ? r.temperatureSum / static_cast<double>(r.stepsDone) : s.initialTemperature;
  const double NkT = p.N * kBoltzmann * s.temperature;
  s.idealPressure = NkT / volume;
  s.virialPressure =
      o.dynamics == Dynamics::Event ? (NkT + r.virial / (3 * elapsed)) / volume : std::nan("");
  s.ratio = (periodic ? s.virialPressure : s.pressure) / s.idealPressure;
  s.packingFraction = PackingFraction(p, p.N);
  const double eta = s.packingFraction;
  s.carnahanStarling =
      p.r > 0 ? (1 + eta + eta * eta - eta * eta * eta) / std::pow(1 - eta, 3) : std::nan("");
  s.collisionRate = 2 * static_cast<double>(r.collisions) / (p.N * elapsed);
  const double area[3] = {p.Ymax * p.Zmax, p.Xmax * p.Zmax, p.Xmax * p.Ymax};
  for (int w = 0; w < 6; ++w) {
    s.wallPressure[w] = periodic ? std::nan("") : r.wallMomentum[w] / (area[w / 2] * elapsed);
  }
  s.particleStepsPerSecond = static_cast<double>(r.stepsDone) * p.N / r.seconds;
  s.collisionsPerSecond = static_cast<double>(r.collisions) / r.seconds;
  return s;
}

Session StartSession(const RunOptions& o, GasState start, const RunResult& base) {
  Session session{o, std::move(start), base, {}, std::nullopt, base, {}, {}};
  session.r.interrupted = false;
  session.r.seconds = base.seconds;
  if (o.dynamics == Dynamics::Event) {
    session.events.emplace(MakeEventSystem(o.params, session.s.X, session.s.V));
  } else {
    session.ws = MakeStepWorkspace(o.params, o.threads);
  }
  return session;
}

Session StartSession(const RunOptions& o, GasState start) {
  RunResult base;
  base.EkStart = base.EkEnd = start.Ek;
  return StartSession(o, std::move(start), base);
}

void BeginOutputs(const Session& session, const RunIo& io) {
  if (io.thermo) WriteThermoHeader(*io.thermo);
  const GasParams& p = session.o.params;
  if (io.dump) WriteXyzFrame(*io.dump, p, 0, session.s.X, session.s.V);
  // No time has passed at the start: no impulse, no contacts, and no pressure yet.
  if (io.h5dump) {
    const double Ek = session.r.EkStart;
    io.h5dump->Append({0, 0, {}, std::nan(""), Ek, PerParticleTemperature(Ek, p.N), 0}, session.s.X,
                      session.s.V);
  }
  if (io.checkOutputs) io.checkOutputs();
}

std::int64_t RunSteps(Session& session, std::int64_t steps, const RunIo& io) {
  const Clock::time_point start = Clock::now();
  const std::int64_t done =
      session.events ? RunEvents(session, steps, io) : RunStepped(session, steps, io);
  session.r.seconds += Seconds(start);
  return done;
}

void ReadSessionState(Session& session) {
  if (session.events) ReadState(*session.events, session.s.X, session.s.V);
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
  }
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

namespace {

const char* const kWallNames[6] = {"x_low", "x_high", "y_low", "y_high", "z_low", "z_high"};

// Figures that a run may not have (a rate over no time, a wall pressure without walls).
std::string Figure(double v) {
  std::ostringstream text;
  if (std::isfinite(v)) {
    text << v;
  } else {
    text << "n/a";
  }
  return text.str();
}

nlohmann::json JsonFigure(double v) {
  return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

}  // namespace

void WriteSummary(std::ostream& out, const RunOptions& o, const RunResult& r) {
  const GasParams& p = o.params;
  const RunSummary s = Summarize(o, r);
  const bool event = o.dynamics == Dynamics::Event;
  out << "gasbox-lab: " << p.N << " particles of radius " << p.r << " and mass " << p.m << " in a "
      << p.Xmax << " x " << p.Ymax << " x " << p.Zmax << " box (" << WordOf(p.boundary) << "); "
      << p.steps << (event ? " samples " : " steps ") << "of " << p.dt << "; " << WordOf(o.dynamics)
      << " dynamics; start " << WordOf(o.start.init) << ", " << WordOf(o.start.velocities)
      << "; seed " << o.seed << "; rng " << WordOf(o.rng);
  if (!event) {
    out << "; pairs " << WordOf(o.pairs) << "; " << o.threads
        << (o.threads == 1 ? " thread" : " threads");
  }
  out << "\n";
  if (r.interrupted)
    out << "interrupted after " << r.stepsDone << (event ? " samples\n" : " steps\n");
  out << "pressure            " << Figure(s.pressure)
      << (p.boundary == Boundary::Periodic ? "  (no walls)" : "") << "\n";
  if (event)
    out << "virial pressure     " << Figure(s.virialPressure) << "  (bulk, from the collisions)\n";
  out << "ideal-gas pressure  " << s.idealPressure
      << "  (N k T / V at the measured T, k = " << kBoltzmann << ")\n"
      << "ratio               " << Figure(s.ratio)
      << "  (compressibility factor Z = P V / N k T)\n";
  if (p.r > 0) {
    out << "Carnahan-Starling   " << s.carnahanStarling << "  at packing fraction "
        << s.packingFraction << "\n";
  }
  out << "temperature         " << s.temperature << " per particle, measured ("
      << s.initialTemperature << " at the start)\n";
  if (p.boundary == Boundary::Walls) {
    out << "wall pressure      ";
    for (int w = 0; w < 6; ++w) out << " " << kWallNames[w] << " " << Figure(s.wallPressure[w]);
    out << "\n";
  }
  if (event) {
    out << "collisions          " << r.collisions << " pair, " << r.wallCollisions << " wall; "
        << Figure(s.collisionRate) << " per particle per unit time, mean free time "
        << Figure(1 / s.collisionRate) << "\n";
  } else {
    out << "contacts            " << r.collisions << "\n";
  }
  out << "run time            " << r.seconds << " s, " << Figure(s.particleStepsPerSecond)
      << " particle-steps/s";
  if (event) out << ", " << Figure(s.collisionsPerSecond) << " collisions/s";
  out << "\n";
}

void WriteJson(std::ostream& out, const RunOptions& o, const RunResult& r) {
  const GasParams& p = o.params;
  const RunSummary s = Summarize(o, r);
  using nlohmann::json;
  json walls = json::object();
  for (int w = 0; w < 6; ++w) walls[kWallNames[w]] = JsonFigure(s.wallPressure[w]);
  const json doc = {
      {"parameters",
       {{"particles", p.N},
        {"radius", p.r},
        {"box", {p.Xmax, p.Ymax, p.Zmax}},
        {"mass", p.m},
        {"dt", p.dt},
        {"steps", p.steps},
        {"seed", o.seed},
        {"rng", WordOf(o.rng)},
        {"tracer", p.tracer ? json(*p.tracer) : json(nullptr)},
        {"pairs", WordOf(o.pairs)},
        {"threads", o.threads},
        {"dynamics", WordOf(o.dynamics)},
        {"boundary", WordOf(p.boundary)},
        {"init", WordOf(o.start.init)},
        {"velocities", WordOf(o.start.velocities)},
        {"start_temperature", o.start.temperature ? json(*o.start.temperature) : json(nullptr)},
        {"boltzmann_constant", kBoltzmann}}},
      {"results",
       {{"steps_done", r.stepsDone},
        {"interrupted", r.interrupted},
        {"time", static_cast<double>(r.stepsDone) * p.dt},
        {"wall_momentum", r.momentum},
        {"pressure", JsonFigure(s.pressure)},
        {"virial_pressure", JsonFigure(s.virialPressure)},
        {"ideal_pressure", s.idealPressure},
        {"pressure_ratio", JsonFigure(s.ratio)},
        {"compressibility", JsonFigure(s.ratio)},  // the ratio is Z = P V / N k T
        {"carnahan_starling", JsonFigure(s.carnahanStarling)},
        {"packing_fraction", s.packingFraction},
        {"temperature", s.temperature},
        {"initial_temperature", s.initialTemperature},
        {"classic_temperature", s.classicTemperature},
        {"kinetic_energy", r.EkStart},
        {"kinetic_energy_start", r.EkStart},
        {"kinetic_energy_end", r.EkEnd},
        {"wall_pressure", walls},
        {"contacts", r.collisions},
        {"collisions", r.collisions},
        {"wall_collisions", o.dynamics == Dynamics::Event ? json(r.wallCollisions) : json(nullptr)},
        {"collision_rate", JsonFigure(s.collisionRate)},
        {"mean_free_time", JsonFigure(1 / s.collisionRate)}}},
      {"timing",
       {{"seconds", r.seconds},
        {"particle_steps_per_second", JsonFigure(s.particleStepsPerSecond)},
        {"collisions_per_second", JsonFigure(s.collisionsPerSecond)}}}};
  out << doc.dump(2) << "\n";
}

void WritePlotScript(std::ostream& out, const RunOptions& o, const RunResult& r, bool png) {
  const GasParams& p = o.params;
  const RunSummary s = Summarize(o, r);
  // A gas at rest (one particle, or speeds that all cancel) still gets a drawable range.
  const double fastest =
      r.finalSpeeds.empty() ? 0 : *std::max_element(r.finalSpeeds.begin(), r.finalSpeeds.end());
  const double top = std::isfinite(fastest) && fastest > 0 ? fastest * 1.0001 : 1;
  // The curve for the temperature the speeds have now; collisions with several partners in a
  // step need not conserve the energy drawn at the start.
  double sumSquares = 0;
  for (double v : r.finalSpeeds) sumSquares += v * v;
  const double kT = r.finalSpeeds.empty()
                        ? kBoltzmann * s.temperature
                        : p.m * sumSquares / (3 * static_cast<double>(r.finalSpeeds.size()));
  const int bins = 60;
  std::vector<double> density(bins, 0);
  const double width = top / bins;
  for (double v : r.finalSpeeds) {
    if (!(v >= 0 && v < top)) continue;
    const int b = std::min(bins - 1, static_cast<int>(v / width));
    density[b] += 1 / (static_cast<double>(r.finalSpeeds.size()) * width);
  }
  out << (png ? "set terminal pngcairo size 1200,500 font 'sans,10'\n"
              : "set terminal svg size 1200,500 dynamic font 'sans,11' background rgb 'white'\n");
  out << "$speeds << EOD\n";
  for (int b = 0; b < bins; ++b)
    out << Exact((b + 0.5) * width) << ' ' << Exact(density[b]) << '\n';
  out << "EOD\n$pressure << EOD\n";
  const std::size_t n = r.runningPressure.size();
  for (const auto& [step, pressure] : r.runningPressure) {
    if (std::isfinite(pressure)) out << step << ' ' << Exact(pressure) << '\n';
  }
  out << "EOD\n"
      << "set multiplot layout 1,2 title \"" << p.N << " particles, radius " << p.r << ", "
      << r.stepsDone << " steps\"\n"
      << "kT = " << Exact(kT) << "\nm = " << Exact(p.m) << "\n"
      << "f(v) = 4*pi*(m/(2*pi*kT))**1.5 * v**2 * exp(-m*v**2/(2*kT))\n"
      << "set title 'Speeds at the end'\nset xlabel 'speed'\nset ylabel 'probability density'\n"
      << "set xrange [0:" << Exact(top) << "]\nset style fill solid 0.4\nset key top right\n"
      << "plot $speeds using 1:2 with boxes lc rgb '#4477aa' title 'simulation'"
      << (kT > 0 && std::isfinite(kT) ? ", f(x) with lines lw 2 lc rgb '#cc3311' title "
                                        "'Maxwell-Boltzmann at the final temperature'"
                                      : "")
      << "\n"
      << "set title '"
      << (p.boundary == Boundary::Periodic ? "Virial pressure" : "Pressure on the walls")
      << "'\nset xlabel 'step'\nset ylabel 'pressure'\n"
      << "set autoscale x\nset yrange [0:*]\nset key bottom right\n"
      << (n == 0 ? "set xrange [0:1]\nplot "
                 : "plot $pressure using 1:2 with lines lw 2 lc rgb '#4477aa' "
                   "title 'measured (running)', ")
      << Exact(std::isfinite(s.idealPressure) ? s.idealPressure : 0)
      << " with lines dt 2 lw 2 lc rgb '#cc3311' title 'ideal gas N k T / V'\n"
      << "unset multiplot\n";
}

}  // namespace gasbox
