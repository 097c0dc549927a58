#include "events/EventAdapter.h"

#include "events/EventEngine.h"
#include "model/Measures.h"

namespace gasbox {

namespace {

class EventDynamics final : public Engine {
 public:
  EventDynamics(const GasParams& p, const GasState& s, const EngineCounts& sums)
      : p_(p),
        sizes_(s.sizes),
        es_(MakeEventSystem(p, s.X, s.V, s.image.empty() ? nullptr : &s.image, &sizes_)),
        base_(sums),
        counts_(sums) {}

  EngineSupports Supports() const override { return kEventSupports; }

  // The state is read out of the event system only where the session needs it.
  std::optional<Sample> Advance(GasState& s, const SampleAsk& ask) override {
    const EventCounts before = es_.counts;
    if (gasbox::Advance(es_, p_.dt, ask.stop) < p_.dt) {
      // Stopped within the interval: the state is that of the moment of the stop, and the
      // collisions of the unfinished interval are left out of every sum, as is its time.
      uncounted_.pairCollisions += es_.counts.pairCollisions - before.pairCollisions;
      uncounted_.wallCollisions += es_.counts.wallCollisions - before.wallCollisions;
      uncounted_.virial += es_.counts.virial - before.virial;
      for (int w = 0; w < 6; ++w) {
        uncounted_.wallMomentum[w] += es_.counts.wallMomentum[w] - before.wallMomentum[w];
      }
      return std::nullopt;
    }
    const EventCounts& now = es_.counts;
    Sample sample;
    double momentum = 0;
    for (int w = 0; w < 6; ++w) {
      sample.impulse[w] = now.wallMomentum[w] - before.wallMomentum[w];
      counts_.wallMomentum[w] =
          base_.wallMomentum[w] + (now.wallMomentum[w] - uncounted_.wallMomentum[w]);
      momentum += sample.impulse[w];
    }
    counts_.momentum += momentum;
    sample.collisions = now.pairCollisions - before.pairCollisions;
    counts_.collisions = base_.collisions + (now.pairCollisions - uncounted_.pairCollisions);
    counts_.wallCollisions =
        base_.wallCollisions + (now.wallCollisions - uncounted_.wallCollisions);
    sample.virial = now.virial - before.virial;
    counts_.virial = base_.virial + (now.virial - uncounted_.virial);
    sample.Ek = KineticEnergy(es_);
    const double elapsed = static_cast<double>(ask.step) * p_.dt;
    // A periodic box has no walls: its running pressure is the virial one.
    sample.pressure = AllPeriodic(p_.boundary)
                          ? (2 * sample.Ek + counts_.virial / elapsed) / (3 * Volume(BoxOf(p_)))
                          : Pressure(p_, ask.step, counts_.momentum);
    if (ask.state) ReadState(s);
    return sample;
  }

  EngineCounts Counts() const override { return counts_; }

  void ReadState(GasState& s) override { gasbox::ReadState(es_, s.X, s.V); }

  bool ReportCollisions(const CollisionSink* sink) override {
    report_ = sink;
    es_.report = sink;
    return true;
  }

  std::span<const Image> Images() const override {
    if (!es_.anyPeriodic) return {};
    return {es_.image.data(), es_.image.size()};
  }

  std::optional<double> OwnKineticEnergy() const override { return KineticEnergy(es_); }

  std::optional<ExactEvents> SaveEvents() const override {
    EventCounts before;
    before.pairCollisions = base_.collisions;
    before.wallCollisions = base_.wallCollisions;
    before.virial = base_.virial;
    before.wallMomentum = base_.wallMomentum;
    return ExactEvents{SaveEventState(es_), before, uncounted_};
  }

  void LoadEvents(const ExactEvents& exact) override {
    es_ = RestoreEventSystem(p_, exact.state, &sizes_);
    es_.report = report_;
    base_.collisions = exact.before.pairCollisions;
    base_.wallCollisions = exact.before.wallCollisions;
    base_.virial = exact.before.virial;
    base_.wallMomentum = exact.before.wallMomentum;
    uncounted_ = exact.uncounted;
  }

 private:
  GasParams p_;
  ParticleSizes sizes_;  // each particle's, where the gas has several sizes
  EventSystem es_;
  EngineCounts base_;  // the sums the engine started from
  EngineCounts counts_;
  // Counted by the event system in intervals that a stop cut short: in no sum.
  EventCounts uncounted_;
  const CollisionSink* report_ = nullptr;
};

}  // namespace

std::unique_ptr<Engine> MakeEventDynamics(const GasParams& p, const GasState& s,
                                          const EngineCounts& sums) {
  return std::make_unique<EventDynamics>(p, s, sums);
}

}  // namespace gasbox
