#pragma once

#include <array>
#include <cstdint>

#include "measure/BlockAverage.h"
#include "model/WallStep.h"

namespace gasbox {

// The run's sums at the instant its averages begin: after the samples of equilibration, which
// the outputs show but no average includes.
struct RunSums {
  std::int64_t step = 0;
  double momentum = 0;
  WallImpulse wallMomentum{};
  double temperatureSum = 0;
  std::uint64_t collisions = 0;
  std::uint64_t wallCollisions = 0;
  double virial = 0;
};

// The figures averaged over the samples, each with its error by blocking.
enum AveragedFigure : int {
  kPressureFigure,
  kWallPressureFigure,  // six: x low, x high, y low, ... z high
  kVirialPressureFigure = kWallPressureFigure + 6,
  kCompressibilityFigure,
  kTemperatureFigure,
  kCollisionRateFigure,
  kAveragedFigures
};

struct RunAverages {
  RunSums start;
  std::array<BlockAverager, kAveragedFigures> blocks{};
};

}  // namespace gasbox
