#pragma once

// Where a run came from: what made it, where and when, and what it continued. The JSON gives it
// beside the results, and checkpoints keep it, so that a restart's names the whole chain.

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lab/options/Options.h"

namespace gasbox {

// The provenance of a run begun now on this host by commandLine.
Provenance ProvenanceHere(std::vector<std::string> commandLine,
                          std::time_t now = std::time(nullptr));

// An instant as UTC in ISO 8601: 2024-05-01T12:34:56Z.
std::string UtcIso8601(std::time_t t);

// The provenance as the JSON gives it: the version, the command line, the start, the host, the
// threads and ranks, and for a restart the checkpoint with the provenance it keeps (null where
// it keeps none).
nlohmann::json ProvenanceJson(const RunOptions& o);

}  // namespace gasbox
