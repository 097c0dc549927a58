#include "lab/report/Reports.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "classic/Driver.h"
#include "engine/Engines.h"
#include "lab/io/SafeFiles.h"
#include "model/HardSpheres.h"

namespace gasbox {

RunSummary Summarize(const RunOptions& o, const RunResult& r) {
  const GasParams& p = o.params;
  // The averages cover the samples after equilibration; with none, every sample.
  const RunSums& start = r.averages.start;
  RunSummary s;
  s.samplesAveraged = r.stepsDone > o.equilibrate ? r.stepsDone - start.step : 0;
  const double elapsed = static_cast<double>(s.samplesAveraged) * p.dt;
  const Box box = BoxOf(p);
  const double volume = Volume(box);
  const bool periodic = AllPeriodic(box.boundary);
  GasParams averaged = p;
  averaged.steps = s.samplesAveraged;
  const ClassicReport report = MakeReport(averaged, r.momentum - start.momentum, r.EkStart);
  s.pressure = periodic ? std::nan("") : report.pressure;
  s.classicTemperature = report.TempExp;
  s.initialTemperature = PerParticleTemperature(r.EkStart, p.N);
  s.temperature = s.samplesAveraged > 0 ? (r.temperatureSum - start.temperatureSum) /
                                              static_cast<double>(s.samplesAveraged)
                                        : s.initialTemperature;
  const double NkT = p.N * kBoltzmann * s.temperature;
  s.idealPressure = NkT / volume;
  s.virialPressure = SupportsOf(o).virial
                         ? (NkT + (r.virial - start.virial) / (3 * elapsed)) / volume
                         : std::nan("");
  s.ratio = (periodic ? s.virialPressure : s.pressure) / s.idealPressure;
  s.packingFraction = PackingFraction(p, p.N);
  const double eta = s.packingFraction;
  s.carnahanStarling = p.r > 0 ? CarnahanStarlingZ(eta) : std::nan("");
  s.collisionRate = 2 * static_cast<double>(r.collisions - start.collisions) / (p.N * elapsed);
  const std::array<double, 3> area = FaceAreas(box);
  for (int w = 0; w < 6; ++w) {
    s.wallPressure[w] = IsWall(box.boundary, w)
                            ? (r.wallMomentum[w] - start.wallMomentum[w]) / (area[w / 2] * elapsed)
                            : std::nan("");
  }
  if (s.samplesAveraged == 0) {
    // Nothing to average: no figure over no time.
    s.pressure = s.virialPressure = s.ratio = s.collisionRate = std::nan("");
    s.wallPressure.fill(std::nan(""));
  }
  for (int k = 0; k < kAveragedFigures; ++k) s.estimate[k] = Estimate(r.averages.blocks[k]);
  if (r.msd && periodic) {
    s.diffusion = Estimate(r.msd->einstein);
    s.diffusionGreenKubo = Estimate(r.msd->greenKubo);
  }
  s.enskogDiffusion =
      p.r > 0 ? EnskogDiffusion(eta, 2 * p.r, kBoltzmann * s.temperature, p.m) : std::nan("");
  s.particleStepsPerSecond = static_cast<double>(r.stepsDone) * p.N / r.seconds;
  s.collisionsPerSecond = static_cast<double>(r.collisions) / r.seconds;
  return s;
}

namespace {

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

// The error of a figure as the summary gives it after the figure: where the blocks have not
// settled, only a bound from below, said as such.
std::string Error(const BlockEstimate& e) {
  if (!std::isfinite(e.error)) return "";
  std::ostringstream text;
  text.precision(2);
  if (e.plateau) {
    text << " ± " << e.error;
  } else {
    text << " ± ≥" << e.error << " (too short a run for the error to settle)";
  }
  return text.str();
}

// The mean free time's error from the collision rate's: tau = 1 / rate.
BlockEstimate FreeTimeError(const BlockEstimate& rate) {
  BlockEstimate e = rate;
  e.mean = 1 / rate.mean;
  e.error = rate.error / (rate.mean * rate.mean);
  return e;
}

// results.<name>_error (null where the blocks did not settle) and its analysis.
void PutError(nlohmann::json& results, const std::string& name, const BlockEstimate& e) {
  const bool known = std::isfinite(e.error) && std::isfinite(e.mean);
  results[name + "_error"] = known && e.plateau ? nlohmann::json(e.error) : nlohmann::json(nullptr);
  results["error_analysis"][name] = {
      {"error", known ? nlohmann::json(e.error) : nlohmann::json(nullptr)},
      {"settled", known && e.plateau},
      {"blocks", e.blocks},
      {"samples", e.samples}};
}

void WriteDiffusion(std::ostream& out, const GasParams& p, const Msd& msd, const RunSummary& s) {
  if (AnyWall(p.boundary)) {
    out << "diffusion           n/a  (walls bound the displacement; the MSD is as moved)\n";
    return;
  }
  const double longest = static_cast<double>(msd.lags.back()) * msd.dt;
  out << "diffusion           D " << Figure(s.diffusion.mean) << Error(s.diffusion)
      << "  (MSD rise from " << static_cast<double>(msd.lags[msd.window]) * msd.dt << " to "
      << longest << ", " << s.diffusion.samples << " origins)\n"
      << "                    D " << Figure(s.diffusionGreenKubo.mean)
      << Error(s.diffusionGreenKubo) << "  (Green-Kubo, velocity autocorrelation)";
  if (p.r > 0) out << "; Enskog " << Figure(s.enskogDiffusion);
  out << "\n";
}

}  // namespace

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
  const bool event = o.dynamics == Dynamics::Event;
  const EngineSupports supports = SupportsOf(o);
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
  out << "averages            over " << s.samplesAveraged << (event ? " samples" : " steps");
  if (o.equilibrate > 0) out << " after " << o.equilibrate << " of equilibration";
  out << (s.samplesAveraged >= static_cast<std::int64_t>(kMinBlocks)
              ? "; errors are standard errors by blocking\n"
              : "; too few for error bars (" + std::to_string(kMinBlocks) + " or more)\n");
  const auto& e = s.estimate;
  out << "pressure            " << Figure(s.pressure) << Error(e[kPressureFigure])
      << (AllPeriodic(p.boundary) ? "  (no walls)" : "") << "\n";
  if (supports.virial) {
    out << "virial pressure     " << Figure(s.virialPressure) << Error(e[kVirialPressureFigure])
        << "  (bulk, from the collisions)\n";
  }
  out << "ideal-gas pressure  " << s.idealPressure
      << "  (N k T / V at the measured T, k = " << kBoltzmann << ")\n"
      << "ratio               " << Figure(s.ratio) << Error(e[kCompressibilityFigure])
      << "  (compressibility factor Z = P V / N k T)\n";
  if (p.r > 0) {
    out << "Carnahan-Starling   " << s.carnahanStarling << "  at packing fraction "
        << s.packingFraction << "\n";
  }
  out << "temperature         " << s.temperature << Error(e[kTemperatureFigure])
      << " per particle, measured (" << s.initialTemperature << " at the start)\n";
  if (AnyWall(p.boundary)) {
    out << "wall pressure      ";
    for (int w = 0; w < kFaces; ++w) {
      if (!IsWall(p.boundary, w)) continue;
      out << " " << FaceName(w) << " " << Figure(s.wallPressure[w])
          << Error(e[kWallPressureFigure + w]);
    }
    out << "\n";
  }
  if (supports.wallCollisions) {
    out << "collisions          " << r.collisions << " pair, " << r.wallCollisions << " wall; "
        << Figure(s.collisionRate) << Error(e[kCollisionRateFigure])
        << " per particle per unit time, mean free time " << Figure(1 / s.collisionRate)
        << Error(FreeTimeError(e[kCollisionRateFigure])) << "\n";
  } else {
    out << "contacts            " << r.collisions << "\n";
  }
  if (r.rdf && p.r > 0) {
    const BlockEstimate contact = Estimate(r.rdf->contact);
    out << "contact value       g(sigma+) " << Figure(contact.mean) << Error(contact)
        << "  (from g(r) over " << r.rdf->samples
        << " samples; 1 + 4 eta g = " << Figure(1 + 4 * s.packingFraction * contact.mean) << ")\n";
  }
  if (r.msd) WriteDiffusion(out, p, *r.msd, s);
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
  using nlohmann::json;
  json wallPressure = json::object();
  for (int w = 0; w < kFaces; ++w) wallPressure[FaceName(w)] = JsonFigure(s.wallPressure[w]);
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
        {"wall_pressure", wallPressure},
        {"contacts", r.collisions},
        {"collisions", r.collisions},
        {"wall_collisions", SupportsOf(o).wallCollisions ? json(r.wallCollisions) : json(nullptr)},
        {"collision_rate", JsonFigure(s.collisionRate)},
        {"mean_free_time", JsonFigure(1 / s.collisionRate)},
        {"samples_averaged", s.samplesAveraged}}},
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
  const auto& e = s.estimate;
  const bool walls = AnyWall(p.boundary);
  BlockEstimate none;
  PutError(results, "pressure", walls ? e[kPressureFigure] : none);
  PutError(results, "virial_pressure", SupportsOf(o).virial ? e[kVirialPressureFigure] : none);
  PutError(results, "compressibility", e[kCompressibilityFigure]);
  PutError(results, "pressure_ratio", e[kCompressibilityFigure]);
  PutError(results, "temperature", e[kTemperatureFigure]);
  PutError(results, "collision_rate", e[kCollisionRateFigure]);
  PutError(results, "mean_free_time", FreeTimeError(e[kCollisionRateFigure]));
  json wallErrors = json::object();
  for (int w = 0; w < kFaces; ++w) {
    json one = json::object();
    PutError(one, FaceName(w), IsWall(p.boundary, w) ? e[kWallPressureFigure + w] : none);
    wallErrors[FaceName(w)] = one[FaceName(w) + "_error"];
  }
  results["wall_pressure_error"] = wallErrors;
  const BlockEstimate contact = r.rdf && p.r > 0 ? Estimate(r.rdf->contact) : none;
  results["contact_value"] = JsonFigure(contact.mean);
  PutError(results, "contact_value", contact);
  results["diffusion"] = JsonFigure(s.diffusion.mean);
  PutError(results, "diffusion", s.diffusion);
  results["diffusion_green_kubo"] = JsonFigure(s.diffusionGreenKubo.mean);
  PutError(results, "diffusion_green_kubo", s.diffusionGreenKubo);
  results["enskog_diffusion"] = JsonFigure(s.enskogDiffusion);
  // A file name need not be UTF-8 (--init): its stray bytes are shown as U+FFFD.
  out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace gasbox
