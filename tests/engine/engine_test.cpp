// The engines behind the session's one interface: each what its entry says, each going on from
// the sums it is given.
#include "lab/run/Session.h"
// First, so that nothing else brings MPI in: the MPI engine stays behind the interface.
#ifdef MPI_VERSION
#error "lab/run/Session.h pulls in <mpi.h>"
#endif

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "engine/Engines.h"

namespace gasbox {
namespace {

RunOptions Options(const std::vector<std::string>& args) {
  return std::get<RunOptions>(test::Parse(args));
}

// Sums a checkpoint might hold, none of them zero.
EngineCounts Sums() {
  EngineCounts sums;
  sums.momentum = 1.5;
  sums.wallMomentum = {2, 3, 4, 5, 6, 7};
  sums.collisions = 11;
  sums.wallCollisions = 13;
  sums.virial = 0.25;
  return sums;
}

bool operator==(const EngineSupports& a, const EngineSupports& b) {
  return a.walls == b.walls && a.periodic == b.periodic && a.velocities == b.velocities &&
         a.virial == b.virial && a.wallCollisions == b.wallCollisions;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
};

const Case kCases[] = {
    {"time steps", {"--particles", "400", "--radius", "0.2", "--dt", "0.05"}},
    {"events, walls",
     {"--dynamics", "event", "--particles", "400", "--radius", "0.2", "--dt", "2"}},
    {"events, periodic",
     {"--dynamics", "event", "--boundary", "periodic", "--particles", "400", "--radius", "0.2",
      "--dt", "2"}},
};

TEST(Engines, EachGoesOnFromTheSumsItIsGivenAndIsWhatItsEntrySays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunOptions o = Options(c.args);
    GasState s = std::get<GasState>(PrepareStart(o));
    const double Ek = s.Ek;
    const EngineCounts sums = Sums();
    const std::unique_ptr<Engine> engine = MakeEngine(o, {s, sums, Ek});
    EXPECT_TRUE(engine->Supports() == SupportsOf(o));
    SampleAsk ask;
    ask.step = 1;
    const std::optional<Sample> sample = engine->Advance(s, ask);
    ASSERT_TRUE(sample);
    EXPECT_GT(sample->collisions, 0u);
    const EngineCounts counts = engine->Counts();
    EXPECT_EQ(counts.collisions, sums.collisions + sample->collisions);
    double impulse = 0;
    for (int w = 0; w < 6; ++w) {
      EXPECT_EQ(counts.wallMomentum[w], sums.wallMomentum[w] + sample->impulse[w]) << w;
      impulse += sample->impulse[w];
    }
    // Time steps sum the wall momentum particle by particle, not wall by wall.
    EXPECT_NEAR(counts.momentum, sums.momentum + impulse, 1e-12 * counts.momentum);
    if (SupportsOf(o).virial) {
      EXPECT_EQ(counts.virial, sums.virial + sample->virial);
      EXPECT_NE(sample->virial, 0);
    } else {
      EXPECT_EQ(counts.virial, sums.virial);
    }
    const bool walls = o.params.boundary == Boundary::Walls;
    if (SupportsOf(o).wallCollisions && walls) {
      EXPECT_GT(counts.wallCollisions, sums.wallCollisions);
    } else {
      EXPECT_EQ(counts.wallCollisions, sums.wallCollisions);
    }
    EXPECT_EQ(engine->Images().size(), walls ? 0 : o.params.N);
    // The state it brings is that of the instant sampled.
    engine->ReadState(s);
    EXPECT_NEAR(sample->Ek, KineticEnergy(s.V, o.params.m), 1e-12 * sample->Ek);
  }
}

// An interval a stop cut short is in no sum: the next one counts from where it stopped.
TEST(Engines, AnIntervalCutShortIsInNoSum) {
  // Some 10^5 events an interval; the stop is first asked after a few thousand.
  const RunOptions o =
      Options({"--dynamics", "event", "--particles", "300", "--radius", "0.2", "--dt", "1000"});
  GasState s = std::get<GasState>(PrepareStart(o));
  const EngineCounts sums = Sums();
  const std::unique_ptr<Engine> engine = MakeEngine(o, {s, sums, s.Ek});
  const std::function<bool()> stop = [] { return true; };
  SampleAsk ask;
  ask.step = 1;
  ask.stop = &stop;
  EXPECT_FALSE(engine->Advance(s, ask));
  const EngineCounts cut = engine->Counts();
  EXPECT_EQ(cut.collisions, sums.collisions);
  EXPECT_EQ(cut.wallMomentum, sums.wallMomentum);
  ask.stop = nullptr;
  const std::optional<Sample> sample = engine->Advance(s, ask);
  ASSERT_TRUE(sample);
  const EngineCounts counts = engine->Counts();
  EXPECT_EQ(counts.collisions, sums.collisions + sample->collisions);
  EXPECT_EQ(counts.virial, sums.virial + sample->virial);
  for (int w = 0; w < 6; ++w) {
    EXPECT_EQ(counts.wallMomentum[w], sums.wallMomentum[w] + sample->impulse[w]) << w;
  }
}

}  // namespace
}  // namespace gasbox
