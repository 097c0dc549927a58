#pragma once

// How the reports show a figure and its error by blocking, the same for every observable.

#include <nlohmann/json.hpp>
#include <string>

#include "measure/BlockAverage.h"

namespace gasbox {

// A figure that a run may not have (a rate over no time, a wall pressure without walls): its
// text, or n/a.
std::string Figure(double v);

// A figure in the JSON: null where the run does not have it.
nlohmann::json JsonFigure(double v);

// The error of a figure as the summary gives it after the figure: where the blocks have not
// settled, only a bound from below, said as such; nothing where there is no error at all.
std::string Error(const BlockEstimate& e);

// results.<name>_error (null where the blocks did not settle) and its analysis.
void PutError(nlohmann::json& results, const std::string& name, const BlockEstimate& e);

}  // namespace gasbox
