// Event dynamics under mpirun: each rank a gas of its own, against the same gases run alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace gasbox::test {
namespace {

using nlohmann::json;

// Text of its parts, numbers as the stream writes them.
template <class... T>
std::string Cat(const T&... parts) {
  std::ostringstream text;
  (text << ... << parts);
  // The fold writes each part in order, so numbers keep the stream's own formatting.
  return text.str();
}

std::string Mpirun(int ranks, const std::string& args, int seconds = 120) {
  // The run is wrapped in timeout so that a hung run ends after the given seconds. --oversubscribe
  // lets there be more ranks than cores.
  return Cat("timeout ", seconds, " mpirun -q --oversubscribe -np ", ranks, " ", Lab(args));
}

// The trailing space lets callers append further options directly.
const std::string kGas =
    "--quiet --dynamics event --particles 150 --steps 40 --dt 0.05 --equilibrate 5 ";

json SerialResults(const TempDir& dir, const std::string& args, const std::string& name) {
  // The same gas is run without mpirun, writing its JSON to dir/name. A failed run is only
  // recorded, and the file is still read.
  const Outcome run = RunCommand(Lab(kGas + args + " --json " + (dir / name).string()));
  EXPECT_EQ(run.status, 0) << run.err;
  return ReadJson(dir / name).at("results");
}

// Three ranks started with --seed 5 must hold replicas seeded 5, 6 and 7. Each must equal a lone
// run with that seed, and the combined figures must follow from those lone runs.
TEST(Replicas, EachRankRunsTheGasOfItsSeedAndTheMeanCombinesTheirErrors) {
  TempDir dir;
  const Outcome run = RunCommand(
      Mpirun(3, kGas + "--packing-fraction 0.2 --seed 5 --json " + (dir / "r.json").string()));
  ASSERT_EQ(run.status, 0) << run.err;
  const json doc = ReadJson(dir / "r.json");
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc.at("parameters").at("ranks"), 3);
  EXPECT_EQ(doc.at("parameters").at("replicas"), "seeds");
  std::vector<json> serial;
  for (int k = 0; k < 3; ++k) {
    serial.push_back(
        SerialResults(dir, Cat("--packing-fraction 0.2 --seed ", 5 + k), Cat("s", k, ".json")));
    const json& replica = doc.at("replicas").at(k);
    EXPECT_EQ(replica.at("seed"), 5 + k);
    // Every figure to the bit: numbers in JSON come back as the doubles that were written.
    EXPECT_EQ(replica.at("results"), serial[k]) << "replica " << k;
    EXPECT_NE(run.out.find(Cat("replica ", k, " ")), std::string::npos) << run.out;
  }
  for (const char* figure : {"compressibility", "temperature", "collision_rate"}) {
    double sum = 0, squares = 0;
    for (const json& r : serial) {
      sum += r.at(figure).get<double>();
      const double e = r.at("error_analysis").at(figure).at("error").get<double>();
      squares += e * e;
    }
    // Over the three replicas, the mean is their plain average and error is sqrt(sum of squared
    // errors)/3. scatter_error is sqrt(spread/(3-1)/3), the standard error taken from how far the
    // values lie apart.
    const double mean = sum / 3;
    double spread = 0;
    for (const json& r : serial) spread += std::pow(r.at(figure).get<double>() - mean, 2);
    const json& combined = doc.at("combined").at(figure);
    EXPECT_DOUBLE_EQ(combined.at("mean").get<double>(), mean) << figure;
    EXPECT_DOUBLE_EQ(combined.at("error").get<double>(), std::sqrt(squares) / 3) << figure;
    EXPECT_DOUBLE_EQ(combined.at("scatter_error").get<double>(), std::sqrt(spread / 2 / 3))
        << figure;
  }
  EXPECT_NE(run.out.find("combined"), std::string::npos) << run.out;
}

// With a list, rank k runs fractions[k] at seed 9+k. No mean is formed, because the gases differ,
// so neither the JSON nor the text mentions "combined".
TEST(Replicas, AListOfPackingFractionsGivesEachRankItsOwnGasAndNoMean) {
  TempDir dir;
  const std::vector<std::string> fractions{"0.1", "0.15", "0.2"};
  const Outcome run = RunCommand(
      Mpirun(3, kGas + "--replicas 0.1,0.15,0.2 --seed 9 --json " + (dir / "r.json").string()));
  ASSERT_EQ(run.status, 0) << run.err;
  const json doc = ReadJson(dir / "r.json");
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_FALSE(doc.contains("combined"));
  EXPECT_EQ(run.out.find("combined"), std::string::npos) << run.out;
  for (int k = 0; k < 3; ++k) {
    const json serial = SerialResults(
        dir, Cat("--packing-fraction ", fractions[k], " --seed ", 9 + k), Cat("s", k, ".json"));
    EXPECT_EQ(doc.at("replicas").at(k).at("results"), serial) << "replica " << k;
  }
}

