#pragma once

// What a run reports: the figures derived from its sums, as the summary and the JSON give them.

#include <array>
#include <ostream>

#include "lab/options/Options.h"
#include "lab/run/Session.h"

namespace gasbox {

// Figures derived from a run; NaN where the run has none (no walls, no time).
struct RunSummary {
  double pressure;        // on the six walls together
  double virialPressure;  // event dynamics: kinetic part plus the collisions'
  double idealPressure;   // N k T / V at the measured temperature
  // Measured pressure (virial when periodic) over the ideal one: the compressibility factor.
  double ratio;
  double carnahanStarling;
  double packingFraction;
  double temperature;  // per particle, mean of the sampled instants
  double initialTemperature;
  double classicTemperature;
  double collisionRate;  // per particle per unit time
  std::array<double, 6> wallPressure;
  std::int64_t samplesAveraged;  // after equilibration
  // Each averaged figure's standard error by blocking (AveragedFigure order).
  std::array<BlockEstimate, kAveragedFigures> estimate;
  // Self-diffusion in a periodic box with the MSD asked for: from its slope (Einstein) and from
  // the velocity autocorrelation (Green-Kubo), each a mean over time origins; Enskog's beside.
  BlockEstimate diffusion, diffusionGreenKubo;
  double enskogDiffusion;
  double particleStepsPerSecond;
  double collisionsPerSecond;
};

RunSummary Summarize(const RunOptions& o, const RunResult& r);

void WriteSummary(std::ostream& out, const RunOptions& o, const RunResult& r);
void WriteJson(std::ostream& out, const RunOptions& o, const RunResult& r);

}  // namespace gasbox
