#include "lab/report/Reports.h"

#include <nlohmann/json.hpp>

#include "engine/Engines.h"
#include "lab/io/SafeFiles.h"
#include "lab/run/Observables.h"
#include "measure/Shown.h"

namespace gasbox {

RunSummary Summarize(const RunOptions& o, const RunResult& r) {
  const GasParams& p = o.params;
  RunSummary s;
  static_cast<RunFigures&>(s) = ReportOf(o, r).figures;
  const AveragedFigures* averages = Find<AveragedFigures>(r.observables);
  if (averages) s.estimate = averages->Estimates();
  s.particleStepsPerSecond = static_cast<double>(r.stepsDone) * p.N / r.seconds;
  s.collisionsPerSecond = static_cast<double>(r.collisions) / r.seconds;
  return s;
}

namespace {

// The start as the summary names it: the word, or the file and its frame.
std::string StartNamed(const RunOptions& o) {
  if (!o.initFile) return WordOf(o.start.init);
  const std::int64_t frame = o.initFile->read ? o.initFile->read->frame : o.initFile->frame;
  return "from " + Quote(o.initFile->path) + " frame " + std::to_string(frame);
}

}  // namespace

void WriteSummary(std::ostream& out, const RunOptions& o, const RunResult& r) {
  const GasParams& p = o.params;
  const RunSummary s = Summarize(o, r);
  const RunReport report = ReportOf(o, r);
  const bool event = o.dynamics == Dynamics::Event;
  out << "gasbox-lab: " << p.N << " particles of radius " << p.r << " and mass " << p.m << " in a "
      << p.Xmax << " x " << p.Ymax << " x " << p.Zmax << " box (" << WordOf(p.boundary) << "); "
      << p.steps << (event ? " samples " : " steps ") << "of " << p.dt << "; " << WordOf(o.dynamics)
      << " dynamics; start " << StartNamed(o) << ", " << WordOf(o.start.velocities) << "; seed "
      << o.seed << "; rng " << WordOf(o.rng);
  if (!event) {
    out << "; pairs " << WordOf(o.pairs) << "; " << o.threads
        << (o.threads == 1 ? " thread" : " threads");
  }
  if (o.mpirun) out << "; " << o.ranks << (o.ranks == 1 ? " rank" : " ranks");
  out << "\n";
  if (r.interrupted)
    out << "interrupted after " << r.stepsDone << (event ? " samples\n" : " steps\n");
  for (const auto& observable : r.observables.each) {
    if (observable) observable->Summary(out, report);
  }
  if (r.traffic && r.traffic->steps > 0) {
    const BrickTraffic& t = *r.traffic;
    const double steps = static_cast<double>(t.steps);
    out << "rank traffic        a step: " << Figure(t.haloBytes / steps) << " bytes of halo in "
        << Figure(t.haloMessages / steps) << " messages, " << Figure(t.movedBytes / steps)
        << " of particles moved, " << Figure(t.sumBytes / steps) << " to sum\n";
  }
  out << "run time            " << r.seconds << " s, " << Figure(s.particleStepsPerSecond)
      << " particle-steps/s";
  if (event) out << ", " << Figure(s.collisionsPerSecond) << " collisions/s";
  out << "\n";
}

void WriteJson(std::ostream& out, const RunOptions& o, const RunResult& r) {
  const GasParams& p = o.params;
  const RunSummary s = Summarize(o, r);
  const RunReport report = ReportOf(o, r);
  using nlohmann::json;
  json doc = {
      {"parameters",
       {{"particles", p.N},
        {"radius", p.r},
        {"box", BoxOf(p).L},
        {"mass", p.m},
        {"dt", p.dt},
        {"steps", p.steps},
        {"seed", o.seed},
        {"rng", WordOf(o.rng)},
        {"tracer", p.tracer ? json(*p.tracer) : json(nullptr)},
        {"pairs", o.dynamics == Dynamics::Event ? json(nullptr) : json(WordOf(o.pairs))},
        {"threads", o.threads},
        {"ranks", o.ranks},
        {"dynamics", WordOf(o.dynamics)},
        {"boundary", WordOf(p.boundary)},
        {"init", o.initFile ? "file" : WordOf(o.start.init)},
        {"init_file", o.initFile ? json(o.initFile->path) : json(nullptr)},
        {"init_frame", o.initFile
                           ? json(o.initFile->read ? o.initFile->read->frame : o.initFile->frame)
                           : json(nullptr)},
        {"velocities", WordOf(o.start.velocities)},
        {"start_temperature", o.start.temperature ? json(*o.start.temperature) : json(nullptr)},
        {"growth_rate", o.start.init == InitKind::Grow ? json(o.start.growthRate) : json(nullptr)},
        {"equilibrate", o.equilibrate},
        {"boltzmann_constant", kBoltzmann}}},
      {"results",
       {{"steps_done", r.stepsDone},
        {"interrupted", r.interrupted},
        {"time", static_cast<double>(r.stepsDone) * p.dt},
        {"wall_momentum", r.momentum},
        {"kinetic_energy", r.EkStart},
        {"kinetic_energy_start", r.EkStart},
        {"kinetic_energy_end", r.EkEnd},
        {"contacts", r.collisions},
        {"collisions", r.collisions},
        {"wall_collisions",
         SupportsOf(o).wallCollisions ? json(r.wallCollisions) : json(nullptr)}}},
      {"timing",
       {{"seconds", r.seconds},
        {"particle_steps_per_second", JsonFigure(s.particleStepsPerSecond)},
        {"collisions_per_second", JsonFigure(s.collisionsPerSecond)}}}};
  if (r.traffic && r.traffic->steps > 0) {
    const BrickTraffic& t = *r.traffic;
    const double steps = static_cast<double>(t.steps);
    doc["timing"]["rank_traffic"] = {{"steps", t.steps},
                                     {"halo_bytes_per_step", t.haloBytes / steps},
                                     {"halo_messages_per_step", t.haloMessages / steps},
                                     {"moved_bytes_per_step", t.movedBytes / steps},
                                     {"sum_bytes_per_step", t.sumBytes / steps}};
  }
  json& results = doc["results"];
  const std::vector<ObservableKind>& kinds = ObservableKinds();
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const Observable* observable =
        k < r.observables.each.size() ? r.observables.each[k].get() : nullptr;
    if (observable) {
      observable->Json(results, report);
    } else if (kinds[k].absent) {
      kinds[k].absent(results);
    }
  }
  // A file name need not be UTF-8 (--init): its stray bytes are shown as U+FFFD.
  out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace gasbox
