/*
 * Formats a figure and its blocking error for the text summary and the JSON, with a non-finite
 * value shown as n/a or written as null.
 */
#include "measure/Shown.h"

#include <cmath>
#include <sstream>

namespace gasbox {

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

std::string Error(const BlockEstimate& e) {
  if (!std::isfinite(e.error)) return "";
  std::ostringstream text;
  // In the default float format this gives two significant digits.
  text.precision(2);
  if (e.plateau) {
    text << " ± " << e.error;
  } else {
    text << " ± ≥" << e.error << " (too short a run for the error to settle)";
  }
  return text.str();
}

void PutError(nlohmann::json& results, const std::string& name, const BlockEstimate& e) {
  const bool known = std::isfinite(e.error) && std::isfinite(e.mean);
  // _error stays null until the blocks settle, while error_analysis still keeps the unsettled
  // bound with its settled flag.
  results[name + "_error"] = known && e.plateau ? nlohmann::json(e.error) : nlohmann::json(nullptr);
  results["error_analysis"][name] = {
      {"error", known ? nlohmann::json(e.error) : nlohmann::json(nullptr)},
      {"settled", known && e.plateau},
      {"blocks", e.blocks},
      {"samples", e.samples}};
}

}  // namespace gasbox
