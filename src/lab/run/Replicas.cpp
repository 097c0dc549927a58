/*
 * Turns one rank's command line into the options of its replica, runs that replica to a JSON
 * report, and on rank 0 merges the replicas' reports into a text summary and a JSON document.
 * ReplicaOptions resolves the options once for the whole line. Where --replicas lists packing
 * fractions, it resolves them again with the rank's fraction given as --packing-fraction, then
 * offsets the seed by the rank. RunReplica advances a session one sample at a time so that stop is
 * heard between samples, and it returns every failure as a status and a message. Combine and the
 * two writers read each run's "results", "parameters" and "timing" objects, and they give combined
 * figures only for seed replicas.
 */
#include "lab/run/Replicas.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <sstream>

#include "lab/io/SafeFiles.h"
#include "lab/io/TextOutputs.h"
#include "lab/options/OptionCheck.h"
#include "lab/report/Provenance.h"
#include "lab/report/Reports.h"
#include "lab/run/Observables.h"
#include "lab/run/Session.h"

namespace gasbox {

using nlohmann::json;

std::variant<RunOptions, EarlyExit> ReplicaOptions(const NamedValues& commandLine,
                                                   std::uint64_t memoryBytes, int rank, int ranks) {
  ParseInputs line;
  line.commandLine = commandLine;
  auto parsed = ResolveOptions(memoryBytes, line);
  // Any early exit from resolving the line alone, such as a refused option, is returned as it is,
  // before any replica check.
  if (!std::holds_alternative<RunOptions>(parsed)) return parsed;
  RunOptions o = std::get<RunOptions>(std::move(parsed));
  const std::string given = "--replicas " + Quote(ReplicasSpelled(o));
  if (!o.replicaFractions.empty()) {
    const auto listed = static_cast<int>(o.replicaFractions.size());
    // For example, "--replicas 0.1,0.2,0.3" under two ranks asks for one fraction for each of the
    // 2 ranks, while under a single rank the message suggests mpirun -np 3.
    if (listed != ranks) {
      const std::string count = Counted(static_cast<std::uint64_t>(listed), "packing fraction");
      if (ranks == 1) {
        return EarlyExit{2, given + " lists " + count +
                                ", one for each rank, and this run has one rank: give one, or "
                                "run under mpirun -np " +
                                std::to_string(listed)};
      }
      return EarlyExit{2, given + " lists " + count + "; give one for each of the " +
                              std::to_string(ranks) + " ranks"};
    }
    // The fractions set each replica's radius.
    for (const char* other : {"radius", "packing-fraction"}) {
      // Either of these options would fix one radius for all ranks, which conflicts with a radius
      // for each fraction.
      if (o.given.count(other)) {
        return EarlyExit{2, given + " sets each replica's radius: leave --" + other +
                                " out, or give --replicas seeds"};
      }
    }
    // The list's length was checked to equal ranks, so any rank from 0 to ranks - 1 indexes it.
    const double eta = o.replicaFractions[static_cast<std::size_t>(rank)];
    ParseInputs inputs = line;
    // The rank's fraction is passed as a named value spelled exactly, so the second resolution
    // checks it as if it had been given as --packing-fraction; its refusals are prefixed with the
    // fraction and the rank.
    inputs.named = {{"packing-fraction", GivenValue{eta, {Exact(eta)}}}};
    auto mine = ResolveOptions(memoryBytes, inputs);
    if (const auto* exit = std::get_if<EarlyExit>(&mine)) {
      return EarlyExit{exit->status, "--replicas packing fraction " + Exact(eta) + " (rank " +
                                         std::to_string(rank) + "): " + exit->message};
    }
    o = std::get<RunOptions>(std::move(mine));
  }
  const std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
  const auto more = static_cast<std::uint32_t>(ranks - 1);
  // Rank k runs seed + k, so the highest rank needs seed + ranks - 1 to fit in 32 bits; with 4
  // ranks the largest seed allowed is 4294967292.
  if (o.seed > most - more) {
    return EarlyExit{2, "--seed must be from 0 to " + std::to_string(most - more) + " with " +
                            std::to_string(ranks) + " replicas (rank k runs --seed plus k); got " +
                            std::to_string(o.seed)};
  }
  o.seed += static_cast<std::uint32_t>(rank);
  o.ranks = ranks;
  const Configuration* file = o.initFile ? o.initFile->read.get() : nullptr;
  // A single rank, or a file without velocities, keeps the file's state; only several ranks
  // started from a file with velocities get velocities drawn.
  if (ranks > 1 && file && !file->V.empty()) {
    // The file's centres for every replica, and velocities of each one's own seed at the
    // file's temperature: its own velocities would run the same gas on every rank.
    const std::string named = "--init " + Quote(o.initFile->path);
    if (o.params.N < 2) {
      return EarlyExit{2, named +
                              " holds one particle, which every replica would run alike "
                              "(drawn velocities of a single particle are at rest once the "
                              "drift is removed): run it without mpirun"};
    }
    const double m = o.params.m;
    const double Ek = EnergyInBlocks(file->V.size(), m, o.threads, [&](std::size_t i) {
      const coord3D& v = file->V[i];
      // A file of momenta is divided by the mass so that the energy is summed from velocities.
      return file->momenta ? coord3D{v.x / m, v.y / m, v.z / m} : v;
    });
    // An explicit --temperature takes precedence; otherwise the file's own temperature, from its
    // kinetic energy per particle, is used.
    const double T = o.start.temperature.value_or(Temperature(Ek) / o.params.N);
    // Written as !(T > 0) so that a NaN temperature is refused too.
    if (!(T > 0)) {
      return EarlyExit{2, named +
                              " holds a gas at rest, which every replica would run alike: "
                              "give --temperature to draw each replica's velocities at it"};
    }
    // Setting drawnAt makes StartFromFile draw each replica's velocities at T from its own seed,
    // in place of the file's velocities.
    o.initFile->drawnAt = T;
  }
  return o;
}

ReplicaReport RunReplica(const RunOptions& o, const StartStop& startStop,
                         const std::function<bool()>& stop) {
  try {
    auto start = PrepareStart(o, startStop);
    if (const auto* exit = std::get_if<EarlyExit>(&start)) {
      // Stopped while placing the spheres: no figures, and nothing wrong.
      if (startStop && startStop()) return {0, ""};
      return {exit->status, exit->message};
    }
    Session session = StartSession(o, std::move(std::get<GasState>(start)));
    RunIo io;
    // RunSteps folds io.poll into the stop check that Advance makes, so a stop is heard even
    // within one sample interval.
    io.poll = stop;  // within a long interval
    // A sample at a time, so that a stop is heard at the next one however short they are.
    RunResult& r = session.r;
    // The loop ends when all steps are done or when RunSteps marks the run interrupted, which it
    // does when the engine returns no sample.
    while (r.stepsDone < o.params.steps && !r.interrupted) {
      if (stop()) {
        r.interrupted = true;
        break;
      }
      RunSteps(session, 1, io);
    }
    // The session is finished even after a stop, so the JSON reports the samples that were done.
    FinishSession(session, io);
    std::ostringstream text;
    WriteJson(text, o, r);
    return {0, text.str()};
  } catch (const AllocationError& e) {
    return {1, "cannot allocate the particle arrays (" + std::to_string(e.bytes) + " bytes)"};
  } catch (const std::bad_alloc&) {
    return {1, "out of memory during the run"};
  } catch (const std::exception& e) {
    // Every rank's report is awaited: a failure must be one too.
    return {1, e.what()};
  }
}

namespace {

// Anything that is not a number, including the null that JsonNumber writes, reads as NaN, so
// missing figures carry NaN through the sums.
double Number(const json& v) {
  return v.is_number() ? v.get<double>() : std::numeric_limits<double>::quiet_NaN();
}

// JSON has no NaN or infinity, so non-finite figures are written as null.
json JsonNumber(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// A figure of one run: its value, its standard error and whether the error settled.
struct RunFigure {
  double value;
  double error;
  bool settled;
};

// A missing figure reads as NaN; a missing or non-object analysis gives a NaN error that counts as
// unsettled. A run without "results" throws from at().
RunFigure FigureOf(const json& run, const std::string& name) {
  const json& results = run.at("results");
  const json analysis = results.value("error_analysis", json::object()).value(name, json());
  return {Number(results.value(name, json())),
          analysis.is_object() ? Number(analysis.value("error", json())) : std::nan(""),
          analysis.is_object() && analysis.value("settled", false)};
}

// The pressure that Z is made of: on the walls, or from the virial in a periodic box.
std::string PressureName(const RunOptions& o) {
  return AllPeriodic(o.params.boundary) ? "virial_pressure" : "pressure";
}

// A value and its error as the summary shows them; where the run's blocks had not settled,
// the error is only a bound from below.
std::string Shown(double value, double error, bool settled) {
  std::ostringstream text;
  if (!std::isfinite(value)) return "n/a";
  // The value is written at the default precision before the precision is cut to two significant
  // digits for the error.
  text << value;
  if (std::isfinite(error)) {
    text.precision(2);
    text << (settled ? " ± " : " ± ≥") << error;
  }
  return text.str();
}

std::string Shown(const RunFigure& f) { return Shown(f.value, f.error, f.settled); }

}  // namespace

CombinedFigure Combine(const std::vector<json>& runs, const std::string& figure) {
  CombinedFigure c;
  // An empty list leaves every field at its default: NaN, and unsettled.
  if (runs.empty()) return c;
  const double K = static_cast<double>(runs.size());
  double sum = 0, squaredErrors = 0;
  bool settled = true;
  for (const json& run : runs) {
    const RunFigure f = FigureOf(run, figure);
    sum += f.value;
    squaredErrors += f.error * f.error;
    settled = settled && f.settled;
  }
  c.mean = sum / K;
  // One NaN value makes the mean NaN; the figure is then returned with no error or scatter.
  if (!std::isfinite(c.mean)) {
    c.mean = std::nan("");
    return c;
  }
  // For example, errors of 0.3 and 0.4 give sqrt(0.25) / 2 = 0.25.
  c.error = std::sqrt(squaredErrors) / K;
  // A single run with a NaN error makes the combined error NaN, and then the figure is not
  // settled.
  c.settled = settled && std::isfinite(c.error);
  if (runs.size() > 1) {
    double spread = 0;
    for (const json& run : runs) {
      const double d = FigureOf(run, figure).value - c.mean;
      spread += d * d;
    }
    // For example, values of 1.0 and 1.2 have a mean of 1.1 and a spread of 0.02, so sqrt(0.02 /
    // 1) / sqrt(2) = 0.1. A single run leaves the scatter as NaN.
    c.scatterError = std::sqrt(spread / (K - 1)) / std::sqrt(K);
  }
  return c;
}

void WriteReplicasSummary(std::ostream& out, const RunOptions& o, const std::vector<json>& runs) {
  const GasParams& p = o.params;
  const bool seeds = o.replicaFractions.empty();
  const std::size_t K = runs.size();
  out << "gasbox-lab: " << K << " replicas, one a rank under mpirun: " << p.N
      << " particles of mass " << p.m;
  // The radius is shown only for seed replicas, because listed fractions give each replica a
  // radius of its own.
  if (seeds) out << " and radius " << p.r;
  out << " in a " << p.Xmax << " x " << p.Ymax << " x " << p.Zmax << " box (" << WordOf(p.boundary)
      << "); " << p.steps << " samples of " << p.dt << "; event dynamics; start "
      << (o.initFile ? "from " + Quote(o.initFile->path) : WordOf(o.start.init)) << ", ";
  if (o.initFile && o.initFile->drawnAt) {
    out << "its centres with velocities of each replica's seed, " << WordOf(o.start.velocities)
        << " at temperature " << *o.initFile->drawnAt;
  } else {
    out << VelocitiesNamed(o);
  }
  // o.seed is rank 0's seed, and each rank k ran o.seed + k.
  out << "; seeds " << o.seed << " to " << o.seed + (K - 1) << "; rng " << WordOf(o.rng) << "\n";
  const std::string pressure = PressureName(o);
  const bool periodic = AllPeriodic(p.boundary);
  double longest = 0;
  bool unsettled = false;
  for (std::size_t k = 0; k < K; ++k) {
    const json& results = runs[k].at("results");
    const json& parameters = runs[k].at("parameters");
    const RunFigure P = FigureOf(runs[k], pressure), Z = FigureOf(runs[k], "compressibility"),
                    T = FigureOf(runs[k], "temperature"),
                    rate = FigureOf(runs[k], "collision_rate");
    // A figure with no error counts as unsettled too, which prints the footnote below.
    for (const RunFigure& f : {P, Z, T, rate}) unsettled = unsettled || !f.settled;
    out << "replica " << k << "           seed " << parameters.value("seed", 0u)
        << ", packing fraction " << Number(results.value("packing_fraction", json())) << ": "
        << (periodic ? "virial pressure " : "pressure ") << Shown(P) << ", Z " << Shown(Z);
    if (const double cs = Number(results.value("carnahan_starling", json())); std::isfinite(cs)) {
      out << " (Carnahan-Starling " << cs << ")";
    }
    out << ", temperature " << Shown(T) << ", collision rate " << Shown(rate);
    if (results.value("interrupted", false)) {
      out << " (interrupted after " << results.value("steps_done", 0) << " samples)";
    }
    out << "\n";
    // A missing time reads as NaN, and std::max then keeps the longest time so far, because
    // comparing with NaN is false.
    longest = std::max(longest, Number(runs[k].at("timing").value("seconds", json())));
  }
  if (seeds) {
    out << "combined            over " << K
        << " replicas: the mean ± its error from the runs' own, sqrt(sum of sigma_k^2) / " << K
        << " (scatter: the standard error of the " << K << " values)\n";
    for (const auto& [name, label] : CombinedFigures(o)) {
      const CombinedFigure c = Combine(runs, std::string(name));
      // Here a figure with no finite mean is left out, while the JSON writes it as nulls.
      if (!std::isfinite(c.mean)) continue;
      std::ostringstream scatter;
      scatter.precision(2);
      scatter << c.scatterError;
      out << label << Shown(c.mean, c.error, c.settled) << "  (scatter ± " << scatter.str()
          << ")\n";
    }
  }
  if (unsettled) {
    out << "± ≥                 the blocks of that run had not settled: its error is a bound "
           "from below\n";
  }
  out << "run time            " << longest << " s (the longest replica)\n";
}

void WriteReplicasJson(std::ostream& out, const RunOptions& o, const std::vector<json>& runs) {
  const bool seeds = o.replicaFractions.empty();
  json doc;
  // The parameters are those of rank 0's run, and the seed is overwritten with the seed as given
  // rather than rank 0's offset one. An empty list of runs starts from an empty object.
  json parameters = runs.empty() ? json::object() : runs[0].at("parameters");
  parameters["seed"] = o.seed;
  parameters["ranks"] = runs.size();
  if (seeds) {
    parameters["replicas"] = "seeds";
  } else {
    parameters["replicas"] = o.replicaFractions;
    // For listed fractions the radius is null here, and each replica's own radius appears in its
    // entry below.
    parameters["radius"] = nullptr;  // each replica's own
  }
  doc["parameters"] = parameters;
  json replicas = json::array();
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const json& results = runs[k].at("results");
    replicas.push_back({{"rank", k},
                        {"seed", runs[k].at("parameters").value("seed", 0u)},
                        {"packing_fraction", results.value("packing_fraction", json())},
                        {"radius", runs[k].at("parameters").value("radius", json())},
                        {"results", results},
                        {"timing", runs[k].at("timing")}});
  }
  doc["replicas"] = replicas;
  if (seeds) {
    json combined = {{"replicas", runs.size()}};
    for (const auto& figure : CombinedFigures(o)) {
      const std::string name(figure.first);
      const CombinedFigure c = Combine(runs, name);
      combined[name] = {{"mean", JsonNumber(c.mean)},
                        {"error", JsonNumber(c.error)},
                        {"settled", c.settled},
                        {"scatter_error", JsonNumber(c.scatterError)}};
    }
    doc["combined"] = combined;
  }
  doc["provenance"] = ProvenanceJson(o);
  // The document is indented by two spaces and keeps non-ASCII characters as they are; invalid
  // UTF-8 is replaced rather than making the dump throw.
  out << doc.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace gasbox
