#include "lab/LabRun.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "classic/Driver.h"
#include "lab/LabOutputs.h"
#include "model/InitialState.h"
#include "model/MsvcRand.h"

namespace gasbox {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Shown from about a second into the run, twice a second.
struct Progress {
  std::ostream* out;
  Clock::time_point start = Clock::now();
  Clock::time_point next = start + std::chrono::seconds(1);
  bool shown = false;

  void Update(std::int64_t done, std::int64_t total, std::uint32_t N) {
    if (!out || Clock::now() < next) return;
    next = Clock::now() + std::chrono::milliseconds(500);
    const double elapsed = Seconds(start);
    const double rate = static_cast<double>(done) * N / elapsed;
    const double left = elapsed / static_cast<double>(done) * static_cast<double>(total - done);
    *out << "\rstep " << done << "/" << total << ", " << rate << " particle-steps/s, "
         << std::lround(left) << " s left   " << std::flush;
    shown = true;
  }
  void Finish() {
    if (shown) *out << "\r\033[K" << std::flush;
  }
};

// The classic report of the steps that were run, which an interrupt may have cut short.
ClassicReport ReportOfStepsDone(const GasParams& p, const LabResult& r) {
  GasParams done = p;
  done.time = r.stepsDone;
  return MakeReport(done, r.momentum, r.Ek);
}

}  // namespace

LabSummary Summarize(const GasParams& p, const LabResult& r) {
  const double elapsed = static_cast<double>(r.stepsDone) * p.dt;
  const ClassicReport report = ReportOfStepsDone(p, r);
  LabSummary s;
  s.pressure = report.Pwall;
  s.classicTemperature = report.TempExp;
  s.temperature = report.TempExp / p.N;
  s.idealPressure = p.N * kBoltzmann * s.temperature / (p.Xmax * p.Ymax * p.Zmax);
  s.ratio = s.pressure / s.idealPressure;
  const double area[3] = {p.Ymax * p.Zmax, p.Xmax * p.Zmax, p.Xmax * p.Ymax};
  for (int w = 0; w < 6; ++w) s.wallPressure[w] = r.wallMomentum[w] / (area[w / 2] * elapsed);
  s.particleStepsPerSecond = static_cast<double>(r.stepsDone) * p.N / r.seconds;
  return s;
}

LabResult RunLab(const LabOptions& o, const LabIo& io) {
  const GasParams& p = o.params;
  LabResult r;
  GasState s = AllocateGas(p.N);
  MsvcRand rand{o.seed};
  DrawInitialState(s, p, rand);
  r.Ek = s.Ek;
  StepWorkspace ws = MakeStepWorkspace(p);
  auto check = [&] {
    if (io.checkOutputs) io.checkOutputs();
  };
  if (io.thermo) WriteThermoHeader(*io.thermo);
  if (io.dump) WriteXyzFrame(*io.dump, p, 0, s.X, s.V);
  check();

  const std::int64_t plotStride = std::max<std::int64_t>(1, p.time / 2000);
  Progress progress{io.progress};
  const Clock::time_point start = Clock::now();
  for (std::int64_t t = 1; t <= p.time; ++t) {
    if (io.stop && *io.stop) {
      r.interrupted = true;
      break;
    }
    WallImpulse impulse{};
    Step(s, p, o.pairs, ws, r.momentum, impulse);
    r.stepsDone = t;
    for (int w = 0; w < 6; ++w) r.wallMomentum[w] += impulse[w];
    r.contacts += ws.contacts.size();
    const double pressure = Pressure(p, t, r.momentum);
    if (io.classicErr) WriteStrikes(*io.classicErr, ws.contacts);
    if (io.classicOut && p.tracer && *p.tracer < p.N) WriteTrace(*io.classicOut, s.X[*p.tracer]);
    if (io.thermo) {
      const double Ek = KineticEnergy(s.V, p.m);
      WriteThermoRow(*io.thermo, {t, static_cast<double>(t) * p.dt, impulse, pressure, Ek,
                                  Temperature(Ek) / p.N, ws.contacts.size()});
    }
    if (io.dump && static_cast<std::uint64_t>(t) % o.dumpEvery == 0) {
      WriteXyzFrame(*io.dump, p, t, s.X, s.V);
    }
    if (io.keepPlotData && t % plotStride == 0) r.runningPressure.emplace_back(t, pressure);
    check();
    progress.Update(t, p.time, p.N);
  }
  r.seconds = Seconds(start);
  progress.Finish();
  if (io.keepPlotData) {
    r.finalSpeeds.reserve(p.N);
    for (const coord3D& v : s.V) r.finalSpeeds.push_back(dlina(v));
  }
  if (io.classicOut) WriteReport(*io.classicOut, ReportOfStepsDone(p, r));
  return r;
}

