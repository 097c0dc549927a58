#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace gasbox {

// Where the centres start: the classic uniform draws (spheres may overlap), random sequential
// insertion (the classic draws, redrawing a centre that overlaps one already placed), a
// face-centred cubic lattice, or points drawn uniformly and grown to spheres under event
// dynamics (Lubachevsky-Stillinger), which reaches densities insertion cannot.
enum class InitKind { Classic, Random, Lattice, Grow };
// How the velocities start: the classic uniform components, or Maxwell-Boltzmann ones.
enum class VelocityKind { Uniform, Maxwell };

// Slow enough that a fluid stays near equilibrium as it grows; about 1 and above jams a glass.
inline constexpr double kDefaultGrowthRate = 0.02;
inline constexpr double kLeastGrowthRate = 0.001;
inline constexpr double kMostGrowthRate = 100;

struct StartSpec {
  InitKind init = InitKind::Classic;
  VelocityKind velocities = VelocityKind::Uniform;
  std::optional<double> temperature;       // per particle (k = 1.38); none: as drawn
  std::uint64_t triesPerParticle = 1000;   // for random insertion, on average
  double growthRate = kDefaultGrowthRate;  // for growth: d(sigma)/dt over sqrt(kT/m)
};

struct StartOutcome {
  bool placed = true;
  std::uint32_t count = 0;  // centres placed
  bool stopped = false;     // the caller asked to stop before the centres were placed
};

// Asked now and then during random insertion, which may take minutes, whether to give up.
using StartStop = std::function<bool()>;
inline constexpr std::uint64_t kTriesBetweenStopChecks = 1 << 16;

}  // namespace gasbox
