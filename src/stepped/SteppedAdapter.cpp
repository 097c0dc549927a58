/*
 * Runs the time-stepped simulation as an Engine that advances the session's GasState in place. The
 * step workspace is built once at construction and reused on every Advance. Each Advance takes one
 * step, with StepMixed when particles have their own sizes or masses and with Step otherwise. It
 * then fills a Sample with that step's wall impulse, contact count, optional contacts and tracer
 * position, and its kinetic energy. Running totals are kept in counts_, and the pressure is taken
 * from the accumulated momentum.
 */
#include "stepped/SteppedAdapter.h"

#include "model/Measures.h"

namespace gasbox {

namespace {

class SteppedEngine final : public Engine {
 public:
  SteppedEngine(const GasParams& p, PairSearch search, unsigned threads, const EngineCounts& sums,
                double EkStart)
      : p_(p),
        search_(search),
        threads_(threads),
        ws_(MakeStepWorkspace(p, threads)),
        counts_(sums),
        EkStart_(EkStart) {}

  EngineSupports Supports() const override { return kSteppedSupports; }

  // One step per call. The result is never empty, so the optional exists only for the Engine
  // interface.
  std::optional<Sample> Advance(GasState& s, const SampleAsk& ask) override {
    Sample sample;
    const bool mixed = Sized(s.sizes);
    if (mixed) {
      StepMixed(s, p_, ws_, counts_.momentum, sample.impulse);
    } else {
      Step(s, p_, search_, ws_, counts_.momentum, sample.impulse);
    }
    // Each overlapping pair found this step counts as one collision, whichever search found it.
    sample.collisions = ws_.contacts.size();
    if (ask.strikes) sample.strikes = ws_.contacts;
    if (ask.tracer) sample.tracer = s.X[*ask.tracer];
    // Points meet only the walls, which keep every speed: their energy is the start's, to the
    // bit, and the step need not read the velocities again.
    sample.Ek = mixed      ? KineticEnergy(s.V, s.sizes, p_.m)
                : p_.r > 0 ? KineticEnergyInBlocks(s.V, p_.m, threads_)
                           : EkStart_;
    // The step's six wall impulses and its collisions are added to totals that continue from the
    // sums given at construction.
    for (int w = 0; w < 6; ++w) counts_.wallMomentum[w] += sample.impulse[w];
    counts_.collisions += sample.collisions;
    sample.pressure = Pressure(p_, ask.step, counts_.momentum);
    return sample;
  }

  EngineCounts Counts() const override { return counts_; }

  void ReadState(GasState&) override {}  // s is the engine's own state

 private:
  GasParams p_;
  PairSearch search_;
  unsigned threads_;
  StepWorkspace ws_;
  EngineCounts counts_;
  double EkStart_;
};

}  // namespace

std::unique_ptr<Engine> MakeSteppedEngine(const GasParams& p, PairSearch search, unsigned threads,
                                          const EngineCounts& sums, double EkStart) {
  return std::make_unique<SteppedEngine>(p, search, threads, sums, EkStart);
}

}  // namespace gasbox