namespace {

const char* const kWallNames[6] = {"x_low", "x_high", "y_low", "y_high", "z_low", "z_high"};

}  // namespace

void WriteSummary(std::ostream& out, const LabOptions& o, const LabResult& r) {
  const GasParams& p = o.params;
  const LabSummary s = Summarize(p, r);
  out << "gasbox-lab: " << p.N << " particles of radius " << p.r << " and mass " << p.m << " in a "
      << p.Xmax << " x " << p.Ymax << " x " << p.Zmax << " box; " << p.time << " steps of " << p.dt
      << "; seed " << o.seed << "; pairs " << (o.pairs == PairSearch::All ? "all" : "grid") << "\n";
  if (r.interrupted) out << "interrupted after " << r.stepsDone << " steps\n";
  // Pressures are rates over the elapsed time: a run of no steps has none.
  auto figure = [](double v) {
    std::ostringstream text;
    if (std::isfinite(v)) {
      text << v;
    } else {
      text << "n/a";
    }
    return text.str();
  };
  out << "pressure            " << figure(s.pressure) << "\n"
      << "ideal-gas pressure  " << s.idealPressure << "  (N k T / V, k = " << kBoltzmann << ")\n"
      << "ratio               " << figure(s.ratio) << "\n"
      << "temperature         " << s.temperature << " per particle\n"
      << "wall pressure      ";
  for (int w = 0; w < 6; ++w) out << " " << kWallNames[w] << " " << figure(s.wallPressure[w]);
  out << "\n"
      << "contacts            " << r.contacts << "\n"
      << "run time            " << r.seconds << " s, " << figure(s.particleStepsPerSecond)
      << " particle-steps/s\n";
}

void WriteJson(std::ostream& out, const LabOptions& o, const LabResult& r) {
  const GasParams& p = o.params;
  const LabSummary s = Summarize(p, r);
  using nlohmann::json;
  json walls = json::object();
  for (int w = 0; w < 6; ++w) walls[kWallNames[w]] = s.wallPressure[w];
  const json doc = {
      {"parameters",
       {{"particles", p.N},
        {"radius", p.r},
        {"box", {p.Xmax, p.Ymax, p.Zmax}},
        {"mass", p.m},
        {"dt", p.dt},
        {"steps", p.time},
        {"seed", o.seed},
        {"tracer", p.tracer ? json(*p.tracer) : json(nullptr)},
        {"pairs", o.pairs == PairSearch::All ? "all" : "grid"},
        {"boltzmann_constant", kBoltzmann}}},
      {"results",
       {{"steps_done", r.stepsDone},
        {"interrupted", r.interrupted},
        {"time", static_cast<double>(r.stepsDone) * p.dt},
        {"wall_momentum", r.momentum},
        {"pressure", s.pressure},
        {"ideal_pressure", s.idealPressure},
        {"pressure_ratio", s.ratio},
        {"temperature", s.temperature},
        {"classic_temperature", s.classicTemperature},
        {"kinetic_energy", r.Ek},
        {"wall_pressure", walls},
        {"contacts", r.contacts}}},
      {"timing",
       {{"seconds", r.seconds}, {"particle_steps_per_second", s.particleStepsPerSecond}}}};
  out << doc.dump(2) << "\n";
}

void WritePlotScript(std::ostream& out, const LabOptions& o, const LabResult& r, bool png) {
  const GasParams& p = o.params;
  const LabSummary s = Summarize(p, r);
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
      << "set title 'Pressure on the walls'\nset xlabel 'step'\nset ylabel 'pressure'\n"
      << "set autoscale x\nset yrange [0:*]\nset key bottom right\n"
      << (n == 0 ? "set xrange [0:1]\nplot "
                 : "plot $pressure using 1:2 with lines lw 2 lc rgb '#4477aa' "
                   "title 'measured (running)', ")
      << Exact(std::isfinite(s.idealPressure) ? s.idealPressure : 0)
      << " with lines dt 2 lw 2 lc rgb '#cc3311' title 'ideal gas N k T / V'\n"
      << "unset multiplot\n";
}

}  // namespace gasbox
