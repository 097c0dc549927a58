// Averages after equilibration, with their errors: the samples the outputs show but no average
// includes, and restarts that continue the averages or begin new ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <sstream>

#include "TestSupport.h"
#include "lab/options/Options.h"
#include "lab/report/Reports.h"
#include "lab/run/Session.h"

namespace gasbox {
namespace {

using test::Parse;
using test::ReadJson;
using test::RunCommand;
using test::TempDir;

RunOptions Options(const std::vector<std::string>& args) {
  auto parsed = Parse(args);
  if (auto* exit = std::get_if<EarlyExit>(&parsed)) ADD_FAILURE() << exit->message;
  return std::get<RunOptions>(parsed);
}

// The averages are those of the thermo rows after the first K, whichever the dynamics.
TEST(Averages, EquilibrationIsInNoAverage) {
  const std::vector<std::string> runs[] = {
      {"--particles", "2000", "--radius", "0.1", "--steps", "60"},
      {"--dynamics", "event", "--particles", "1000", "--radius", "0.2", "--dt", "0.05", "--steps",
       "60"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[1]);
    for (const std::int64_t K : {0, 1, 25, 59, 60, 80}) {
      SCOPED_TRACE(K);
      std::vector<std::string> withK = args;
      withK.insert(withK.end(), {"--equilibrate", std::to_string(K)});
      const RunOptions o = Options(withK);
      std::vector<ThermoRow> rows;
      RunIo io;
      io.thermoRows = &rows;
      const RunResult r = RunGas(o, io);
      ASSERT_EQ(rows.size(), 60u);  // every sample is written
      const RunSummary s = Summarize(o, r);
      const std::int64_t kept = std::max<std::int64_t>(0, 60 - K);
      EXPECT_EQ(s.samplesAveraged, kept);
      double momentum = 0, temperature = 0;
      for (const ThermoRow& row : rows) {
        if (row.step <= K) continue;
        for (double m : row.impulse) momentum += m;
        temperature += row.temperature;
      }
      if (kept == 0) {
        EXPECT_TRUE(std::isnan(s.pressure));
        continue;
      }
      const GasParams& p = o.params;
      EXPECT_NEAR(s.pressure, momentum / (WallArea(BoxOf(p)) * p.dt * kept), 1e-9 * s.pressure);
      EXPECT_NEAR(s.temperature, temperature / kept, 1e-12 * s.temperature);
      // The blocks see the same samples: their mean is the figure.
      EXPECT_EQ(s.estimate[kPressureFigure].samples, static_cast<std::uint64_t>(kept));
      EXPECT_NEAR(s.estimate[kPressureFigure].mean, s.pressure, 1e-9 * s.pressure);
    }
  }
}

TEST(Averages, JsonGivesEachFigureItsErrorOrNull) {
  TempDir dir;
  struct Case {
    std::string args;
    std::vector<std::string> errors, nulls;
  };
  const Case cases[] = {
      {"--particles 2000 --radius 0.1 --steps 100 --equilibrate 20",
       {"pressure_error", "compressibility_error", "collision_rate_error"},
       {"virial_pressure_error"}},
      {"--dynamics event --boundary periodic --particles 1000 --radius 0.2 --dt 0.05 --steps 100",
       {"virial_pressure_error", "compressibility_error", "collision_rate_error",
        "mean_free_time_error"},
       {"pressure_error"}},
      // Too few samples for any error: null, never a small number.
      {"--particles 2000 --steps 10", {}, {"pressure_error", "compressibility_error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto run = RunCommand(test::Lab(c.args + " --quiet --json " + (dir / "r.json").string()));
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json doc = ReadJson(dir / "r.json");
    const nlohmann::json& results = doc["results"];
    EXPECT_EQ(results["samples_averaged"],
              doc["parameters"]["steps"].get<std::int64_t>() -
                  doc["parameters"]["equilibrate"].get<std::int64_t>());
    for (const std::string& name : c.errors) {
      ASSERT_TRUE(results[name].is_number()) << name;
      EXPECT_GT(results[name].get<double>(), 0) << name;
    }
    for (const std::string& name : c.nulls) EXPECT_TRUE(results[name].is_null()) << name;
  }
}

TEST(Averages, ARestartContinuesTheAveragesOrBeginsNewOnes) {
  TempDir dir;
  const std::string gas = "--quiet --particles 2000 --radius 0.1 --equilibrate 10 ";
  const auto path = [&dir](const char* name) { return (dir / name).string(); };
  auto results = [&](const std::string& args) {
    const auto run = RunCommand(test::Lab(args));
    EXPECT_EQ(run.status, 0) << run.err;
    nlohmann::json doc = ReadJson(path("r.json"));
    doc.erase("timing");
    doc.erase("provenance");
    return doc;
  };
  const nlohmann::json whole = results(gas + "--steps 60 --json " + path("r.json"));
  ASSERT_EQ(RunCommand(test::Lab(gas + "--steps 30 --checkpoint " + path("c.h5"))).status, 0);
  EXPECT_EQ(results("--quiet --restart " + path("c.h5") + " --steps 30 --json " + path("r.json")),
            whole);
  // Averages begun at the checkpoint's instant cover only the steps after it.
  const nlohmann::json fresh = results("--quiet --restart " + path("c.h5") +
                                       " --equilibrate 30 --steps 30 --json " + path("r.json"));
  EXPECT_EQ(fresh["results"]["samples_averaged"], 30);
  const auto refused = RunCommand(test::Lab("--restart " + path("c.h5") + " --equilibrate 5"));
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("the checkpoint's averages begin after sample 10"), std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace gasbox

namespace gasbox {
namespace {

TEST(RdfOutput, IsWrittenWithItsContactValueAndContinuedByARestart) {
  TempDir dir;
  const auto path = [&dir](const char* name) { return (dir / name).string(); };
  const std::string gas =
      "--quiet --particles 3000 --radius 0.1 --equilibrate 10 --rdf-every 2 --rdf-bins 40 ";
  ASSERT_EQ(
      RunCommand(test::Lab(gas + "--steps 60 --rdf " + path("a.csv") + " --json " + path("a.json")))
          .status,
      0);
  const std::string csv = test::ReadFile(dir / "a.csv");
  EXPECT_EQ(csv.rfind("r,g,g_error\n", 0), 0u);
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 41);
  const nlohmann::json results = ReadJson(dir / "a.json")["results"];
  EXPECT_GT(results["contact_value"].get<double>(), 0.5);
  EXPECT_EQ(results["error_analysis"]["contact_value"]["samples"], 25);  // every other of 50

  ASSERT_EQ(RunCommand(test::Lab(gas + "--steps 30 --rdf " + path("x.csv") + " --checkpoint " +
                                 path("c.h5")))
                .status,
            0);
  // The restart counts with the checkpoint's bins and spacing where it leaves them out.
  ASSERT_EQ(RunCommand(test::Lab("--quiet --restart " + path("c.h5") + " --steps 30 --rdf " +
                                 path("b.csv")))
                .status,
            0);
  EXPECT_EQ(test::ReadFile(dir / "b.csv"), csv);
  // Other bins would count what the checkpoint's sums cannot hold: refused, never begun afresh.
  for (const char* other : {"--rdf-bins 20", "--rdf-max 0.6", "--rdf-every 3"}) {
    const auto refused = RunCommand(
        test::Lab("--quiet --restart " + path("c.h5") + " --rdf " + path("d.csv") + " " + other));
    EXPECT_EQ(refused.status, 2) << other;
    EXPECT_NE(refused.err.find(std::string(other) + " differs from the checkpoint's"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "d.csv"));
  }

  for (const char* alone : {"--rdf-bins 10", "--rdf-max 1", "--rdf-every 3"}) {
    const auto refused = RunCommand(test::Lab(alone));
    EXPECT_EQ(refused.status, 2) << alone;
    EXPECT_NE(refused.err.find("used with --rdf"), std::string::npos) << refused.err;
  }
}

// Points in a periodic box fly straight: the MSD is <v^2> t^2 at every lag, across a restart
// too (which must carry each particle's wraps), and the file and D are as the run that wrote the
// checkpoint left them when the restart adds nothing.
TEST(MsdOutput, FollowsTheUnwrappedFlightAcrossARestart) {
  TempDir dir;
  const auto path = [&dir](const char* name) { return (dir / name).string(); };
  const std::string gas =
      "--quiet --dynamics event --boundary periodic --particles 300 --radius 0 --box 2 --dt 0.05 "
      "--msd-origins 4 ";
  ASSERT_EQ(RunCommand(test::Lab(gas + "--steps 30 --msd-max 2 --checkpoint " + path("c.h5") +
                                 " --msd " + path("x.csv")))
                .status,
            0);
  ASSERT_EQ(RunCommand(test::Lab("--quiet --restart " + path("c.h5") + " --steps 70 --msd " +
                                 path("m.csv") + " --json " + path("m.json") + " --msd-origins 4"))
                .status,
            0);
  const nlohmann::json results = ReadJson(dir / "m.json")["results"];
  const double v2 = 2 * results["kinetic_energy_end"].get<double>() / (250.0 * 300);
  std::istringstream csv(test::ReadFile(dir / "m.csv"));
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line, "time,msd,msd_error,d_green_kubo,d_green_kubo_error");
  int rows = 0;
  for (; std::getline(csv, line); ++rows) {
    double t = 0, msd = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf", &t, &msd), 2) << line;
    EXPECT_NEAR(msd, v2 * t * t, 1e-9 * v2 * t * t) << line;
  }
  EXPECT_EQ(rows, 27);  // every lag of 0.05 to 0.8, then eight a doubling to 2
  // Ballistic flight has no diffusion, but the two D's are the same mean of <v^2> t / 3 over
  // the upper half of the lags: from the first at 1 or later (21 samples, 1.05) to 2.
  const double mean = v2 * (1.05 + 2) / 6;
  EXPECT_NEAR(results["diffusion"].get<double>(), mean, 1e-9 * mean);
  EXPECT_NEAR(results["diffusion_green_kubo"].get<double>(), mean, 1e-9 * mean);

  // The checkpoint's origins where the restart leaves them out; others are refused.
  ASSERT_EQ(RunCommand(test::Lab("--quiet --restart " + path("c.h5") + " --steps 0 --msd " +
                                 path("y.csv")))
                .status,
            0);
  EXPECT_EQ(test::ReadFile(dir / "y.csv"), test::ReadFile(dir / "x.csv"));
  const auto refused = RunCommand(test::Lab("--quiet --restart " + path("c.h5") +
                                            " --steps 0 --msd-origins 8 --msd " + path("z.csv")));
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--msd-origins 8 differs from the checkpoint's 4"), std::string::npos)
      << refused.err;
}

// Time steps are repeatable to the bit: the MSD of a run split by a checkpoint is the one of a
// run in one piece. With walls there is no D.
TEST(MsdOutput, ATimeSteppedRunSplitByACheckpointGivesTheSameFile) {
  TempDir dir;
  const auto path = [&dir](const char* name) { return (dir / name).string(); };
  const std::string gas =
      "--quiet --particles 500 --radius 0.05 --box 4 --equilibrate 20 --msd-max 3 --dt 0.1 ";
  ASSERT_EQ(RunCommand(
                test::Lab(gas + "--steps 200 --msd " + path("a.csv") + " --json " + path("a.json")))
                .status,
            0);
  ASSERT_EQ(RunCommand(test::Lab(gas + "--steps 90 --msd " + path("x.csv") + " --checkpoint " +
                                 path("c.h5")))
                .status,
            0);
  ASSERT_EQ(RunCommand(test::Lab("--quiet --restart " + path("c.h5") + " --steps 110 --msd " +
                                 path("b.csv")))
                .status,
            0);
  EXPECT_EQ(test::ReadFile(dir / "b.csv"), test::ReadFile(dir / "a.csv"));
  const nlohmann::json results = ReadJson(dir / "a.json")["results"];
  for (const char* key :
       {"diffusion", "diffusion_error", "diffusion_green_kubo", "diffusion_green_kubo_error"}) {
    EXPECT_TRUE(results[key].is_null()) << key;
  }
}

// 2 * 10^6 particles hold 96 MB an origin: twenty do not fit in a GiB beside the gas, eight do.
TEST(MsdOutput, RefusesOriginsBeyondTheMemory) {
  const std::vector<std::string> gas = {"--particles", "2000000", "--msd", "m.csv"};
  std::vector<std::string> many = gas;
  many.insert(many.end(), {"--msd-origins", "20"});
  const auto refused = Parse(many);
  ASSERT_TRUE(std::holds_alternative<EarlyExit>(refused));
  EXPECT_NE(std::get<EarlyExit>(refused).message.find("--msd-origins must be from 1 to 8 "),
            std::string::npos)
      << std::get<EarlyExit>(refused).message;
  EXPECT_TRUE(std::holds_alternative<RunOptions>(Parse(gas)));
}

TEST(MsdOutput, RefusesItsSettingsAloneOrOutOfRange) {
  struct Case {
    const char* args;
    const char* says;
  };
  for (const Case c :
       {Case{"--msd-max 1", "used with --msd"}, Case{"--msd-origins 3", "used with --msd"},
        Case{"--msd m.csv --msd-max 0.001", "from --dt (0.015)"},
        Case{"--msd m.csv --msd-origins 0", "from 1 to 1024"}}) {
    const auto refused = RunCommand(test::Lab(c.args));
    EXPECT_EQ(refused.status, 2) << c.args;
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
  }
}

}  // namespace
}  // namespace gasbox
