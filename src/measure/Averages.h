#pragma once

// The figures every run reports, averaged over the samples after equilibration: the pressure on
// the walls and on each wall, the virial pressure, the compressibility factor, the temperature
// and the collision rate, each mean from the run's sums and each error by blocking.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "measure/BlockAverage.h"
#include "measure/Observable.h"

namespace gasbox {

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

class AveragedFigures : public ObservableOf<AveragedFigures> {
 public:
  // For a gas of p in an engine that supports what it does, averaged after equilibrate samples.
  AveragedFigures(const GasParams& p, const EngineSupports& supports, std::int64_t equilibrate);

  void Record(const Instant& now) override;
  void Summary(std::ostream& out, const RunReport& report) const override;
  void Json(nlohmann::json& results, const RunReport& report) const override;
  void Save(RealRecords& reals, IntegerRecords& integers) const override;
  void Restore(const Resume& from) override;

  // The run's figures: the means from its sums since the averages began.
  RunFigures Figures(const RunTotals& run) const;
  std::array<BlockEstimate, kAveragedFigures> Estimates() const;
  const RunSums& Start() const { return start_; }

 private:
  GasParams p_;
  EngineSupports supports_;
  std::int64_t equilibrate_;
  RunSums start_;  // the run's sums where the averages begin
  std::array<BlockAverager, kAveragedFigures> blocks_{};
};

// The figures replicas of one gas combine, as their JSON results name them, with the label the
// combined summary gives each.
inline constexpr std::pair<std::string_view, std::string_view> kCombinedAverages[] = {
    {"pressure", "pressure            "},
    {"virial_pressure", "virial pressure     "},
    {"compressibility", "ratio               "},
    {"temperature", "temperature         "},
    {"collision_rate", "collision rate      "}};

}  // namespace gasbox
