#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cluster/Traffic.h"
#include "events/EventState.h"
#include "model/Collision.h"
#include "model/GasState.h"
#include "model/PairStep.h"
#include "model/Vectors.h"
#include "model/WallStep.h"

namespace gasbox {

// What an engine brings from one sampled instant.
struct Sample {
  WallImpulse impulse{};  // handed to the walls in the interval
  double pressure = 0;    // running
  double Ek = 0;
  std::uint64_t collisions = 0;  // in the interval
  double virial = 0;             // of the collisions in the interval, where the engine has one
  // The overlapping pairs of the step in order, where asked; valid until the next Advance.
  std::span<const Contact> strikes;
  std::optional<coord3D> tracer;  // the traced particle's position, where asked
};

// What the session asks of the next sampled instant.
struct SampleAsk {
  std::int64_t step = 0;  // the instant's number, counted from the run's start
  bool state = false;     // positions and velocities into the GasState at that instant
  bool strikes = false;   // the overlapping pairs
  std::optional<std::uint32_t> tracer;
  // Asked during long stretches of work (an interval of many events) whether to stop short.
  const std::function<bool()>* stop = nullptr;
};

// The run's sums as the engine keeps them, going on from those it was started with (a
// checkpoint's): each engine adds in its own order, which a restart must repeat to the bit.
struct EngineCounts {
  double momentum = 0;  // handed to the walls, summed in the classic order
  WallImpulse wallMomentum{};
  std::uint64_t collisions = 0;  // pair collisions (overlapping pairs with time steps)
  std::uint64_t wallCollisions = 0;
  double virial = 0;                    // sum of r_ij . dp_i over the collisions
  std::optional<BrickTraffic> traffic;  // what the ranks sent each other, where they share the gas
};

// What an engine can do; options it cannot honour are refused before a run.
struct EngineSupports {
  bool walls = false;           // a closed box, the pressure measured on its walls
  bool periodic = false;        // periodic axes
  bool velocities = false;      // particles that move: a kinetic energy and a temperature
  bool virial = false;          // the pressure from the momentum the collisions exchange
  bool wallCollisions = false;  // the collisions with the walls, counted one by one
};

// Named records a checkpoint keeps, of doubles and of integers.
using RealRecords = std::map<std::string, std::vector<double>>;
using IntegerRecords = std::map<std::string, std::vector<std::int64_t>>;

// Rows [first, first + rows) of the gas by particle number.
using StateRows = std::function<void(std::uint64_t first, std::uint64_t rows, const coord3D* X,
                                     const coord3D* V)>;

// A dynamics as the session drives it, from one sampled instant to the next. An abstract class,
// as HOOMD-blue's integrators are: it is called once a sample, so a virtual call costs nothing
// beside the interval's work, and each engine keeps its state in its own shape behind it. A
// type-erased value would add copies, which no run makes of its engine.
//
// The session's GasState is passed in, not held: the time-stepped engine steps it in place;
// the others keep the gas their own way and bring it there when asked.
class Engine {
 public:
  virtual ~Engine() = default;

  virtual EngineSupports Supports() const = 0;

  // Runs to the next sampled instant. None when ask.stop cut the interval short: its work is
  // then in no sum, and the state is that of the moment of the stop.
  virtual std::optional<Sample> Advance(GasState& s, const SampleAsk& ask) = 0;

  virtual EngineCounts Counts() const = 0;

  // Brings positions and velocities to s at the current instant.
  virtual void ReadState(GasState& s) = 0;

  // Whether s holds the gas only from ReadState to ReleaseState (rank 0 of an MPI run, where
  // the ranks hold it): a reader may then take its arrays.
  virtual bool LendsState() const { return false; }
  virtual void ReleaseState(GasState&) {}

  // The current instant's positions and velocities, a run of particles at a time: from s, where
  // ReadState brought them (or the engine steps s itself).
  virtual void Windows(const GasState& s, const StateRows& rows) {
    rows(0, s.X.size(), s.X.data(), s.V.data());
  }

  // Reports each collision to sink from now on, where the engine can (it must outlive the
  // engine); false where it cannot.
  virtual bool ReportCollisions(const CollisionSink* /*sink*/) { return false; }

  // The box lengths each particle has crossed, by particle number; empty outside a periodic box.
  virtual std::span<const Image> Images() const { return {}; }

  // The kinetic energy summed from a state of the engine's own; a piece of a run that samples
  // nothing ends with it.
  virtual std::optional<double> OwnKineticEnergy() const { return std::nullopt; }

  // The engine's own state beyond what every checkpoint keeps (the gas, its images, the run's
  // sums), as records under names of the engine's own, for a restart to the bit. A restarted
  // engine, made from the checkpoint's gas and sums, is given the checkpoint's records.
  virtual void SaveState(RealRecords&, IntegerRecords&) const {}
  virtual void LoadState(const RealRecords&, const IntegerRecords&) {}

  // The event engine's calendar (a pending event, a cell list entry and an own clock a particle)
  // is no handful of records: a checkpoint keeps it in a typed layout of its own. The other
  // engines have none, and refuse one.
  virtual std::optional<ExactEvents> SaveEvents() const { return std::nullopt; }
  virtual void LoadEvents(const ExactEvents&) {
    throw EventStateError("an event state is given to an engine of time steps");
  }
};

}  // namespace gasbox
