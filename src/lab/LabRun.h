#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <utility>
#include <variant>
#include <vector>

#include "lab/LabOptions.h"
#include "model/GasState.h"
#include "model/Measures.h"
#include "model/WallStep.h"

namespace gasbox {

struct LabResult {
  std::int64_t stepsDone = 0;  // sampled instants reached
  bool interrupted = false;
  double momentum = 0;  // handed to the walls, summed in the classic order
  WallImpulse wallMomentum{};
  double EkStart = 0;  // after the drift was removed
  double EkEnd = 0;
  double temperatureSum = 0;         // of the per-particle temperatures of the sampled instants
  std::uint64_t collisions = 0;      // pair collisions (overlapping pairs with time steps)
  std::uint64_t wallCollisions = 0;  // event dynamics
  double virial = 0;                 // event dynamics: sum of r_ij . dp_i over collisions
  double seconds = 0;
  // (step, running pressure) at about 2000 steps spread over the run, kept for the plot
  std::vector<std::pair<std::int64_t, double>> runningPressure;
  std::vector<double> finalSpeeds;  // kept for the plot
};

// Figures derived from a run; NaN where the run has none (no walls, no time).
struct LabSummary {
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
  double particleStepsPerSecond;
  double collisionsPerSecond;
};

LabSummary Summarize(const LabOptions& o, const LabResult& r);

class H5mdTrajectory;

struct LabIo {
  std::ostream* classicOut = nullptr;  // with --classic-output
  std::ostream* classicErr = nullptr;
  std::ostream* progress = nullptr;  // a terminal, or none
  std::ostream* thermo = nullptr;
  std::ostream* dump = nullptr;
  H5mdTrajectory* h5dump = nullptr;  // --dump FILE.h5: the same frames, with the thermo figures
  bool keepPlotData = false;
  const volatile std::sig_atomic_t* stop = nullptr;  // set when the run is to end early
  std::function<void()> checkOutputs;                // throws when an output has failed
};

// The starting state the options ask for, drawn before any file is created; exit status 2
// when the spheres cannot be placed, or overlap where the event dynamics needs them apart.
std::variant<GasState, LabExit> PrepareStart(const LabOptions& o);

// The explorer's run: the classic procedure, or exact event-driven dynamics, with every model
// value an option, observed at every sampled instant by the outputs that were asked for.
LabResult RunLab(const LabOptions& o, GasState start, const LabIo& io);
// The same from a start drawn here; throws std::invalid_argument where PrepareStart refuses.
LabResult RunLab(const LabOptions& o, const LabIo& io);

void WriteSummary(std::ostream& out, const LabOptions& o, const LabResult& r);
void WriteJson(std::ostream& out, const LabOptions& o, const LabResult& r);
// A gnuplot script drawing the speed distribution and the running pressure.
void WritePlotScript(std::ostream& out, const LabOptions& o, const LabResult& r, bool png);

}  // namespace gasbox
