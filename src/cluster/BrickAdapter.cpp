/*
 * Puts the brick engine behind the Engine interface. Each Advance leads one shared step from rank
 * 0, turns the tally into a Sample and updates the running momentum, per-wall and collision sums.
 * State is read by gathering it back, either whole or a window at a time. One factory starts from
 * a gas rank 0 holds and then frees; the other starts from a Philox draw the ranks make
 * themselves.
 */
#include "cluster/BrickAdapter.h"

#include "cluster/Commands.h"
#include "model/Measures.h"
#include "stepped/SteppedAdapter.h"

namespace gasbox {

namespace {

class SharedSteppedEngine final : public Engine {
 public:
  SharedSteppedEngine(BrickEngine bricks, const GasParams& p, const EngineCounts& sums,
                      double EkStart)
      : e_(std::move(bricks)), p_(p), counts_(sums), EkStart_(EkStart) {}

  EngineSupports Supports() const override { return kSteppedSupports; }

  std::optional<Sample> Advance(GasState&, const SampleAsk& ask) override {
    BrickStepAsk asked;
    // The energy sum costs an exchange among the ranks, so it is asked for only when particles
    // have a radius.
    asked.energy = p_.r > 0;
    asked.strikes = ask.strikes;
    asked.tracer = ask.tracer;
    // counts_.momentum is passed as the running wall momentum that Pressure reads below.
    tally_ = LeadStep(e_, counts_.momentum, asked);
    Sample sample;
    sample.impulse = tally_.impulse;
    sample.collisions = tally_.contacts;
    if (ask.strikes) sample.strikes = tally_.strikes;
    sample.tracer = tally_.tracer;
    // Points meet only the walls, which keep every speed: their energy is the start's.
    sample.Ek = p_.r > 0 ? tally_.Ek : EkStart_;
    for (int w = 0; w < 6; ++w) counts_.wallMomentum[w] += sample.impulse[w];
    counts_.collisions += sample.collisions;
    // ask.step is the number of steps the pressure is averaged over.
    sample.pressure = Pressure(p_, ask.step, counts_.momentum);
    return sample;
  }

  EngineCounts Counts() const override {
    EngineCounts counts = counts_;
    // The traffic totals are added up only on rank 0.
    counts.traffic = e_.total;
    return counts;
  }

  void ReadState(GasState& s) override { LeadGather(e_, s.X, s.V); }

  bool LendsState() const override { return true; }

  void ReleaseState(GasState& s) override {
    // Swapping with an empty vector releases the memory, which clear would keep.
    std::vector<coord3D>().swap(s.X);
    std::vector<coord3D>().swap(s.V);
  }

  // A window at a time, so that rank 0 never holds the whole gas.
  void Windows(const GasState&, const StateRows& rows) override { LeadGatherWindows(e_, rows); }

 private:
  BrickEngine e_;
  GasParams p_;
  EngineCounts counts_;
  double EkStart_;
  BrickTally tally_;  // the last step's, whose strikes the sample shows
};

}  // namespace

std::unique_ptr<Engine> ShareSteppedEngine(const Cluster& c, const GasParams& p, unsigned threads,
                                           GasState& s, const EngineCounts& sums, double EkStart) {
  auto engine =
      std::make_unique<SharedSteppedEngine>(LeadBricks(c, p, threads, s.X, s.V), p, sums, EkStart);
  // Rank 0 keeps none of the gas it handed out.
  for (auto* v : {&s.X, &s.V, &s.NewX, &s.NewV}) std::vector<coord3D>().swap(*v);
  return engine;
}

std::unique_ptr<Engine> DrawSteppedEngine(const Cluster& c, const GasParams& p, unsigned threads,
                                          const StartSpec& spec, std::uint32_t seed, GasState& s) {
  DrawnStart drawn;
  BrickEngine bricks = LeadPhiloxDraw(c, p, threads, spec, seed, drawn);
  // Only P and Ek are set; the particle arrays of s are left as they are.
  s.P = drawn.P;
  s.Ek = drawn.Ek;
  // The sums start from zero, and the drawn energy is the one points keep.
  return std::make_unique<SharedSteppedEngine>(std::move(bricks), p, EngineCounts{}, drawn.Ek);
}

}  // namespace gasbox