TEST(Replicas, OneRankRunsTheOneGasItNames) {
  TempDir dir;
  // On one rank, "--replicas seeds" must change nothing, and a single fraction must act as
  // --packing-fraction.
  const json seeds = SerialResults(dir, "--replicas seeds --radius 0.2", "a.json");
  EXPECT_EQ(seeds, SerialResults(dir, "--radius 0.2", "b.json"));
  const json one = SerialResults(dir, "--replicas 0.2", "c.json");
  EXPECT_EQ(one, SerialResults(dir, "--packing-fraction 0.2", "d.json"));
}

// Replicas of one file share its centres; its velocities would make every replica the same gas,
// so each draws its own from its seed, at the file's temperature.
TEST(Replicas, OneFilesReplicasDrawVelocitiesOfTheirOwn) {
  TempDir dir;
  // A short run at temperature 3 dumps the start file that both replicas read.
  const Outcome made = Sh(dir, Lab("--quiet --dynamics event --particles 150 --packing-fraction "
                                   "0.2 --steps 2 --temperature 3 --dump start.xyz"));
  ASSERT_EQ(made.status, 0) << made.err;
  const Outcome run =
      Sh(dir, Mpirun(2,
                     "--quiet --dynamics event --steps 40 --dt 0.05 --init start.xyz --json "
                     "r.json"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("its centres with velocities of each replica's seed, uniform at "
                         "temperature 3"),
            std::string::npos)
      << run.out;
  const json replicas = ReadJson(dir / "r.json").at("replicas");
  for (const json& replica : replicas) {
    // Velocities are drawn afresh, but each replica must still start at the file's temperature.
    EXPECT_NEAR(replica.at("results").at("initial_temperature").get<double>(), 3, 1e-9);
  }
  // Differing collision counts show that the two replicas did not draw the same velocities.
  EXPECT_NE(replicas.at(0).at("results").at("collisions"),
            replicas.at(1).at("results").at("collisions"));
  // A file of a gas at rest leaves nothing to draw at.
  std::ofstream(dir.path / "rest.xyz")
      << "2\nLattice=\"5 0 0 0 5 0 0 0 5\" Properties=species:S:1:pos:R:3:vel:R:3\n"
         "A 1 1 1 0 0 0\nA 3 3 3 0 0 0\n";
  const Outcome rest = Sh(dir, Mpirun(2, "--quiet --dynamics event --init rest.xyz --json q.json"));
  // Status 2 with a single error line, and no JSON written.
  EXPECT_EQ(rest.status, 2);
  EXPECT_NE(rest.err.find("--init 'rest.xyz' holds a gas at rest"), std::string::npos) << rest.err;
  EXPECT_EQ(std::count(rest.err.begin(), rest.err.end(), '\n'), 1) << rest.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path / "q.json"));
}

// name labels the instance, args is appended to kGas, and says is a fragment that must appear in
// the error.
struct Refused {
  std::string name;
  int ranks;  // 1: without mpirun
  std::string args;
  std::string says;
};

// Only the options are printed, so a failing instance shows the command it ran.
void PrintTo(const Refused& c, std::ostream* out) { *out << c.args; }

class ReplicasRefuse : public ::testing::TestWithParam<Refused> {};

