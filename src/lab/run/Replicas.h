#pragma once

// Event dynamics under mpirun: each rank runs a gas of its own, a replica, and rank 0 reports
// them together. Many short independent runs give a figure and its error as one long run would,
// without the ranks ever waiting on each other.

#include <cmath>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "cluster/Commands.h"
#include "lab/options/Options.h"

namespace gasbox {

// The options of rank's replica among ranks, parsed from args: --seed plus rank, and the rank's
// packing fraction where --replicas lists them, from the command line's values commandLine. Refuses
// a list that is not one fraction a rank, a seed that would pass 2^32 - 1, and a fraction that the
// rest of the options refuse (naming
// --replicas and the rank).
std::variant<RunOptions, EarlyExit> ReplicaOptions(const NamedValues& commandLine,
                                                   std::uint64_t memoryBytes, int rank, int ranks);

// One replica from its start to its end, or to the sample at which stop() ended it: its JSON, as
// --json writes a run's, as text; text is empty where startStop() ended it before its start.
// Where it could not run: the exit status and why. startStop may be asked from the start's
// threads; stop only from this one.
ReplicaReport RunReplica(const RunOptions& o, const StartStop& startStop,
                         const std::function<bool()>& stop);

// A figure over K replicas of one gas.
struct CombinedFigure {
  double mean = std::nan("");
  // sqrt(sum of the runs' squared standard errors) / K: each run's own error, by blocking.
  double error = std::nan("");
  bool settled = false;  // every run's error had settled
  // The standard deviation of the K values over sqrt(K): a check on the error, from the spread.
  double scatterError = std::nan("");
};

// The figure (a key of a run's JSON results) over runs, the JSON of each replica.
CombinedFigure Combine(const std::vector<nlohmann::json>& runs, const std::string& figure);

// The summary and the JSON of the replicas from each one's JSON, in rank order; o are rank 0's
// options (--seed as given).
void WriteReplicasSummary(std::ostream& out, const RunOptions& o,
                          const std::vector<nlohmann::json>& runs);
void WriteReplicasJson(std::ostream& out, const RunOptions& o,
                       const std::vector<nlohmann::json>& runs);

}  // namespace gasbox
