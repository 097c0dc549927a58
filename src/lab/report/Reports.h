#pragma once

// What a run reports: the figures derived from its sums, as the summary and the JSON give them.

#include <array>
#include <ostream>

#include "lab/options/Options.h"
#include "lab/run/Session.h"
#include "measure/Averages.h"

namespace gasbox {

// Figures derived from a run (NaN where the run has none: no walls, no time), each averaged
// figure's standard error by blocking (AveragedFigure order), and the run's speed.
struct RunSummary : RunFigures {
  std::array<BlockEstimate, kAveragedFigures> estimate;
  double particleStepsPerSecond;
  double collisionsPerSecond;
};

RunSummary Summarize(const RunOptions& o, const RunResult& r);

void WriteSummary(std::ostream& out, const RunOptions& o, const RunResult& r);
void WriteJson(std::ostream& out, const RunOptions& o, const RunResult& r);

}  // namespace gasbox
