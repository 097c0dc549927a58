/*
 * Turns a run's options and result into the text summary and the JSON document. Summarize and both
 * writers start from ReportOf, which gives the figures the observables compute. WriteSummary
 * prints the parameters, the mixture block for a gas of several sizes, each observable's own lines
 * and the timing. WriteJson builds the parameters, results, timing and provenance, lets each
 * observable (or its kind's absent hook) fill the results, and then adds a reduced-unit copy.
 * Reduced reads the temperature the observables have already written, so it must run after them.
 */
#include "lab/report/Reports.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/Engines.h"
#include "lab/io/SafeFiles.h"
#include "lab/report/Provenance.h"
#include "lab/run/Observables.h"
#include "measure/Shown.h"
#include "model/HardSpheres.h"

namespace gasbox {

RunSummary Summarize(const RunOptions& o, const RunResult& r) {
  const GasParams& p = o.params;
  RunSummary s;
  // The base part of the summary is overwritten whole by the report's figures; the estimates and
  // the rates are then set on top of it.
  static_cast<RunFigures&>(s) = ReportOf(o, r).figures;
  const AveragedFigures* averages = Find<AveragedFigures>(r.observables);
  if (averages) s.estimate = averages->Estimates();
  // This process's pace: a restart's own samples over its own time.
  s.particleStepsPerSecond = static_cast<double>(r.stepsDone - r.stepsBefore) * p.N / r.secondsHere;
  s.collisionsPerSecond = static_cast<double>(r.collisions - r.collisionsBefore) / r.secondsHere;
  return s;
}

namespace {

// What a gas of several sizes is made of: its species, the spread of its radii, and mixture
// theory at its sizes (BMCSL's Z and contact values, from the moments of the radii drawn).
struct MixtureReport {
  // One species: its radius, its mass, its particle count and its share of N.
  struct Kind {
    double r, m;
    std::uint32_t count;
    double fraction;
  };
  std::vector<Kind> species;
  // meanRadius is the number mean of the radii drawn, radiusSpread their standard deviation over
  // that mean, and smallest and largest the extremes of the draw.
  double meanRadius = 0, radiusSpread = 0, smallest = 0, largest = 0;
  double eta = 0, bmcsl = 0;
  std::vector<std::vector<double>> contact;  // g_ij(sigma_ij+) of the species' own radii
};

// Species rows come from the options, but the radius statistics come from the radii actually drawn
// (SizesOfGas), so a polydisperse gas reports its real spread. z.r must hold the N radii: it is
// summed over N and its min and max elements are dereferenced.
MixtureReport MixtureOf(const RunOptions& o) {
  const GasParams& p = o.params;
  MixtureReport m;
  const ParticleSizes z = SizesOfGas(o);
  for (const Species& sp : p.mix.species) {
    m.species.push_back({sp.r, sp.m, sp.count, static_cast<double>(sp.count) / p.N});
  }
  double sum = 0, squares = 0;
  for (const double r : z.r) sum += r;
  m.meanRadius = sum / p.N;
  for (const double r : z.r) squares += (r - m.meanRadius) * (r - m.meanRadius);
  // The standard deviation divides by N, not N-1: radii 1, 1, 2, 2 give mean 1.5, deviation 0.5
  // and a relative spread of 1/3.
  m.radiusSpread = std::sqrt(squares / p.N) / m.meanRadius;
  m.smallest = *std::min_element(z.r.begin(), z.r.end());
  m.largest = *std::max_element(z.r.begin(), z.r.end());
  // The moments are taken of the drawn radii over the box's volume; their xi3 is reported as the
  // packing fraction, and both Z and the contact values are computed from the same moments.
  const DiameterMoments moments = MomentsOf(z.r, Volume(BoxOf(p)));
  m.eta = moments.xi3;
  m.bmcsl = BmcslZ(moments);
  // Builds the full square table over every ordered pair of species, at diameters 2r_a and 2r_b;
  // both writers read only its upper triangle.
  for (const MixtureReport::Kind& a : m.species) {
    m.contact.emplace_back();
    for (const MixtureReport::Kind& b : m.species)
      m.contact.back().push_back(BmcslContact(moments, 2 * a.r, 2 * b.r));
  }
  return m;
}

void WriteMixture(std::ostream& out, const RunOptions& o) {
  const Mixture& mix = o.params.mix;
  const MixtureReport m = MixtureOf(o);
  for (std::size_t k = 0; k < m.species.size(); ++k) {
    const MixtureReport::Kind& a = m.species[k];
    out << "species " << k << "           radius " << a.r << ", mass " << a.m << ", " << a.count
        << " particles (fraction " << a.fraction << ")\n";
  }
  out << "sizes               radius " << m.meanRadius << " on average, from " << m.smallest
      << " to " << m.largest << ", relative spread " << m.radiusSpread;
  // The draw is named only where sizes were drawn; radii read from an init file are reported
  // without it.
  if (mix.polydispersity > 0 && !o.initFile) {
    out << " (drawn " << WordOf(mix.distribution) << " of " << mix.polydispersity
        << (mix.distribution == SizeDistribution::Gaussian ? ", cut at 2 standard deviations" : "")
        << ")";
  }
  out << "\nBMCSL               " << m.bmcsl << "  (mixture Z at packing fraction " << m.eta
      << "); contact values";
  // Only pairs with i <= j are printed, for example g00 g01 g11 for two species.
  for (std::size_t i = 0; i < m.species.size(); ++i) {
    for (std::size_t j = i; j < m.species.size(); ++j) {
      out << " g" << i << j << " " << m.contact[i][j];
    }
  }
  out << "\n";
}

// The start as the summary names it: the word, or the file and its frame.
std::string StartNamed(const RunOptions& o) {
  if (!o.initFile) return WordOf(o.start.init);
  // Uses the frame actually read once the file has been read, and otherwise the frame that was
  // asked for.
  const std::int64_t frame = o.initFile->read ? o.initFile->read->frame : o.initFile->frame;
  return "from " + Quote(o.initFile->path) + " frame " + std::to_string(frame);
}

// A figure's dimension: the powers of length, time and mass, and whether it carries k (the
// thermal conductivity's).
struct Dimension {
  // The exponents of length, time and mass in the figure's unit; boltzmann multiplies that unit by
  // k.
  int length, time, mass;
  bool boltzmann = false;
};

// Each constant is {length, time, mass}: pressure is mass over length and time squared, so {-1,
// -2, 1}.
constexpr Dimension kNumber{0, 0, 0}, kTime{0, 1, 0}, kRate{0, -1, 0}, kPressure{-1, -2, 1},
    kDiffusion{2, -1, 0}, kViscosity{-1, -1, 1}, kConductivity{-1, -1, 0, true};

// The figures of the results that have reduced forms; each one's error and its components
// (each wall's, the tensors') follow it.
constexpr std::pair<const char*, Dimension> kReducedFigures[] = {
    {"time", kTime},
    {"pressure", kPressure},
    {"wall_pressure", kPressure},
    {"virial_pressure", kPressure},
    {"ideal_pressure", kPressure},
    {"compressibility", kNumber},
    {"collision_rate", kRate},
    {"mean_free_time", kTime},
    {"pressure_tensor", kPressure},
    {"pressure_tensor_kinetic", kPressure},
    {"pressure_tensor_collisional", kPressure},
    {"diffusion", kDiffusion},
    {"diffusion_green_kubo", kDiffusion},
    {"diffusion_infinite", kDiffusion},
    {"enskog_diffusion", kDiffusion},
    {"shear_viscosity", kViscosity},
    {"bulk_viscosity", kViscosity},
    {"enskog_shear_viscosity", kViscosity},
    {"enskog_bulk_viscosity", kViscosity},
    {"thermal_conductivity", kConductivity},
    {"enskog_thermal_conductivity", kConductivity},
    {"transport_window", kTime}};

// A figure, or an object of them, over unit; null stays null.
nlohmann::json Over(const nlohmann::json& v, double unit) {
  // Numbers are divided; objects are recursed key by key, so per-wall and tensor objects keep
  // their keys; anything else, arrays included, becomes null.
  if (v.is_number()) return JsonFigure(v.get<double>() / unit);
  if (!v.is_object()) return nullptr;
  nlohmann::json each = nlohmann::json::object();
  for (const auto& [key, item] : v.items()) each[key] = Over(item, unit);
  return each;
}

// The results in reduced units: lengths in sigma (the diameter; of several sizes their mean by
// number), masses in m (likewise), energies in kT at the measured temperature, times in
// sigma sqrt(m / kT). Null for points, which have no diameter, and for a gas at rest.
nlohmann::json Reduced(const RunOptions& o, const nlohmann::json& results,
                       const std::optional<MixtureReport>& mix) {
  using nlohmann::json;
  const GasParams& p = o.params;
  // A gas of one size uses 2r and m directly; a mixture uses the number-mean diameter and the
  // number-mean mass over its species.
  double sigma = 2 * p.r, m = p.m;
  if (mix) {
    sigma = 2 * mix->meanRadius;
    double masses = 0;
    for (const MixtureReport::Kind& k : mix->species) masses += k.m * k.count;
    m = masses / p.N;
  }
  // The temperature comes from the results already written, so the observables must have filled
  // them; a missing or non-numeric value gives NaN and so a null result.
  const json& measured = results.contains("temperature") ? results["temperature"] : json();
  const double kT = measured.is_number() ? kBoltzmann * measured.get<double>() : NAN;
  // The negated comparisons also reject NaN, which fails sigma > 0 and kT > 0.
  if (!(sigma > 0) || !(kT > 0) || !std::isfinite(kT)) return nullptr;
  // The reduced time unit: sigma 2, m 1 and kT 4 give tau 2·sqrt(1/4) = 1.
  const double tau = sigma * std::sqrt(m / kT);
  json reduced = {{"sigma", sigma},
                  {"sigma_is", mix ? "the number-mean diameter" : "the diameter"},
                  {"mass", m},
                  {"mass_is", mix ? "the number-mean mass" : "the mass"},
                  {"kT", kT},
                  {"time_unit", tau},
                  {"density", JsonFigure(p.N * sigma * sigma * sigma / Volume(BoxOf(p)))},
                  {"dt", JsonFigure(p.dt / tau)}};
  // Each figure's unit is sigma^length · tau^time · m^mass, times k for the conductivity. Pressure
  // divides by m/(sigma tau²), which is kT/sigma³. A value and its _error share the unit, and keys
  // missing from the results are skipped.
  for (const auto& [name, d] : kReducedFigures) {
    const double unit = std::pow(sigma, d.length) * std::pow(tau, d.time) * std::pow(m, d.mass) *
                        (d.boltzmann ? kBoltzmann : 1);
    for (const std::string& key : {std::string(name), std::string(name) + "_error"}) {
      if (results.contains(key)) reduced[key] = Over(results[key], unit);
    }
  }
  return reduced;
}

}  // namespace

// Prints one header line of parameters, then the mixture block, a note if the run was interrupted,
// each observable's lines in kind order, the rank traffic and the timing.
void WriteSummary(std::ostream& out, const RunOptions& o, const RunResult& r) {
  const GasParams& p = o.params;
  const RunSummary s = Summarize(o, r);
  const RunReport report = ReportOf(o, r);
  const bool event = o.dynamics == Dynamics::Event;
  out << "gasbox-lab: " << p.N << " particles of ";
  if (Mixed(p)) {
    out << p.mix.species.size() << (p.mix.species.size() == 1 ? " species" : " species")
        << " (radius up to " << p.r << ", mean mass " << p.m << ")";
  } else {
    out << "radius " << p.r << " and mass " << p.m;
  }
  out << " in a " << p.Xmax << " x " << p.Ymax << " x " << p.Zmax << " box (" << WordOf(p.boundary)
      << "); " << p.steps << (event ? " samples " : " steps ") << "of " << p.dt << "; "
      << WordOf(o.dynamics) << " dynamics; start " << StartNamed(o) << ", " << VelocitiesNamed(o)
      << "; seed " << o.seed << "; rng " << WordOf(o.rng);
  // Event dynamics counts samples rather than steps, and its header has no pair method or thread
  // count.
  if (!event) {
    out << "; pairs " << WordOf(o.pairs) << "; " << o.threads
        << (o.threads == 1 ? " thread" : " threads");
  }
  if (o.mpirun) out << "; " << o.ranks << (o.ranks == 1 ? " rank" : " ranks");
  out << "\n";
  if (Mixed(p)) WriteMixture(out, o);
  if (r.interrupted)
    out << "interrupted after " << r.stepsDone << (event ? " samples\n" : " steps\n");
  // Null entries are kinds the options did not ask for.
  for (const auto& observable : r.observables.each) {
    if (observable) observable->Summary(out, report);
  }
  // Traffic is shown per step, and only where at least one step was counted, so the division never
  // has zero steps.
  if (r.traffic && r.traffic->steps > 0) {
    const BrickTraffic& t = *r.traffic;
    const double steps = static_cast<double>(t.steps);
    out << "rank traffic        a step: " << Figure(t.haloBytes / steps) << " bytes of halo in "
        << Figure(t.haloMessages / steps) << " messages, " << Figure(t.movedBytes / steps)
        << " of particles moved, " << Figure(t.sumBytes / steps) << " to sum\n";
  }
  out << "run time            " << r.secondsHere << " s";
  // On a restart it shows both this process's time and the total that includes the earlier pieces.
  if (o.restart) out << " (" << r.seconds << " s with the pieces before the restart)";
  out << ", " << Figure(s.particleStepsPerSecond) << " particle-steps/s";
  if (event) out << ", " << Figure(s.collisionsPerSecond) << " collisions/s";
  out << "\n";
}

// Fills the fixed keys first, then the rank traffic, the mixture keys, each kind's results, the
// reduced units and the provenance, and writes the document indented by two spaces.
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
        {"velocities", VelocitiesNamed(o)},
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
       {{"seconds", r.secondsHere},
        {"total_seconds", r.seconds},
        {"particle_steps_per_second", JsonFigure(s.particleStepsPerSecond)},
        {"collisions_per_second", JsonFigure(s.collisionsPerSecond)}}}};
  // As in the summary, traffic is averaged per step and written only where steps were counted.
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
  // The mixture report is computed once and used by both the mixture keys and the reduced units.
  const std::optional<MixtureReport> mix =
      Mixed(p) ? std::optional<MixtureReport>(MixtureOf(o)) : std::nullopt;
  if (mix) {
    const MixtureReport& m = *mix;
    json species = json::array();
    for (const MixtureReport::Kind& a : m.species) {
      species.push_back(
          {{"radius", a.r}, {"mass", a.m}, {"count", a.count}, {"fraction", a.fraction}});
    }
    json& parameters = doc["parameters"];
    parameters["species"] = species;
    parameters["polydispersity"] = p.mix.polydispersity;
    // The distribution is named only where sizes were drawn with a nonzero polydispersity.
    parameters["size_distribution"] =
        p.mix.polydispersity > 0 ? json(WordOf(p.mix.distribution)) : json(nullptr);
    results["radii"] = {{"mean", m.meanRadius},
                        {"relative_spread", m.radiusSpread},
                        {"smallest", m.smallest},
                        {"largest", m.largest}};
    results["bmcsl"] = JsonFigure(m.bmcsl);
    json contact = json::object();
    for (std::size_t i = 0; i < m.species.size(); ++i) {
      for (std::size_t j = i; j < m.species.size(); ++j) {
        // Keys such as "0-1" name the pair, again only for i <= j.
        contact[std::to_string(i) + "-" + std::to_string(j)] = JsonFigure(m.contact[i][j]);
      }
    }
    results["bmcsl_contact"] = contact;
  }
  const std::vector<ObservableKind>& kinds = ObservableKinds();
  // Observables are indexed like the kinds. Where the result has no entry for a kind, or the kind
  // was not asked for, its absent hook (if it has one) writes the keys that earlier versions
  // always wrote.
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const Observable* observable =
        k < r.observables.each.size() ? r.observables.each[k].get() : nullptr;
    if (observable) {
      observable->Json(results, report);
    } else if (kinds[k].absent) {
      kinds[k].absent(results);
    }
  }
  // This comes after every observable has written, so the temperature and the figures it converts
  // are in place.
  results["reduced"] = Reduced(o, results, mix);
  doc["provenance"] = ProvenanceJson(o);
  // A file name need not be UTF-8 (--init): its stray bytes are shown as U+FFFD.
  out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace gasbox
