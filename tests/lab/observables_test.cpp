// Observables plugged into a run: the tables they write, copies that go on alone, and the bond
// order (--bond-order), an observable of its own in the summary, the JSON and checkpoints.
#include "lab/run/Observables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "lab/io/TextOutputs.h"
#include "measure/Rdf.h"
#include "model/ClassicRand.h"
#include "model/StartingStates.h"

namespace gasbox {
namespace {

using test::kOneGiB;
using test::ReadJson;
using test::RunCommand;
using test::TempDir;

// WriteTable writes a header of column names, then one row per value. A NaN becomes nan in a
// column whose flag is true and an empty cell where the flag is false. Other numbers are written
// short (2, 0.25, 1e-300), and a column with no values gives the header alone.
TEST(ObservableTable, WritesEachCellOrLeavesItEmpty) {
  struct Case {
    Table table;
    std::string csv;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {{{"r", {0.5, 1.5}, true}, {"g", {nan, 2}, true}, {"g_error", {nan, 0.25}, false}},
       "r,g,g_error\n0.5,nan,\n1.5,2,0.25\n"},
      {{{"time", {0.1}, true}, {"msd", {nan}, false}, {"d", {1e-300}, false}},
       "time,msd,d\n0.1,,1e-300\n"},
      {{{"only", {}, true}}, "only\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    WriteTable(out, c.table);
    EXPECT_EQ(out.str(), c.csv);
  }
}

// Parses with kOneGiB as the second argument. An EarlyExit is recorded as a failure with its
// message, and std::get then throws, which ends the test.
RunOptions Options(const std::vector<std::string>& args) {
  auto parsed = ParseOptions(args, kOneGiB);
  if (auto* exit = std::get_if<EarlyExit>(&parsed)) ADD_FAILURE() << exit->message;
  return std::get<RunOptions>(parsed);
}

// A copy of a run's observables (a session keeps one of the result it resumes from) counts on
// without touching the original.
TEST(Observables, ACopyGoesOnAlone) {
  // g is counted at every sample, so one Record adds one RDF sample.
  const RunOptions o =
      Options({"--particles", "200", "--radius", "0.2", "--rdf", "g.csv", "--rdf-every", "1"});
  // The copy is taken before anything is recorded, so both start with no samples.
  const Observables original = MakeObservables(o);
  Observables copy = original;
  // There is one slot per observable kind. Slots for kinds not asked for are empty, hence the null
  // check below.
  ASSERT_EQ(copy.each.size(), ObservableKinds().size());
  GasState s = AllocateGas(o.params.N);
  ClassicRand rand{1};
  DrawStart(s, o.params, StartSpec{}, rand);
  const Sample sample;
  const SampleFigures figures{1, 1, NAN};
  const RunSums sums;
  // One Instant is built by hand from a freshly drawn start and handed only to the copy's
  // observables.
  const Instant now{1, sample, figures, sums, {&o.params, &s.X, &s.V, nullptr}};
  for (auto& observable : copy.each) {
    if (observable) observable->Record(now);
  }
  // The copy's RDF has one sample while the original's still has none, so the two do not share
  // their counts.
  EXPECT_EQ(Find<RdfObservable>(copy)->rdf().samples, 1u);
  EXPECT_EQ(Find<RdfObservable>(original)->rdf().samples, 0u);
}

// A lattice is crystal-like, a dilute fluid is not; the share is counted every
// --bond-order-every samples after equilibration.
TEST(BondOrderOutput, GivesTheCrystalLikeShareOfTheRun) {
  // low and high bound the crystal-like share, and samples is how many bond-order samples the
  // error analysis counts: 30 steps every 5 give 6, and 30 − 10 equilibration steps every 20 give
  // 1.
  struct Case {
    std::string gas;
    double low, high;
    int samples;
  };
  const Case cases[] = {
      {"--init lattice --packing-fraction 0.55 --steps 30 --bond-order-every 5", 0.9, 1, 6},
      {"--init random --packing-fraction 0.1 --steps 30 --equilibrate 10 --bond-order-every 20", 0,
       0.05, 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto run = RunCommand(test::Lab(
        "--dynamics event --boundary periodic --particles 500 --velocities maxwell --dt 0.05 "
        "--bond-order --json " +
        (dir / "r.json").string() + " " + c.gas));
    ASSERT_EQ(run.status, 0) << c.gas << run.err;
    // The summary must have a line starting with crystal-like, padded with spaces.
    EXPECT_NE(run.out.find("\ncrystal-like        "), std::string::npos) << run.out;
    const nlohmann::json results = ReadJson(dir / "r.json")["results"];
    const double share = results["crystal_fraction"].get<double>();
    EXPECT_GE(share, c.low) << c.gas;
    EXPECT_LE(share, c.high) << c.gas;
    EXPECT_EQ(results["error_analysis"]["crystal_fraction"]["samples"], c.samples) << c.gas;
  }
}

// Time steps split by a checkpoint give the share and its blocks of one piece, to the bit.
TEST(BondOrderOutput, ARestartContinuesItOrRefusesAnotherSpacing) {
  // Forty steps in one run must equal twenty with a checkpoint plus twenty restarted, in the share
  // and the error blocks alike. (40 − 4) / 2 gives the 18 samples checked below.
  TempDir dir;
  const auto path = [&dir](const char* name) { return (dir / name).string(); };
  const std::string gas =
      "--quiet --particles 1000 --radius 0.3 --dt 0.02 --equilibrate 4 --bond-order "
      "--bond-order-every 2 ";
  ASSERT_EQ(RunCommand(test::Lab(gas + "--steps 40 --json " + path("a.json"))).status, 0);
  ASSERT_EQ(RunCommand(test::Lab(gas + "--steps 20 --checkpoint " + path("c.h5"))).status, 0);
  // The restart repeats --bond-order but not the spacing, which the checkpoint keeps.
  ASSERT_EQ(RunCommand(test::Lab("--quiet --restart " + path("c.h5") +
                                 " --steps 20 --bond-order --json " + path("b.json")))
                .status,
            0);
  const nlohmann::json one = ReadJson(dir / "a.json")["results"];
  const nlohmann::json split = ReadJson(dir / "b.json")["results"];
  EXPECT_EQ(split["crystal_fraction"], one["crystal_fraction"]);
  EXPECT_EQ(split["error_analysis"]["crystal_fraction"], one["error_analysis"]["crystal_fraction"]);
  EXPECT_EQ(one["error_analysis"]["crystal_fraction"]["samples"], 18);

  // A spacing other than the checkpoint's is refused with status 2, and the message names both
  // values.
  const auto refused = RunCommand(
      test::Lab("--quiet --restart " + path("c.h5") + " --bond-order --bond-order-every 3"));
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--bond-order-every 3 differs from the checkpoint's 2"),
            std::string::npos)
      << refused.err;
}

// Status 2 and a message naming the option: bond order needs spheres, its spacing needs
// --bond-order, and a spacing of 0 is refused.
TEST(BondOrderOutput, IsRefusedWithoutSpheresOrAlone) {
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
      {"--bond-order", "--bond-order must be used with spheres"},
      {"--radius 0.1 --bond-order-every 3", "--bond-order-every must be used with --bond-order"},
      {"--radius 0.1 --bond-order --bond-order-every 0", "--bond-order-every must be a whole"},
  };
  for (const Case& c : cases) {
    const auto refused = RunCommand(test::Lab(c.args));
    EXPECT_EQ(refused.status, 2) << c.args;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
  }
}

// The pressure tensor and the transport coefficients, from each collision's transfer.
const char* const kBulkGas =
    "--quiet --dynamics event --boundary periodic --particles 500 --init lattice "
    "--packing-fraction 0.3 --velocities maxwell --dt 0.05 --equilibrate 4 ";

// The tensor's trace is three times the virial pressure, sample by sample and so on average;
// the coefficients come with Enskog's beside them, the transport window as asked.
TEST(TransportOutput, TheTensorsTraceIsThreeTimesThePressure) {
  TempDir dir;
  const auto run = RunCommand(test::Lab(std::string(kBulkGas) +
                                        "--steps 200 --pressure-tensor --transport "
                                        "--transport-window 0.5 --json " +
                                        (dir / "r.json").string()));
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json results = ReadJson(dir / "r.json")["results"];
  const nlohmann::json& P = results["pressure_tensor"];
  // The trace check is relative, 1e-12 times the pressure, so only rounding may separate the trace
  // from three times the pressure.
  const double trace = P["xx"].get<double>() + P["yy"].get<double>() + P["zz"].get<double>();
  const double pressure = results["virial_pressure"].get<double>();
  EXPECT_NEAR(trace, 3 * pressure, 1e-12 * pressure);
  // Each of the six components must split into a kinetic part and a collisional part that sum to
  // it.
  for (const char* k : {"xx", "yy", "zz", "xy", "xz", "yz"}) {
    EXPECT_NEAR(results["pressure_tensor_kinetic"][k].get<double>() +
                    results["pressure_tensor_collisional"][k].get<double>(),
                P[k].get<double>(), 1e-12 * pressure)
        << k;
  }
  // Off the diagonal the mean is zero within the scatter.
  EXPECT_LT(std::fabs(P["xy"].get<double>()), 0.05 * pressure);
  EXPECT_EQ(results["transport_window"].get<double>(), 0.5);
  // 196 samples in stretches of 10: 19 estimates, 9 pairs for the bulk viscosity.
  EXPECT_EQ(results["error_analysis"]["shear_viscosity"]["samples"], 19);
  EXPECT_EQ(results["error_analysis"]["bulk_viscosity"]["samples"], 9);
  // The two measured coefficients and the three Enskog values must all be positive.
  for (const char* name : {"shear_viscosity", "thermal_conductivity", "enskog_shear_viscosity",
                           "enskog_bulk_viscosity", "enskog_thermal_conductivity"}) {
    EXPECT_GT(results[name].get<double>(), 0) << name;
  }
  // The summary must show a line for the tensor and one for each coefficient.
  for (const char* line :
       {"\npressure tensor", "\nshear viscosity", "\nbulk viscosity", "\nheat conductivity"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line;
  }
}

// Watching the collisions changes nothing of the run: the same thermo rows and figures, and
// no key of its own where not asked.
TEST(TransportOutput, LeavesEveryOtherOutputAsItWas) {
  // Two runs of one gas, with and without the collision measurements, must write the same thermo
  // CSV byte for byte and the same results, apart from the measurement keys.
  TempDir dir;
  const auto path = [&dir](const char* name) { return (dir / name).string(); };
  const std::string gas = std::string(kBulkGas) + "--steps 60 ";
  ASSERT_EQ(
      RunCommand(test::Lab(gas + "--thermo " + path("a.csv") + " --json " + path("a.json"))).status,
      0);
  ASSERT_EQ(RunCommand(test::Lab(gas + "--pressure-tensor --transport --thermo " + path("b.csv") +
                                 " --json " + path("b.json")))
                .status,
            0);
  EXPECT_EQ(test::ReadFile(dir / "a.csv"), test::ReadFile(dir / "b.csv"));
  nlohmann::json plain = ReadJson(dir / "a.json")["results"];
  nlohmann::json measured = ReadJson(dir / "b.json")["results"];
  // The measurement keys must appear only in the run that asked for them.
  for (const char* key : {"pressure_tensor", "shear_viscosity", "bulk_viscosity",
                          "thermal_conductivity", "transport_window"}) {
    EXPECT_FALSE(plain.contains(key)) << key;
    EXPECT_TRUE(measured.contains(key)) << key;
  }
  // Every key of the plain run must be equal in the measured run. error_analysis is skipped, and
  // for reduced only the plain run's own keys are compared.
  for (auto it = plain.begin(); it != plain.end(); ++it) {
    if (it.key() == "error_analysis") continue;
    if (it.key() == "reduced") {  // the figures above, reduced: the measured run's has more
      for (const auto& [key, value] : it.value().items()) {
        EXPECT_EQ(measured["reduced"][key], value) << key;
      }
      continue;
    }
    EXPECT_EQ(measured[it.key()], it.value()) << it.key();
  }
}

// A run split by a checkpoint gives the tensor, the coefficients and their blocks of one piece,
// to the bit.
TEST(TransportOutput, ARestartContinuesItToTheBit) {
  // 120 steps in one piece are checked against 63 plus 57 restarted. The restart must repeat all
  // three measurement options.
  TempDir dir;
  const auto path = [&dir](const char* name) { return (dir / name).string(); };
  const std::string gas =
      std::string(kBulkGas) + "--pressure-tensor --transport --transport-window 0.3 ";
  ASSERT_EQ(RunCommand(test::Lab(gas + "--steps 120 --json " + path("a.json"))).status, 0);
  // With a window of 0.3 at dt 0.05, a stretch is 6 samples. 63 − 4 = 59 samples is nine stretches
  // and 5 over, so the checkpoint falls inside a stretch.
  ASSERT_EQ(RunCommand(test::Lab(gas + "--steps 63 --checkpoint " + path("c.h5"))).status, 0);
  const auto restarted = RunCommand(test::Lab("--quiet --restart " + path("c.h5") +
                                              " --steps 57 --pressure-tensor --transport "
                                              "--transport-window 0.3 --json " +
                                              path("b.json")));
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  const nlohmann::json one = ReadJson(dir / "a.json")["results"];
  const nlohmann::json split = ReadJson(dir / "b.json")["results"];
  for (const char* key : {"pressure_tensor", "pressure_tensor_error", "pressure_tensor_kinetic",
                          "shear_viscosity", "bulk_viscosity", "thermal_conductivity"}) {
    EXPECT_EQ(split[key], one[key]) << key;
  }
  for (const char* key : {"shear_viscosity", "bulk_viscosity", "thermal_conductivity"}) {
    EXPECT_EQ(split["error_analysis"][key], one["error_analysis"][key]) << key;
  }
}

// Each refusal gives status 2 and a message naming the option. Both measurements need event
// dynamics and periodic boundaries on all three axes, the window needs --transport, and a window
// of 0.15 is under twice the dt of 0.1.
TEST(TransportOutput, IsRefusedWhereTheCollisionsDoNotCarryIt) {
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
      {"--radius 0.1 --transport", "--transport must be used with --dynamics event"},
      {"--radius 0.1 --pressure-tensor", "--pressure-tensor must be used with --dynamics event"},
      {"--dynamics event --radius 0.1 --transport",
       "--transport must be used with --boundary periodic on every axis"},
      {"--dynamics event --boundary periodic,periodic,walls --radius 0.1 --pressure-tensor",
       "--pressure-tensor must be used with --boundary periodic on every axis"},
      {"--radius 0.1 --transport-window 1", "--transport-window must be used with --transport"},
      {"--dynamics event --boundary periodic --radius 0.1 --dt 0.1 --transport "
       "--transport-window 0.15",
       "--transport-window must be from twice --dt (0.2)"},
  };
  for (const Case& c : cases) {
    const auto refused = RunCommand(test::Lab(c.args));
    EXPECT_EQ(refused.status, 2) << c.args;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
  }
}

// The contact value's error includes how far other extrapolations fall; with too few counts of
// g(r) there is none, and the summary and the JSON say why.
TEST(ContactValue, ErrorHasTheModelSpreadOrANote) {
  // With the default spacing of g(r) counts, 60 steps leave no error, and the JSON and the summary
  // carry a note instead. Counting at every sample gives an error at least as large as the model
  // spread. The spread is positive in both cases.
  struct Case {
    std::string counts;
    bool error;
  };
  const Case cases[] = {{"--steps 60", false}, {"--steps 60 --rdf-every 1", true}};
  for (const Case& c : cases) {
    TempDir dir;
    const auto run =
        RunCommand(test::Lab(std::string(kBulkGas) + "--rdf " + (dir / "g.csv").string() +
                             " --json " + (dir / "r.json").string() + " " + c.counts));
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json results = ReadJson(dir / "r.json")["results"];
    const double spread = results["contact_value_model_spread"].get<double>();
    EXPECT_GT(spread, 0) << c.counts;
    EXPECT_EQ(results.contains("contact_value_note"), !c.error) << c.counts;
    // The summary line beginning no error: g(r) counted must appear exactly when there is no
    // error.
    EXPECT_EQ(run.out.find("no error: g(r) counted") == std::string::npos, c.error) << run.out;
    if (c.error) {
      EXPECT_GE(results["error_analysis"]["contact_value"]["error"].get<double>(), spread);
    } else {
      EXPECT_TRUE(results["contact_value_error"].is_null()) << c.counts;
      // The note quotes the current --rdf-every, which is 50 here.
      EXPECT_NE(results["contact_value_note"].get<std::string>().find("--rdf-every (now 50)"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace gasbox
