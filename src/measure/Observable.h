#pragma once

// A measurement that plugs into a run. Told of every sampled instant, with the particles at the
// instants it asks for them, it gives its lines of the summary, its keys of the JSON results,
// its table (a CSV file, a dict of arrays in Python), its state for a checkpoint, and the
// figures replicas of one gas combine. The run, the reports and the checkpoint ask each
// observable a run has and name none; src/lab/run/Observables.cpp registers each once and
// creates it from the options.

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "measure/Records.h"
#include "model/Collision.h"
#include "model/GasParams.h"
#include "model/Vectors.h"
#include "model/WallStep.h"

namespace gasbox {

// The run's sums at an instant: where its averages begin, and where they stand.
struct RunSums {
  std::int64_t step = 0;
  double momentum = 0;
  WallImpulse wallMomentum{};
  double temperatureSum = 0;
  std::uint64_t collisions = 0;
  std::uint64_t wallCollisions = 0;
  double virial = 0;
};

// A sample's own figures, worked out once for its thermo row and every observable.
struct SampleFigures {
  double temperature = 0;       // per particle
  double pressure = NAN;        // on the walls in this interval alone; NaN without walls
  double virialPressure = NAN;  // of this interval (event dynamics); NaN otherwise
};

// The particle arrays an observable may ask for at an instant, or'ed. Each costs: the event
// engine keeps its own state, which is read out only at the instants something asks for it.
enum ParticleNeeds : unsigned {
  kNoParticles = 0,
  kPositions = 1,   // wrapped into the box along periodic axes
  kVelocities = 2,  //
  kUnwrapped = 4,   // positions with the box lengths each particle crossed added back
};

// The arrays asked for at an instant; null where none asked.
struct Particles {
  const GasParams* box = nullptr;  // extents and boundary
  const std::vector<coord3D>* X = nullptr;
  const std::vector<coord3D>* V = nullptr;
  const std::vector<coord3D>* unwrapped = nullptr;
};

// One sampled instant, as each observable is told of it.
struct Instant {
  std::int64_t t;  // from 1
  const Sample& sample;
  const SampleFigures& figures;
  const RunSums& sums;  // the run's, this sample's included
  Particles particles;
};

// What a run has done, as its reports read it.
struct RunTotals {
  GasParams params;              // steps: the sampled instants asked for
  bool events = false;           // sampling intervals of event dynamics, rather than time steps
  EngineSupports supports{};     // what the run's engine measures (a virial, wall collisions)
  std::int64_t equilibrate = 0;  // the samples no average includes
  std::int64_t stepsDone = 0;
  RunSums sums;  // now
  double EkStart = 0;
};

// The run's figures from its sums over the samples averaged; NaN where the run has none (no
// walls, no time).
struct RunFigures {
  double pressure = NAN;        // on the six walls together
  double virialPressure = NAN;  // event dynamics: kinetic part plus the collisions'
  double idealPressure = NAN;   // N k T / V at the measured temperature
  // Measured pressure (virial when periodic) over the ideal one: the compressibility factor.
  double ratio = NAN;
  double carnahanStarling = NAN;
  double packingFraction = NAN;
  double temperature = NAN;  // per particle, mean of the sampled instants
  double initialTemperature = NAN;
  double classicTemperature = NAN;
  double collisionRate = NAN;  // per particle per unit time
  std::array<double, 6> wallPressure{NAN, NAN, NAN, NAN, NAN, NAN};
  std::int64_t samplesAveraged = 0;  // after equilibration
  double enskogDiffusion = NAN;      // theory at the measured temperature, beside a measured D
};

struct RunReport {
  RunTotals run;
  RunFigures figures;
};

// Where a restart takes an observable's state from.
struct Resume {
  const RealRecords& reals;
  const IntegerRecords& integers;
  const nlohmann::json& options;  // the checkpointed run's, as kept (not an object if unreadable)
  std::int64_t step;              // the checkpoint's instant
  const RunSums& sums;            // the run's at it
};

// A table an observable writes: each column's name and values, a row an entry.
struct TableColumn {
  std::string name;
  std::vector<double> values;
  bool always = false;  // written even where not finite; else such a cell is left empty
};
using Table = std::vector<TableColumn>;

class Observable {
 public:
  virtual ~Observable() = default;
  virtual std::unique_ptr<Observable> Clone() const = 0;

  // While the run goes: the arrays Record needs at sampled instant t (ParticleNeeds, or'ed).
  virtual unsigned Needs(std::int64_t /*t*/) const { return kNoParticles; }
  virtual void Record(const Instant& now) = 0;
  // Where a piece of the run begins at instant t (0, or a checkpoint's): the arrays Begin needs
  // of that instant, which is no sample of the piece.
  virtual unsigned NeedsAtBegin(std::int64_t /*t*/) const { return kNoParticles; }
  virtual void Begin(std::int64_t /*t*/, const Particles& /*particles*/) {}
  // Each collision, where asked for (event dynamics; see Collision).
  virtual bool WantsCollisions() const { return false; }
  virtual void Collide(const Collision& /*collision*/) {}

  // Reports: lines of the summary, keys of the JSON results, and the table, if any.
  virtual void Summary(std::ostream& /*out*/, const RunReport& /*report*/) const {}
  virtual void Json(nlohmann::json& /*results*/, const RunReport& /*report*/) const {}
  virtual std::optional<Table> Tabulate() const { return std::nullopt; }

  // Checkpoints: the state under record names of its own, and back (Restore may leave the
  // observable as created, to begin afresh, or throw TornRecords).
  virtual void Save(RealRecords& /*reals*/, IntegerRecords& /*integers*/) const {}
  virtual void Restore(const Resume& /*from*/) {}
};

// Clone for an observable that copies as a value.
template <class Derived>
class ObservableOf : public Observable {
 public:
  std::unique_ptr<Observable> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

// The observables of a run, one a registered kind, none where the run does not measure it.
struct Observables {
  std::vector<std::unique_ptr<Observable>> each;

  Observables() = default;
  Observables(Observables&&) = default;
  Observables& operator=(Observables&&) = default;
  Observables(const Observables& other) {
    for (const auto& o : other.each) each.push_back(o ? o->Clone() : nullptr);
  }
  Observables& operator=(const Observables& other) {
    if (this != &other) *this = Observables(other);
    return *this;
  }
  bool empty() const { return each.empty(); }
};

// The observable of type T among them, or none.
template <class T>
const T* Find(const Observables& all) {
  for (const auto& o : all.each) {
    if (const auto* found = dynamic_cast<const T*>(o.get())) return found;
  }
  return nullptr;
}

}  // namespace gasbox
