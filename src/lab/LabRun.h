#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <utility>
#include <vector>

#include "lab/LabOptions.h"
#include "model/Measures.h"
#include "model/WallStep.h"

namespace gasbox {

struct LabResult {
  std::int64_t stepsDone = 0;
  bool interrupted = false;
  double momentum = 0;  // handed to the walls, summed in the classic order
  WallImpulse wallMomentum{};
  double Ek = 0;  // after the drift was removed
  std::uint64_t contacts = 0;
  double seconds = 0;
  // (step, running pressure) at about 2000 steps spread over the run, kept for the plot
  std::vector<std::pair<std::int64_t, double>> runningPressure;
  std::vector<double> finalSpeeds;  // kept for the plot
};

// Figures derived from a run.
struct LabSummary {
  double pressure;       // over the six walls together
  double idealPressure;  // N k T / V
  double ratio;
  double temperature;  // per particle
  double classicTemperature;
  std::array<double, 6> wallPressure;
  double particleStepsPerSecond;
};

LabSummary Summarize(const GasParams& p, const LabResult& r);

struct LabIo {
  std::ostream* classicOut = nullptr;  // with --classic-output
  std::ostream* classicErr = nullptr;
  std::ostream* progress = nullptr;  // a terminal, or none
  std::ostream* thermo = nullptr;
  std::ostream* dump = nullptr;
  bool keepPlotData = false;
  const volatile std::sig_atomic_t* stop = nullptr;  // set when the run is to end early
  std::function<void()> checkOutputs;                // throws when an output has failed
};

// The explorer's run: the classic procedure with every model value an option, observed at
// every step by the outputs that were asked for.
LabResult RunLab(const LabOptions& o, const LabIo& io);

void WriteSummary(std::ostream& out, const LabOptions& o, const LabResult& r);
void WriteJson(std::ostream& out, const LabOptions& o, const LabResult& r);
// A gnuplot script drawing the speed distribution and the running pressure.
void WritePlotScript(std::ostream& out, const LabOptions& o, const LabResult& r, bool png);

}  // namespace gasbox