TEST_P(ReplicasRefuse, WithOneLineAndNoFile) {
  const Refused& c = GetParam();
  TempDir dir;
  std::string args = kGas + c.args + " --json r.json";
  if (c.args.find("--dynamics") != std::string::npos)
    args.replace(args.find("--dynamics event"), 16, "");
  // Cases with ranks 1 run without mpirun.
  const Outcome run = Sh(dir, c.ranks == 1 ? Lab(args) : Mpirun(c.ranks, args));
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  // The directory must stay empty: a refused run leaves no r.json or any other file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

INSTANTIATE_TEST_SUITE_P(
    Options, ReplicasRefuse,
    ::testing::Values(
        Refused{"thermo", 2, "--thermo t.csv", "--thermo is of one gas"},
        Refused{"dump", 2, "--dump d.xyz", "--dump is of one gas"},
        Refused{"checkpoint", 2, "--checkpoint c.h5", "--checkpoint is of one gas"},
        Refused{"rdf", 2, "--rdf g.csv", "--rdf is of one gas"},
        Refused{"msd", 2, "--msd m.csv --boundary periodic --radius 0.2", "--msd is of one gas"},
        Refused{"plot", 2, "--plot p.svg", "--plot is of one gas"},
        Refused{"tooManyFractions", 2, "--replicas 0.1,0.2,0.3",
                "give one for each of the 2 ranks"},
        Refused{"tooFewFractions", 2, "--replicas 0.1",
                "--replicas '0.1' lists 1 packing fraction; give one for each of the 2 ranks"},
        Refused{"seedPastTheLast", 2, "--seed 4294967295",
                "--seed must be from 0 to 4294967294 with 2 replicas"},
        Refused{"unplaceableFraction", 2, "--replicas 0.1,0.39",
                "--replicas packing fraction 0.39 (rank 1): --init random"},
        Refused{"listOnOneRank", 1, "--replicas 0.1,0.2", "this run has one rank"},
        Refused{"listWithRadius", 1, "--replicas 0.1 --radius 0.1", "leave --radius out"},
        Refused{"listWithPackingFraction", 1, "--replicas 0.1 --packing-fraction 0.1",
                "leave --packing-fraction out"},
        Refused{"fractionTooDense", 1, "--replicas 0.8",
                "--replicas must be 'seeds' or packing fractions"},
        Refused{"emptyItem", 1, "--replicas 0.1,,0.2", "got '' in"},
        Refused{"word", 1, "--replicas densest", "--replicas must be"},
        Refused{"stepDynamics", 1, "--replicas seeds --dynamics step",
                "--replicas must be used with --dynamics event"}),
    [](const auto& info) { return info.param.name; });

// Two spheres of packing fraction 0.38 in a box of side 2 cannot lie apart, which only placing
// them finds out: the rank that tried fails the run, and the others stop.
class ReplicaFails : public ::testing::TestWithParam<int> {};

TEST_P(ReplicaFails, TheRunEndsNamingTheRankWithNoOutput) {
  const int failing = GetParam();
  std::string list;
  // The failing rank gets 0.38 and the others 0.1, e.g. failing 2 gives "0.1,0.1,0.38".
  for (int k = 0; k < 3; ++k) list += std::string(k ? "," : "") + (k == failing ? "0.38" : "0.1");
  TempDir dir;
  // The others would run for minutes: they must be told to stop, well before the timeout, whose
  // signal would stop them too.
  const auto start = std::chrono::steady_clock::now();
  const Outcome run = Sh(dir, Mpirun(3,
                                     "--quiet --dynamics event --particles 2 --box 2 --steps "
                                     "100000000 --replicas " +
                                         list + " --json r.json",
                                     30));
  // The run must end well inside the 30-second timeout, so the stop cannot have come from the
  // timeout's signal.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(run.status, 0);
  // The single error line must start by naming the rank that failed.
  EXPECT_EQ(run.err.rfind(Cat("gasbox-lab: rank ", failing, " failed: "), 0), 0) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

INSTANTIATE_TEST_SUITE_P(Ranks, ReplicaFails, ::testing::Values(0, 2));

// Where the interrupt goes: mpirun passes it to every rank; rank 0 alone passes it on itself.
struct Interrupt {
  std::string name;
  std::string send;
};

void PrintTo(const Interrupt& i, std::ostream* out) { *out << i.send; }

class ReplicasInterrupted : public ::testing::TestWithParam<Interrupt> {};

TEST_P(ReplicasInterrupted, EveryReplicaStopsAndRankZeroStillReports) {
  TempDir dir;
  // Long enough that the interrupt comes first, and the timeout's signal long after it. The
  // interrupt waits until both ranks run (timeout, mpirun and the two ranks name the JSON) and a
  // second more: a busy machine can take seconds to start them.
  const auto start = std::chrono::steady_clock::now();
  const Outcome run = Sh(dir, Mpirun(2,
                                     "--quiet --dynamics event --particles 400 --radius 0.2 "
                                     "--steps 100000000 --json \"$PWD/r.json\"",
                                     30) +
                                  " & for i in $(seq 100); do [ $(pgrep -f \"$PWD/r.json\" | wc "
                                  "-l) -ge 4 ] && break; sleep 0.1; done; sleep 1; " +
                                  GetParam().send + "; wait $!");
  // The run must end long before the 30-second timeout, so it was the interrupt that stopped it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(run.status, 0) << run.err;
  const json doc = ReadJson(dir / "r.json");
  // Though interrupted, the run must still write JSON holding both replicas.
  ASSERT_FALSE(doc.is_discarded()) << run.err;
  ASSERT_EQ(doc.at("replicas").size(), 2u);
  for (const json& replica : doc.at("replicas")) {
    // Every replica must report that it was interrupted, not only the rank that got the signal.
    EXPECT_TRUE(replica.at("results").at("interrupted").get<bool>());
  }
  EXPECT_NE(run.out.find("interrupted after"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ReplicasInterrupted,
    ::testing::Values(Interrupt{"mpirun", "kill -INT $!"},
                      Interrupt{"rankZeroAlone",
                                "for p in $(pgrep -f \"$PWD/r.json\"); do grep -qz "
                                "OMPI_COMM_WORLD_RANK=0 /proc/$p/environ && kill -INT $p; done"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace gasbox::test
