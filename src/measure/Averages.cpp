/*
 * Accumulates the per-sample figures of a run after equilibration into block averagers, and turns
 * the run's cumulative sums into averaged figures. Record is called at each sampled instant. At
 * the instant equal to equilibrate it snapshots the sums into start_, and it feeds every later
 * instant's figures into the blocks. Figures subtracts start_ from the final sums, while Estimates
 * gives each block's standard error for Summary and Json. Save and Restore carry start_ and the
 * blocks through a checkpoint in one fixed record layout.
 */
#include "measure/Averages.h"

#include <cmath>
#include <string>

#include "measure/Shown.h"
#include "model/HardSpheres.h"
#include "model/Measures.h"

namespace gasbox {

namespace {

// The mean free time's error from the collision rate's: tau = 1 / rate.
BlockEstimate FreeTimeError(const BlockEstimate& rate) {
  // First-order propagation, d(1/x) = dx / x^2. A rate of 2 ± 0.1 gives a time of 0.5 ± 0.025. The
  // copy keeps the rate's other fields.
  BlockEstimate e = rate;
  e.mean = 1 / rate.mean;
  e.error = rate.error / (rate.mean * rate.mean);
  return e;
}

}  // namespace

AveragedFigures::AveragedFigures(const GasParams& p, const EngineSupports& supports,
                                 std::int64_t equilibrate)
    : p_(p), supports_(supports), equilibrate_(equilibrate) {}

void AveragedFigures::Record(const Instant& now) {
  // The snapshot comes before the return, so the instant that ends equilibration is the baseline
  // but is not itself averaged.
  if (now.t == equilibrate_) start_ = now.sums;
  if (now.t <= equilibrate_) return;
  // The figures of this one interval; its pressures are the thermo row's.
  const GasParams& p = p_;
  const Sample& sample = now.sample;
  auto& blocks = blocks_;
  const Box box = BoxOf(p);
  const double volume = Volume(box);
  const double T = now.figures.temperature;
  const double ideal = p.N * kBoltzmann * T / volume;
  double pressure = NAN;
  if (AnyWall(box.boundary)) {
    const std::array<double, 3> area = FaceAreas(box);
    for (int w = 0; w < 6; ++w) {
      if (!IsWall(box.boundary, w)) continue;
      // Pressure on one wall during one step is its impulse over area times dt. Faces come in
      // pairs per axis, so face w uses area[w / 2]; for example, face 3 uses area[1].
      AddSample(blocks[kWallPressureFigure + w], sample.impulse[w] / (area[w / 2] * p.dt));
    }
    // Pressure stays NaN without walls, unless the virial supplies it below.
    pressure = now.figures.pressure;
    AddSample(blocks[kPressureFigure], pressure);
  }
  if (supports_.virial) {
    AddSample(blocks[kVirialPressureFigure], now.figures.virialPressure);
    // In a fully periodic box no wall receives momentum, so Z comes from the virial pressure.
    if (AllPeriodic(box.boundary)) pressure = now.figures.virialPressure;
  }
  // A gas at rest has no compressibility factor, nor has one without walls or a virial.
  if (ideal > 0 && !std::isnan(pressure)) {
    AddSample(blocks[kCompressibilityFigure], pressure / ideal);
  }
  AddSample(blocks[kTemperatureFigure], T);
  // The factor 2 counts both partners of each pair collision. For example, 50 collisions with N =
  // 100 and dt = 0.01 give 2 * 50 / 1 = 100 per particle per unit time.
  AddSample(blocks[kCollisionRateFigure],
            2 * static_cast<double>(sample.collisions) / (p.N * p.dt));
}

RunFigures AveragedFigures::Figures(const RunTotals& run) const {
  const GasParams& p = run.params;
  // The averages cover the samples after equilibration; with none, every sample.
  const RunSums& start = start_;
  const RunSums& now = run.sums;
  RunFigures s;
  // For example, stepsDone 1000 with the snapshot at step 200 gives 800 averaged samples. With
  // equilibrate 0 the snapshot is at step 0, so every sample counts.
  s.samplesAveraged = run.stepsDone > run.equilibrate ? run.stepsDone - start.step : 0;
  const double elapsed = static_cast<double>(s.samplesAveraged) * p.dt;
  const Box box = BoxOf(p);
  const double volume = Volume(box);
  const bool periodic = AllPeriodic(box.boundary);
  // The classic report's pressure and temperature, over the samples averaged.
  GasParams averaged = p;
  // The copy makes Pressure divide by the averaged samples rather than the run's full step count.
  averaged.steps = s.samplesAveraged;
  s.pressure =
      periodic ? std::nan("") : Pressure(averaged, averaged.steps, now.momentum - start.momentum);
  s.classicTemperature = Temperature(run.EkStart);
  s.initialTemperature = PerParticleTemperature(run.EkStart, p.N);
  // The mean of the per-sample temperatures over the averaged samples; with none, the start's
  // temperature is used instead.
  s.temperature = s.samplesAveraged > 0 ? (now.temperatureSum - start.temperatureSum) /
                                              static_cast<double>(s.samplesAveraged)
                                        : s.initialTemperature;
  const double NkT = p.N * kBoltzmann * s.temperature;
  s.idealPressure = NkT / volume;
  s.virialPressure = run.supports.virial
                         ? (NkT + (now.virial - start.virial) / (3 * elapsed)) / volume
                         : std::nan("");
  s.ratio = (periodic ? s.virialPressure : s.pressure) / s.idealPressure;
  s.packingFraction = PackingFraction(p, p.N);
  const double eta = s.packingFraction;
  // Without a radius there is no packing, so the Carnahan-Starling value is NaN.
  s.carnahanStarling = p.r > 0 ? CarnahanStarlingZ(eta) : std::nan("");
  s.collisionRate = 2 * static_cast<double>(now.collisions - start.collisions) / (p.N * elapsed);
  const std::array<double, 3> area = FaceAreas(box);
  for (int w = 0; w < 6; ++w) {
    s.wallPressure[w] = IsWall(box.boundary, w) ? (now.wallMomentum[w] - start.wallMomentum[w]) /
                                                      (area[w / 2] * elapsed)
                                                : std::nan("");
  }
  // Zero samples make elapsed zero, so the divisions above gave infinities or NaN; they are all
  // replaced with NaN.
  if (s.samplesAveraged == 0) {
    // Nothing to average: no figure over no time.
    s.pressure = s.virialPressure = s.ratio = s.collisionRate = std::nan("");
    s.wallPressure.fill(std::nan(""));
  }
  s.enskogDiffusion =
      p.r > 0 ? EnskogDiffusion(eta, 2 * p.r, kBoltzmann * s.temperature, p.m) : std::nan("");
  return s;
}

std::array<BlockEstimate, kAveragedFigures> AveragedFigures::Estimates() const {
  std::array<BlockEstimate, kAveragedFigures> e;
  for (int k = 0; k < kAveragedFigures; ++k) e[k] = Estimate(blocks_[k]);
  return e;
}

void AveragedFigures::Summary(std::ostream& out, const RunReport& report) const {
  const RunTotals& run = report.run;
  const GasParams& p = run.params;
  const RunFigures& s = report.figures;
  const bool event = run.events;
  out << "averages            over " << s.samplesAveraged << (event ? " samples" : " steps");
  if (run.equilibrate > 0) out << " after " << run.equilibrate << " of equilibration";
  // Error bars are promised only when there are at least kMinBlocks samples to block.
  out << (s.samplesAveraged >= static_cast<std::int64_t>(kMinBlocks)
              ? "; errors are standard errors by blocking\n"
              : "; too few for error bars (" + std::to_string(kMinBlocks) + " or more)\n");
  const auto e = Estimates();
  out << "pressure            " << Figure(s.pressure) << Error(e[kPressureFigure])
      << (AllPeriodic(p.boundary) ? "  (no walls)" : "") << "\n";
  if (run.supports.virial) {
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
  // Engines that count wall collisions get the full line with rate and mean free time; the others
  // report only the contact count.
  if (run.supports.wallCollisions) {
    out << "collisions          " << run.sums.collisions << " pair, " << run.sums.wallCollisions
        << " wall; " << Figure(s.collisionRate) << Error(e[kCollisionRateFigure])
        << " per particle per unit time, mean free time " << Figure(1 / s.collisionRate)
        << Error(FreeTimeError(e[kCollisionRateFigure])) << "\n";
  } else {
    out << "contacts            " << run.sums.collisions << "\n";
  }
}

void AveragedFigures::Json(nlohmann::json& results, const RunReport& report) const {
  using nlohmann::json;
  const RunTotals& run = report.run;
  const RunFigures& s = report.figures;
  json wallPressure = json::object();
  for (int w = 0; w < kFaces; ++w) wallPressure[FaceName(w)] = JsonFigure(s.wallPressure[w]);
  results["pressure"] = JsonFigure(s.pressure);
  results["virial_pressure"] = JsonFigure(s.virialPressure);
  results["ideal_pressure"] = s.idealPressure;
  results["pressure_ratio"] = JsonFigure(s.ratio);
  // The same value is written under two keys, each with the same error below.
  results["compressibility"] = JsonFigure(s.ratio);  // the ratio is Z = P V / N k T
  results["carnahan_starling"] = JsonFigure(s.carnahanStarling);
  results["packing_fraction"] = s.packingFraction;
  results["temperature"] = s.temperature;
  results["initial_temperature"] = s.initialTemperature;
  results["classic_temperature"] = s.classicTemperature;
  results["wall_pressure"] = wallPressure;
  results["collision_rate"] = JsonFigure(s.collisionRate);
  results["mean_free_time"] = JsonFigure(1 / s.collisionRate);
  results["samples_averaged"] = s.samplesAveraged;
  results["enskog_diffusion"] = JsonFigure(s.enskogDiffusion);
  const auto e = Estimates();
  const Boundaries& boundary = run.params.boundary;
  const bool walls = AnyWall(boundary);
  // A default estimate is passed for figures the run cannot measure.
  BlockEstimate none;
  PutError(results, "pressure", walls ? e[kPressureFigure] : none);
  PutError(results, "virial_pressure", run.supports.virial ? e[kVirialPressureFigure] : none);
  PutError(results, "compressibility", e[kCompressibilityFigure]);
  PutError(results, "pressure_ratio", e[kCompressibilityFigure]);
  PutError(results, "temperature", e[kTemperatureFigure]);
  PutError(results, "collision_rate", e[kCollisionRateFigure]);
  PutError(results, "mean_free_time", FreeTimeError(e[kCollisionRateFigure]));
  json wallErrors = json::object();
  for (int w = 0; w < kFaces; ++w) {
    json one = json::object();
    // PutError writes the key name + "_error". The temporary object lets each face's error be
    // picked out and nested under its face name.
    PutError(one, FaceName(w), IsWall(boundary, w) ? e[kWallPressureFigure + w] : none);
    wallErrors[FaceName(w)] = one[FaceName(w) + "_error"];
  }
  results["wall_pressure_error"] = wallErrors;
}

void AveragedFigures::Save(RealRecords& reals, IntegerRecords& integers) const {
  // Where they begin, and every level of every figure's blocks.
  const RunSums& start = start_;
  // Layout: three integers (step, collisions, wallCollisions) and nine reals (momentum,
  // temperatureSum, virial, then the six wall momenta). Restore reads this same order.
  integers["averages_start"] = {start.step, static_cast<std::int64_t>(start.collisions),
                                static_cast<std::int64_t>(start.wallCollisions)};
  std::vector<double>& sums = reals["averages_start"];
  sums = {start.momentum, start.temperatureSum, start.virial};
  sums.insert(sums.end(), start.wallMomentum.begin(), start.wallMomentum.end());
  PutBlocks(reals, integers, "averages_blocks", blocks_.data(), blocks_.size());
}

void AveragedFigures::Restore(const Resume& from) {
  // Continued where the run keeps the checkpoint's equilibration; begun afresh where it asks
  // for another (which the restart's options allowed).
  const std::int64_t savedFrom =
      from.options.is_object() ? from.options.value("equilibrate", std::int64_t{0}) : 0;
  // Another equilibration length, or a checkpoint without blocks, means the averages start over.
  if (equilibrate_ != savedFrom || !from.integers.contains("averages_blocks")) {
    // Afresh: from this instant where the equilibration ends here, else when it ends.
    if (equilibrate_ == from.step) start_ = from.sums;
    return;
  }
  std::array<BlockAverager, kAveragedFigures> blocks{};
  if (!GetBlocks(from.reals, from.integers, "averages_blocks", blocks.data(), blocks.size())) {
    throw TornRecords("the checkpoint's averages are torn");
  }
  const std::vector<std::int64_t>& at = IntegersOf(from.integers, "averages_start", 3);
  const std::vector<double>& sums = RealsOf(from.reals, "averages_start", 9);
  // blocks_ and start_ change only after every record was read, so a throw leaves them as they
  // were.
  blocks_ = blocks;
  // The fields follow RunSums' order as in SumsOf: step, momentum, six wall momenta,
  // temperatureSum, collisions, wallCollisions and virial.
  start_ = {at[0],
            sums[0],
            {sums[3], sums[4], sums[5], sums[6], sums[7], sums[8]},
            sums[1],
            static_cast<std::uint64_t>(at[1]),
            static_cast<std::uint64_t>(at[2]),
            sums[2]};
}

}  // namespace gasbox
