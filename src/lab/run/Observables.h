#pragma once

// Every kind of observable a run may have, each registered once: when the options ask for it and
// how it is made of them, and what the rest of the explorer asks of its kind (the file of its
// table, what a restart keeps of its settings, the keys it leaves in the JSON where the run has
// none of it, the figures replicas of one gas combine). It lives beside the session because
// making an observable reads the explorer's options; the observables themselves (src/measure/)
// know nothing of them.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lab/checkpoint/Checkpoint.h"
#include "lab/options/Options.h"
#include "lab/run/Session.h"
#include "measure/Observable.h"

namespace gasbox {

struct ObservableKind {
  std::string_view name{};  // the option that asks for it (no dashes), where one does
  bool (*asked)(const RunOptions& o) = nullptr;
  // sizes: each sphere's, where the gas has several sizes (else empty).
  std::unique_ptr<Observable> (*make)(const RunOptions& o, const ParticleSizes& sizes) = nullptr;
  // Needs every particle on one rank at the instants it counts.
  bool wholeGas = false;
  // The file its table goes to, where the options name it; a Simulation keeps the table in
  // memory instead (name=True), read by its method of the same name.
  std::optional<std::string> RunOptions::*file = nullptr;
  std::string_view measured{};   // what the table is, for the method's refusal where not asked
  std::string_view tableHelp{};  // the method's docstring
  // A restart's settings: the checkpoint's where the options leave them out and, where it
  // continues the checkpoint's averages (continued), any other refused.
  std::optional<EarlyExit> (*restart)(RunOptions& o, const nlohmann::json& saved,
                                      const Checkpoint& c, bool continued) = nullptr;
  // The keys of the JSON results earlier versions wrote also for a run without it.
  void (*absent)(nlohmann::json& results) = nullptr;
  // Checkpoint records of its own (by prefix) whose numbers may be negative.
  std::vector<std::string_view> signedRecords{};
  // The figures replicas of one gas combine: their JSON names and summary labels.
  std::span<const std::pair<std::string_view, std::string_view>> combined{};
};

// Every kind, in the order of the summary's lines.
const std::vector<ObservableKind>& ObservableKinds();

// The observables the options ask for, one a kind (none where not asked), of a gas of these
// sizes (where it has several; none given: as the options and seed draw them).
Observables MakeObservables(const RunOptions& o, const ParticleSizes* sizes = nullptr);

// What the run has done, and its figures, as the observables report them.
RunTotals TotalsOf(const RunOptions& o, const RunResult& r);
RunReport ReportOf(const RunOptions& o, const RunResult& r);

// The figures the replicas of one gas of these options combine: JSON names and summary labels.
std::vector<std::pair<std::string_view, std::string_view>> CombinedFigures(const RunOptions& o);

// Whether a checkpoint record of this name may hold negative numbers.
bool SignedRecord(const std::string& name);

}  // namespace gasbox
