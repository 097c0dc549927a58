// --init grow from the options to the start the run begins with.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "TestSupport.h"
#include "lab/options/Options.h"
#include "lab/run/Session.h"
#include "model/HardSpheres.h"
#include "model/Measures.h"
#include "model/PlacedCentres.h"

namespace gasbox {
namespace {

using test::Lab;
using test::Parse;
using test::ReadJson;
using test::RunCommand;
using test::SameBits;
using test::TempDir;

const std::string kDense =
    "--dynamics event --boundary periodic --particles 600 --velocities maxwell --init grow ";

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Each case pairs a command line with the start of the message the parser must give. Only that
// prefix is compared, so a message may carry more detail after it and still pass.
TEST(GrowStart, RefusesRatesTargetsAndRatesWithoutGrowth) {
  const std::pair<std::string, std::string> cases[] = {
      {kDense + "--packing-fraction 0.5 --growth-rate 0",
       "--growth-rate must be from 0.001 to 100; got '0'"},
      {kDense + "--packing-fraction 0.5 --growth-rate -1",
       "--growth-rate must be from 0.001 to 100; got '-1'"},
      {kDense + "--packing-fraction 0.5 --growth-rate inf",
       "--growth-rate must be from 0.001 to 100; got 'inf'"},
      {kDense + "--packing-fraction 0.5 --growth-rate 101",
       "--growth-rate must be from 0.001 to 100; got '101'"},
      {"--dynamics event --packing-fraction 0.3 --growth-rate 1",
       "--growth-rate must be used with --init grow; got '1'"},
      {kDense + "--packing-fraction 0.64", "--init grow takes packing fractions below 0.64"},
      // The option that set the radius is the one to lower.
      {kDense + "--packing-fraction 0.7",
       "--init grow takes packing fractions below 0.64 (random close packing, where growth "
       "jams); 600 spheres of radius 0.653059 (packing fraction 0.7) ask for more: use a lower "
       "--packing-fraction"},
      {"--dynamics event --boundary periodic --particles 100 --init grow --radius 1.2",
       "--init grow takes packing fractions below 0.64 (random close packing, where growth "
       "jams); 100 spheres of radius 1.2 (packing fraction 0.723823) ask for more: use a lower "
       "--radius"},
      // Between walls the bound is lower.
      {"--dynamics event --particles 600 --init grow --packing-fraction 0.6",
       "--init grow takes packing fractions below 0.528"},
      {"--dynamics event --particles 1 --init grow --radius 1",
       "--init grow needs at least 2 particles"},
  };
  // Every refused line must come back from Parse as an EarlyExit with status 2 rather than as
  // RunOptions.
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    const auto result = Parse(Words(line));
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(result));
    const EarlyExit& exit = std::get<EarlyExit>(result);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.message.starts_with(message)) << exit.message;
  }
}

// A rate outside its range is refused while the options are parsed: exit status 2, exactly one
// line on stderr naming --growth-rate, and the --json file never created.
TEST(GrowStart, ARefusedRateExitsTwoBeforeAnyFile) {
  TempDir dir;
  const test::Outcome out = RunCommand(
      Lab(kDense + "--packing-fraction 0.5 --growth-rate 0 --json " + (dir / "a.json").string()));
  EXPECT_EQ(out.status, 2);
  EXPECT_NE(out.err.find("--growth-rate"), std::string::npos) << out.err;
  // Counting newlines checks that the whole error is a single line.
  EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json"));
}

// This is only for lines the test expects to be accepted. If Parse returns an EarlyExit instead,
// std::get throws std::bad_variant_access.
RunOptions Options(const std::string& line) { return std::get<RunOptions>(Parse(Words(line))); }

// Builds the start the run would begin with. An EarlyExit is recorded as a non-fatal failure with
// its message, and then std::get throws because the variant holds no GasState.
GasState Start(const RunOptions& o) {
  auto start = PrepareStart(o);
  if (auto* exit = std::get_if<EarlyExit>(&start)) ADD_FAILURE() << exit->message;
  return std::get<GasState>(std::move(start));
}

// For both generators, the grown start must not depend on the thread count: one and two threads
// give bit-identical positions and velocities.
TEST(GrowStart, GrowsTheSameBitsWithEveryGeneratorAndThreadCount) {
  for (const std::string rng : {"classic", "philox"}) {
    SCOPED_TRACE(rng);
    const std::string line = kDense + "--packing-fraction 0.55 --growth-rate 1 --rng " + rng;
    const GasState one = Start(Options(line + " --threads 1"));
    const GasState two = Start(Options(line + " --threads 2"));
    EXPECT_TRUE(SameBits(one.X, two.X));
    EXPECT_TRUE(SameBits(one.V, two.V));
    const RunOptions o = Options(line);
    // FindOverlap reports no overlap for the positions as grown, but does report one when called
    // with the extra argument 1.001.
    EXPECT_FALSE(FindOverlap(o.params, one.X));
    EXPECT_TRUE(FindOverlap(o.params, one.X, 1.001));
  }
}

// With --temperature 4, the start's Temperature divided by N must be 4 to within 1e-12. The stored
// Ek must also equal the kinetic energy recomputed from V and the mass exactly.
TEST(GrowStart, EndsAtTheTemperatureAskedForOrTheOneDrawn) {
  const RunOptions hot = Options(kDense + "--packing-fraction 0.5 --temperature 4");
  const GasState s = Start(hot);
  EXPECT_NEAR(Temperature(s.Ek) / hot.params.N, 4, 1e-12);
  EXPECT_EQ(s.Ek, KineticEnergy(s.V, hot.params.m));
  // Without one: the kinetic energy the drawn points had.
  RunOptions drawn = Options(kDense + "--packing-fraction 0.5");
  const GasState grown = Start(drawn);
  // The same options switched to a classic start with radius 0 give the points without growth. The
  // grown start must keep their kinetic energy to a relative 1e-12.
  drawn.start.init = InitKind::Classic;
  drawn.params.r = 0;
  const GasState points = Start(drawn);
  EXPECT_NEAR(grown.Ek / points.Ek, 1, 1e-12);
}

// A grown run's JSON summary must record init "grow", growth rate 2 and the packing fraction asked
// for.
TEST(GrowStart, TheSummaryRecordsTheGrowthRate) {
  TempDir dir;
  const std::string json = (dir / "run.json").string();
  ASSERT_EQ(RunCommand(Lab(kDense +
                           "--packing-fraction 0.6 --growth-rate 2 --steps 3 --dt 0.01 "
                           "--quiet --json " +
                           json))
                .status,
            0);
  const nlohmann::json doc = ReadJson(json);
  EXPECT_EQ(doc["parameters"]["init"], "grow");
  EXPECT_EQ(doc["parameters"]["growth_rate"], 2.0);
  EXPECT_NEAR(doc["results"]["packing_fraction"].get<double>(), 0.6, 1e-12);
  // Rewriting the same path with a run that does not grow must leave growth_rate null, not the
  // value from the earlier run.
  ASSERT_EQ(
      RunCommand(Lab("--dynamics event --particles 100 --steps 1 --quiet --json " + json)).status,
      0);
  EXPECT_TRUE(ReadJson(json)["parameters"]["growth_rate"].is_null());
}

}  // namespace
}  // namespace gasbox
