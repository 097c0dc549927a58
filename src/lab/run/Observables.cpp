/*
 * Registers each kind of observable once, in a table built on first use, and builds a run's
 * observables and its report from it. Each kind says when the options ask for it, how it is made
 * from the options and the particle sizes, how a restart adopts or refuses its settings, and what
 * JSON keys, signed checkpoint records and combined figures it adds. MakeObservables makes one
 * entry per kind in table order, null where not asked, and the JSON writer relies on that order to
 * pair entries with kinds by position. ReportOf derives the figures from the averaged figures,
 * falling back to an averager of no samples.
 */
#include "lab/run/Observables.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "engine/Engines.h"
#include "lab/io/TextOutputs.h"
#include "measure/Averages.h"
#include "measure/BondOrder.h"
#include "measure/Msd.h"
#include "measure/PartialRdf.h"
#include "measure/Rdf.h"
#include "measure/Transport.h"

namespace gasbox {

namespace {

using nlohmann::json;

// A setting of an observable on a restart that continues its counts: the checkpoint's value
// where the options leave it out; another value is refused, naming both.
template <class T>
std::optional<EarlyExit> Kept(RunOptions& o, const json& stored, const Checkpoint& c,
                              const char* name, T& value, const std::string& what) {
  if (!stored.is_number()) return std::nullopt;
  // The stored number is converted to T before it is compared, so for an integer setting a
  // fractional stored value is truncated first.
  const T theirs = stored.get<T>();
  if (!o.given.count(name)) {
    value = theirs;
  } else if (value != theirs) {
    // Exit code 2. Both values go through Exact as doubles, so integer and real settings read
    // alike; the checkpoint's step is the --equilibrate from which new averages could begin.
    return EarlyExit{2, "--" + std::string(name) + " " + Exact(static_cast<double>(value)) +
                            " differs from the checkpoint's " + Exact(static_cast<double>(theirs)) +
                            ", with which its " + what + " was counted: leave --" + name +
                            " out to continue it, or give --equilibrate " + std::to_string(c.step) +
                            " or more to begin new averages"};
  }
  return std::nullopt;
}

// The MSD the options ask for, from its first origin on; each species' too, of spheres of
// several sizes z.
Msd MakeRunMsd(const RunOptions& o, const ParticleSizes& z) {
  // The longest lag is msdMax/dt rounded, at least 1 step, and origins are spaced by rounding up:
  // msdMax 1.0, dt 0.01 and 8 origins give 100 steps with an origin every 13.
  const std::int64_t longest = std::max<std::int64_t>(1, std::llround(o.msdMax / o.params.dt));
  const std::int64_t every = (longest + o.msdOrigins - 1) / o.msdOrigins;
  Msd msd = MakeMsd(o.params.dt, o.equilibrate, longest, every);
  // Per-species MSDs are followed only for a gas of several sizes.
  if (Mixed(o.params)) FollowSpecies(msd, z.species, o.params.mix.species.size());
  return msd;
}

constexpr std::pair<std::string_view, std::string_view> kCombinedBondOrder[] = {
    {"crystal_fraction", "crystal-like        "}};

// The order of the push_backs fixes each kind's index. The averaged figures come first and are
// asked for by every run; ReportOf and Summarize look them up.
std::vector<ObservableKind> Register() {
  std::vector<ObservableKind> kinds;
  kinds.push_back({
      .name = "",
      .asked = [](const RunOptions&) { return true; },
      .make = [](const RunOptions& o, const ParticleSizes&) -> std::unique_ptr<Observable> {
        return std::make_unique<AveragedFigures>(o.params, SupportsOf(o), o.equilibrate);
      },
      .signedRecords = {"averages_"},
      .combined = kCombinedAverages,
  });
  kinds.push_back({
      .name = "rdf",
      .asked = [](const RunOptions& o) { return o.rdf.has_value(); },
      .make = [](const RunOptions& o, const ParticleSizes& z) -> std::unique_ptr<Observable> {
        const RdfSettings settings{o.rdfMax, o.rdfBins, o.rdfEvery, o.equilibrate};
        // A mixture gets the partial g(r) of each species pair instead of the single one.
        if (Mixed(o.params)) return std::make_unique<PartialRdfObservable>(o.params, z, settings);
        return std::make_unique<RdfObservable>(o.params, settings);
      },
      .wholeGas = true,
      .file = &RunOptions::rdf,
      .measured = "g(r)",
      .tableHelp = "The radial distribution function over the samples after equilibration "
                   "(rdf=True): dict of numpy arrays r, g, g_error (NaN where the error has not "
                   "settled); of several species also g_i_j, g_i_j_error of each pair, on "
                   "r/(r_i+r_j) (the first key) where the radii spread.",
      .restart = [](RunOptions& o, const json& saved, const Checkpoint& c,
                    bool continued) -> std::optional<EarlyExit> {
        // The settings are checked only when averages are continued, g(r) is asked for and the
        // checkpoint holds an "rdf" record of reals; the first refusal ends the chain.
        if (!continued || !o.rdf || !c.reals.count("rdf")) return std::nullopt;
        if (auto why = Kept(o, saved.value("rdf-max", json()), c, "rdf-max", o.rdfMax, "g(r)"))
          return why;
        if (auto why = Kept(o, saved.value("rdf-bins", json()), c, "rdf-bins", o.rdfBins, "g(r)"))
          return why;
        return Kept(o, saved.value("rdf-every", json()), c, "rdf-every", o.rdfEvery, "g(r)");
      },
      .absent = &RdfObservable::JsonAbsent,
  });
  kinds.push_back({
      .name = "msd",
      .asked = [](const RunOptions& o) { return o.msd.has_value(); },
      .make = [](const RunOptions& o, const ParticleSizes& z) -> std::unique_ptr<Observable> {
        return std::make_unique<MsdObservable>(o.params, MakeRunMsd(o, z));
      },
      .wholeGas = true,
      .file = &RunOptions::msd,
      .measured = "the MSD",
      .tableHelp = "The mean squared displacement over the samples after equilibration "
                   "(msd=True, msd_max=): dict of numpy arrays time, msd, msd_error, "
                   "d_green_kubo, d_green_kubo_error (the velocity autocorrelation integrated to "
                   "each time; NaN where an error has not settled); of several species also "
                   "msd_k, msd_k_error of each.",
      .restart = [](RunOptions& o, const json& saved, const Checkpoint& c,
                    bool continued) -> std::optional<EarlyExit> {
        // The origins are followed as far as the checkpointed run did, or a sixteenth of the
        // whole run after equilibration.
        const auto longest = saved.find("msd-max");
        // msdMax is adopted before the continued check, so even fresh averages follow the
        // checkpoint's horizon; with no numeric stored value it falls back to DefaultMsdMax.
        if (o.msd && !o.given.count("msd-max")) {
          o.msdMax = longest != saved.end() && longest->is_number() ? longest->get<double>()
                                                                    : DefaultMsdMax(o);
        }
        if (!continued || !o.msd || !c.integers.count("msd")) return std::nullopt;
        if (auto why = Kept(o, saved.value("msd-max", json()), c, "msd-max", o.msdMax, "MSD"))
          return why;
        return Kept(o, saved.value("msd-origins", json()), c, "msd-origins", o.msdOrigins, "MSD");
      },
      .absent = &MsdObservable::JsonAbsent,
      .signedRecords = {"msd"},
  });
  kinds.push_back({
      .name = "bond-order",
      .asked = [](const RunOptions& o) { return o.bondOrder; },
      .make = [](const RunOptions& o, const ParticleSizes& z) -> std::unique_ptr<Observable> {
        return std::make_unique<BondOrderObservable>(
            o.params, BondOrderSettings{o.bondOrderEvery, o.equilibrate}, z.r);
      },
      .wholeGas = true,
      .restart = [](RunOptions& o, const json&, const Checkpoint& c,
                    bool continued) -> std::optional<EarlyExit> {
        // Its spacing is in its own record: the checkpoint's options keep no setting of it.
        const auto kept = c.integers.find("bond_order");
        // The record must hold exactly one integer, the spacing it was counted with; anything else
        // skips the check.
        if (!continued || !o.bondOrder || kept == c.integers.end() || kept->second.size() != 1) {
          return std::nullopt;
        }
        // Wrapping it as json lets Kept apply its usual numeric check and conversion.
        return Kept(o, json(kept->second[0]), c, "bond-order-every", o.bondOrderEvery,
                    "crystal-like share");
      },
      .combined = kCombinedBondOrder,
  });
  kinds.push_back({
      .name = "pressure-tensor",
      .asked = [](const RunOptions& o) { return o.pressureTensor; },
      .make = [](const RunOptions& o, const ParticleSizes& z) -> std::unique_ptr<Observable> {
        return std::make_unique<PressureTensorObservable>(
            o.params, PressureTensorSettings{o.equilibrate}, z.m);
      },
      .signedRecords = {"pressure_tensor_"},
  });
  kinds.push_back({
      .name = "transport",
      .asked = [](const RunOptions& o) { return o.transport; },
      .make = [](const RunOptions& o, const ParticleSizes&) -> std::unique_ptr<Observable> {
        return std::make_unique<TransportObservable>(
            o.params, TransportSettings{o.transportWindow, o.equilibrate});
      },
      .signedRecords = {"transport_"},
  });
  return kinds;
}

}  // namespace

const std::vector<ObservableKind>& ObservableKinds() {
  // Built on the first call, and C++ initialises a function-local static once even across threads,
  // so every caller sees one table in one order.
  static const std::vector<ObservableKind> kinds = Register();
  return kinds;
}

Observables MakeObservables(const RunOptions& o, const ParticleSizes* sizes) {
  Observables all;
  ParticleSizes drawn;
  // Sizes are drawn from the options and seed only for a mixture whose given sizes are missing or
  // not sized; otherwise the given sizes are passed, or an empty set where none were given.
  if (Mixed(o.params) && (!sizes || !Sized(*sizes))) {
    drawn = SizesOfGas(o);
    sizes = &drawn;
  }
  const ParticleSizes none;
  for (const ObservableKind& kind : ObservableKinds()) {
    all.each.push_back(kind.asked(o) ? kind.make(o, sizes ? *sizes : none) : nullptr);
  }
  return all;
}

RunTotals TotalsOf(const RunOptions& o, const RunResult& r) {
  return {o.params,    o.dynamics == Dynamics::Event, SupportsOf(o), o.equilibrate,
          r.stepsDone, SumsOf(r, r.stepsDone),        r.EkStart};
}

RunReport ReportOf(const RunOptions& o, const RunResult& r) {
  RunReport report{TotalsOf(o, r), {}};
  // Every run has them; a result made by hand may not, and has averages of no sample.
  const AveragedFigures* averages = Find<AveragedFigures>(r.observables);
  // This fallback is built on every call, even when the result has averages.
  const AveragedFigures none(o.params, SupportsOf(o), o.equilibrate);
  report.figures = (averages ? *averages : none).Figures(report.run);
  return report;
}

std::vector<std::pair<std::string_view, std::string_view>> CombinedFigures(const RunOptions& o) {
  std::vector<std::pair<std::string_view, std::string_view>> figures;
  for (const ObservableKind& kind : ObservableKinds()) {
    // Each asked kind's combined figures are appended in kind order.
    if (kind.asked(o)) figures.insert(figures.end(), kind.combined.begin(), kind.combined.end());
  }
  return figures;
}

bool SignedRecord(const std::string& name) {
  for (const ObservableKind& kind : ObservableKinds()) {
    for (std::string_view prefix : kind.signedRecords) {
      // Any name that begins with a registered prefix counts, so "averages_" covers every record
      // that starts with it.
      if (name.starts_with(prefix)) return true;
    }
  }
  return false;
}

}  // namespace gasbox
