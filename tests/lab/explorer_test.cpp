/*
 * Checks the gasbox-lab explorer from its option parser to the files that a finished or
 * interrupted run leaves behind. Parse turns an argument list into either RunOptions or an
 * EarlyExit that carries an exit status and a message. Lab and RunCommand run the built program
 * and capture its status, standard output and standard error, which are compared with exact texts,
 * with GoldenClassicOutput or with files read back. RunRecord and ReadCsv reduce a run to text and
 * rows, so runs with different thread counts or sampling intervals can be compared. The Physics
 * tests call Step and RunGas directly to check conservation in contacts, the ideal-gas pressure
 * and an early stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "TestSupport.h"
#include "classic/Driver.h"
#include "lab/io/SafeFiles.h"
#include "lab/io/TextOutputs.h"
#include "lab/options/Options.h"
#include "lab/report/Reports.h"
#include "lab/run/Session.h"
#include "model/ClassicRand.h"
#include "model/InitialState.h"

namespace gasbox {
namespace {

namespace fs = std::filesystem;
using test::kOneGiB;
using test::Lab;
using test::Parse;
using test::ReadFile;
using test::RunCommand;
using test::TempDir;

// Each case pairs arguments with the start of the refusal they must bring. Examples from the
// defaults: the box side is 10, so the radius must stay below 5. With --box 4 2 8 the shortest
// side is 2, so radius 1 is not below half of it. A tracer index in a gas of 100 runs from 0 to
// 99.
TEST(RunOptions, RejectsBadInputNamingTheOptionAndRange) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The --author cases check characters, not bytes: a tab, a lone 0xE9 byte that is not valid
  // UTF-8, and the C1 control characters U+0085 and U+009B are all refused. One accented character
  // plus 200 letters makes 201 characters.
  const Case cases[] = {
      {{"--particles", "0"},
       "--particles must be from 1 to 8947848 (what the available memory holds); got '0'"},
      {{"--particles", "8947849"}, "--particles must be from 1 to 8947848"},
      {{"--particles", "1e3"}, "--particles must be from 1 to"},
      {{"--radius", "-0.1"},
       "--radius must be at least 0 and below half the shortest box side (5); got '-0.1'"},
      {{"--radius", "1", "--box", "4", "2", "8"},
       "--radius must be at least 0 and below half the shortest box side (1); got '1'"},
      {{"--radius", "nan"}, "--radius must be at least 0"},
      {{"--box", "3", "4"}, "--box must be one side or three extents; got '3 4'"},
      {{"--box", "0"}, "--box must be a positive finite number; got '0'"},
      {{"--box", "1", "1", "inf"}, "--box must be a positive finite number; got 'inf'"},
      {{"--mass", "-250"}, "--mass must be a positive finite number; got '-250'"},
      {{"--dt", "0"}, "--dt must be a positive finite number; got '0'"},
      {{"--steps", "-1"}, "--steps must be a whole number, 0 or more; got '-1'"},
      {{"--steps", "2.5"}, "--steps must be a whole number, 0 or more; got '2.5'"},
      {{"--seed", "4294967296"}, "--seed must be from 0 to 4294967295; got '4294967296'"},
      {{"--tracer", "100", "--particles", "100"},
       "--tracer must be 'none' or an index from 0 to 99; got '100'"},
      {{"--pairs", "octree"}, "--pairs must be 'grid' or 'all'; got 'octree'"},
      {{"--rng", "mt19937"}, "--rng must be 'classic' or 'philox'; got 'mt19937'"},
      {{"--dump-every", "0"}, "--dump-every must be a whole number, 1 or more; got '0'"},
      {{"--thermo-every", "0"}, "--thermo-every must be a whole number, 1 or more; got '0'"},
      {{"--progress-every", "-1"},
       "--progress-every must be from 0 (no progress) to 86400 seconds; got '-1'"},
      {{"--progress-every", "nan"},
       "--progress-every must be from 0 (no progress) to 86400 seconds; got 'nan'"},
      {{"--threads", "0"}, "--threads must be from 1 to 1024; got '0'"},
      {{"--threads", "1025"}, "--threads must be from 1 to 1024; got '1025'"},
      {{"--threads", "two"}, "--threads must be from 1 to 1024; got 'two'"},
      {{"--plot", "speeds.pdf"},
       "--plot must be a file name ending in .svg or .png; got 'speeds.pdf'"},
      {{"--frobnicate"}, "The following argument was not expected: --frobnicate (see --help)"},
      // Drift removed, one particle is at rest: no temperature can be set.
      {{"--particles", "1", "--temperature", "5"}, "--temperature needs at least 2 particles"},
      // Denser than any packing of spheres, whichever start is asked for.
      {{"--particles", "10000", "--radius", "0.3", "--init", "lattice"},
       "10000 spheres of radius 0.3 (packing fraction 1.13097) are denser than the densest "
       "packing of spheres (0.74048): no start places them apart"},
      {{"--particles", "10000", "--radius", "0.3", "--init", "random"},
       "10000 spheres of radius 0.3 (packing fraction 1.13097) are denser than"},
      {{"--dynamics", "event", "--particles", "80000", "--radius", "0.1", "--box", "4.3089"},
       "80000 spheres of radius 0.1 (packing fraction 4.1887) are denser than"},
      // Possible, but not by the start asked for: the other one is named where it can.
      {{"--particles", "15000", "--radius", "0.2", "--init", "random"},
       "--init random cannot place 15000 spheres of radius 0.2 (packing fraction 0.502655): "
       "random insertion jams near 0.3841; use --init lattice"},
      {{"--particles", "1", "--box", "1", "--radius", "0.452", "--init", "random"},
       "--init random cannot place 1 sphere of radius 0.452"},
      {{"--particles", "12000", "--radius", "0.24", "--init", "lattice"},
       "--init lattice cannot hold 12000 spheres of radius 0.24 (packing fraction 0.69487): its "
       "sites lie 0.448777 apart, below the diameter 0.48; use fewer or smaller spheres, or a "
       "larger --box"},
      // Event times within an interval must stay apart in double precision.
      {{"--dynamics", "event", "--radius", "0.01", "--temperature", "1e300"},
       "--dt 0.015 at --temperature 1e+300 gives a particle about"},
      {{"--dynamics", "event", "--dt", "1e300"}, "--dt 1e+300 gives a particle about"},
      // The author goes into HDF5 texts and the JSON: printable UTF-8 only.
      {{"--author", ""}, "--author must be 1 to 200 printable characters (UTF-8); got ''"},
      {{"--author", "a\tb"}, "--author must be 1 to 200 printable characters (UTF-8)"},
      {{"--author", "caf\xe9"}, "--author must be 1 to 200 printable characters (UTF-8)"},
      {{"--author", std::string(201, 'a')}, "--author must be 1 to 200 printable characters"},
      {{"--author", "a\u0085b"}, "--author must be 1 to 200 printable characters"},
      {{"--author", "\u009b31m"}, "--author must be 1 to 200 printable characters"},
      {{"--author", "\u00e9" + std::string(200, 'a')}, "--author must be 1 to 200 printable"},
      // g(r) divides by its shells' volumes: none may underflow.
      {{"--rdf", "g.csv", "--rdf-max", "1e-300"},
       "--rdf-max must be from 4.70359e-99 (a shorter reach leaves its --rdf-bins 125 bins no "
       "volume) to below half the shortest box side (5); got '1e-300'"},
      {{"--rdf", "g.csv", "--rdf-max", "0", "--rdf-bins", "1"}, "--rdf-max must be from 3.76"},
      // A dump under another format's name would mislead whoever opens it by its name.
      {{"--dump", "run/frames.dcd"},
       "--dump must be a file of extended XYZ (.xyz, or any name but another format's), H5MD "
       "(.h5, .hdf5) or GSD (.gsd); DCD is not written; got 'run/frames.dcd'"},
      {{"--dump", "d.XYZ.GZ"}, "--dump must be a file of extended XYZ"},
      {{"--dump", "d.lammpstrj"}, "--dump must be a file of extended XYZ"},
      {{"--config", "/nonexistent/gasbox.ini"},
       "--config '/nonexistent/gasbox.ini': cannot be read: No such file or directory"},
  };
  for (const Case& c : cases) {
    const auto result = Parse(c.args);
    // A run that parsed would make std::get below throw, so the case stops here and names its
    // first argument.
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(result)) << c.args[0];
    const EarlyExit& e = std::get<EarlyExit>(result);
    EXPECT_EQ(e.status, 2);
    // rfind(prefix, 0) == 0 holds only when the message begins with the prefix, so long messages
    // need only their distinguishing start.
    EXPECT_EQ(e.message.rfind(c.message, 0), 0u) << e.message;
    // Each refusal is a single line, with no newline inside the message.
    EXPECT_EQ(e.message.find('\n'), std::string::npos);
  }
  // Names of no other format are extended XYZ, as before; GSD is written.
  for (const char* name :
       {"d.xyz", "frames", "a.gsd/d.txt", ".gz", "/dev/stdout", "d.gsd", "run/D.GSD"}) {
    const auto taken = Parse({"--dump", name});
    EXPECT_TRUE(std::holds_alternative<RunOptions>(taken)) << name;
  }
  // The author's bound is on characters, not bytes.
  std::string accents;
  // 200 copies of é are 400 bytes in UTF-8 but 200 characters, so they must be accepted and kept
  // unchanged.
  for (int k = 0; k < 200; ++k) accents += "\u00e9";
  const auto named = Parse({"--author", accents});
  ASSERT_TRUE(std::holds_alternative<RunOptions>(named)) << std::get<EarlyExit>(named).message;
  EXPECT_EQ(std::get<RunOptions>(named).author, accents);
}

TEST(RunOptions, DefaultsAreTheClassicGas) {
  // With no arguments, every model parameter must equal a default-constructed GasParams, the seed
  // must be 1 with the classic generator and the grid pair search, and no output is asked for.
  const RunOptions o = std::get<RunOptions>(Parse({}));
  const GasParams classic;
  EXPECT_EQ(o.params.N, classic.N);
  EXPECT_EQ(o.params.r, classic.r);
  EXPECT_EQ(o.params.Xmax, classic.Xmax);
  EXPECT_EQ(o.params.Zmax, classic.Zmax);
  EXPECT_EQ(o.params.m, classic.m);
  EXPECT_EQ(o.params.dt, classic.dt);
  EXPECT_EQ(o.params.steps, classic.steps);
  EXPECT_EQ(o.params.tracer, classic.tracer);
  EXPECT_EQ(o.seed, 1u);
  EXPECT_EQ(o.rng, RngKind::Classic);
  EXPECT_EQ(o.pairs, PairSearch::Grid);
  EXPECT_FALSE(o.classicOutput || o.quiet || o.thermo || o.dump || o.json || o.plot);
}

TEST(RunOptions, ReadsEveryOptionFromTheCommandLineOrAFile) {
  TempDir dir;
  // The file sets steps = 7, but the command line gives --steps 8, and the command line takes
  // precedence.
  std::ofstream(dir / "run.ini") << "particles = 64\nradius = 0.25\nsteps = 7\nseed = 9\n";
  const auto fromFile = Parse({"--config", (dir / "run.ini").string(), "--steps", "8"});
  const RunOptions& f = std::get<RunOptions>(fromFile);
  EXPECT_EQ(f.params.N, 64u);
  EXPECT_EQ(f.params.r, 0.25);
  EXPECT_EQ(f.params.steps, 8);  // the command line wins
  EXPECT_EQ(f.seed, 9u);
  // The file leaves the tracer unset, and a gas of 64 particles gets the classic tracer index 15.
  EXPECT_EQ(f.params.tracer, std::optional<std::uint32_t>(15));

  std::ofstream(dir / "bad.ini") << "particles = 64\nwarp = 9\n";
  const auto bad = Parse({"--config", (dir / "bad.ini").string()});
  ASSERT_TRUE(std::holds_alternative<EarlyExit>(bad));
  EXPECT_NE(std::get<EarlyExit>(bad).message.find("line 2 ('warp'): is not an option"),
            std::string::npos);

  // Every option is given at once, to check that each one reaches its field in RunOptions.
  const RunOptions o = std::get<RunOptions>(Parse({"--particles",
                                                   "12",
                                                   "--box",
                                                   "4",
                                                   "5",
                                                   "6",
                                                   "--mass",
                                                   "2",
                                                   "--dt",
                                                   "0.5",
                                                   "--tracer",
                                                   "none",
                                                   "--pairs",
                                                   "all",
                                                   "--quiet",
                                                   "--classic-output",
                                                   "--thermo",
                                                   "t.csv",
                                                   "--dump",
                                                   "d.xyz",
                                                   "--dump-every",
                                                   "3",
                                                   "--json",
                                                   "r.json",
                                                   "--plot",
                                                   "p.png"}));
  EXPECT_EQ(o.params.Xmax, 4);
  EXPECT_EQ(o.params.Ymax, 5);
  EXPECT_EQ(o.params.Zmax, 6);
  EXPECT_EQ(o.params.m, 2);
  EXPECT_EQ(o.params.dt, 0.5);
  EXPECT_FALSE(o.params.tracer);
  EXPECT_EQ(o.pairs, PairSearch::All);
  EXPECT_TRUE(o.quiet && o.classicOutput);
  EXPECT_EQ(o.dumpEvery, 3u);
  EXPECT_EQ(*o.plot, "p.png");

  // A gas of 15 or fewer has no classic tracer; asking for one it lacks is an error.
  EXPECT_FALSE(std::get<RunOptions>(Parse({"--particles", "15"})).params.tracer);
  // Index 14 is within 0 to 14, so a gas of 15 can still have a tracer when one is asked for.
  EXPECT_EQ(std::get<RunOptions>(Parse({"--particles", "15", "--tracer", "14"})).params.tracer,
            std::optional<std::uint32_t>(14));
}

TEST(RunOptions, HelpShowsDefaultsAndRanges) {
  const auto help = Parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<EarlyExit>(help));
  const std::string& text = std::get<EarlyExit>(help).message;
  // Help is an EarlyExit with status 0, not a refusal. Its text must name each option together
  // with its default or range.
  EXPECT_EQ(std::get<EarlyExit>(help).status, 0);
  for (const char* piece :
       {"--particles",  "1 to 8947848", "10000",   "--radius",         "--box",    "--mass",
        "--dt",         "0.015",        "--steps", "--seed",           "--rng",    "--tracer",
        "--config",     "--pairs",      "--quiet", "--classic-output", "--thermo", "--dump",
        "--dump-every", "--json",       "--plot"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }
  // Each value's kind, or the words it takes.
  for (const char* piece : {"--particles INT", "--dt NUMBER", "--thermo FILE", "--author TEXT",
                            "--dynamics step|event", "--tracer INDEX|none"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }
  const auto version = Parse({"--version"});
  ASSERT_TRUE(std::holds_alternative<EarlyExit>(version));
  EXPECT_EQ(std::get<EarlyExit>(version).status, 0);
  // The version line is the program name, GASBOX_VERSION and a newline, with status 0.
  EXPECT_EQ(std::get<EarlyExit>(version).message,
            std::string("gasbox-lab ") + GASBOX_VERSION + "\n");
}

TEST(Explorer, BadInputExitsTwoAndCreatesNothing) {
  TempDir dir;
  const std::string json = (dir / "run.json").string();
  // Three refusals: a negative radius, an unknown option, and a thermo file in a directory that
  // does not exist. The JSON path comes before the failing part each time, yet the directory must
  // stay empty, so nothing is created before every option has been checked.
  for (const std::string& args : {"--radius -1 --json " + json, "--json " + json + " --nope",
                                  "--json " + json + " --thermo " + (dir / "no/t.csv").string()}) {
    const test::Outcome o = RunCommand(Lab(args));
    EXPECT_EQ(o.status, 2) << args;
    EXPECT_EQ(o.out, "");
    // Exactly one line on standard error, beginning with the program's name and naming an option.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(o.err.rfind("gasbox-lab: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("--"), std::string::npos) << o.err;
    EXPECT_TRUE(fs::is_empty(dir.path)) << args;
  }
}

// Every line on standard error is ours: a thread count the OpenMP runtime would complain of in
// its own words is refused in ours, and one it takes is taken.
TEST(Explorer, TheEnvironmentsThreadCountIsCheckedByUs) {
  // A surrounding space and a list such as "4,2" are accepted. An empty value, zero, a negative
  // number, trailing text, a number too large for any count, or a list that ends in a comma must
  // all be refused.
  const std::pair<std::string, bool> cases[] = {
      {"abc", false}, {"0", false},  {"", false},    {"2,", false},
      {"-1", false},  {"3x", false}, {"1 2", false}, {"99999999999999999999", false},
      {" 3 ", true},  {"4,2", true}, {"1", true},
  };
  for (const auto& [value, taken] : cases) {
    SCOPED_TRACE("[" + value + "]");
    // The value is set in the environment of the child process only, so each case starts from the
    // same state.
    const test::Outcome o = RunCommand("OMP_NUM_THREADS='" + value + "' " +
                                       Lab("--particles 100 --steps 1 --json /dev/null"));
    if (taken) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, "");
      continue;
    }
    EXPECT_EQ(o.status, 2);
    // Quote(value) must render the value just as the program does, so the whole line is compared
    // exactly.
    EXPECT_EQ(o.err,
              "gasbox-lab: OMP_NUM_THREADS must be a whole number of threads from 1 (or a "
              "list of them separated by commas); got " +
                  Quote(value) + "\n");
  }
}

TEST(Explorer, ClassicOutputMatchesTheClassicRun) {
  // With defaults, --classic-output must print the golden text and write nothing to standard
  // error.
  const test::Outcome classic = RunCommand(Lab("--classic-output"));
  EXPECT_EQ(classic.status, 0);
  EXPECT_EQ(classic.out, test::GoldenClassicOutput());
  EXPECT_EQ(classic.err, "");

  // Any parameters: the same lines as the library's classic run, Strike lines included.
  GasParams p;
  p.N = 400;
  p.r = 0.35;
  p.steps = 12;
  p.Ymax = 8;
  p.tracer = 7;
  // Seed 5 matches the --seed 5 given to the program, so the library and the program draw the same
  // numbers.
  ClassicRand rand{5};
  std::ostringstream out, err;
  RunClassic(p, rand, out, err);
  const test::Outcome lab = RunCommand(
      Lab("--classic-output --particles 400 --radius 0.35 --steps 12 --box 10 8 10 --tracer 7 "
          "--seed 5"));
  EXPECT_EQ(lab.status, 0);
  EXPECT_EQ(lab.out, out.str());
  EXPECT_EQ(lab.err, err.str());
  // These parameters make the classic run write Strike lines to standard error, so the comparison
  // above covers non-empty error output.
  EXPECT_NE(err.str(), "");
}

// Every file and figure of a run but its timing and provenance, for comparing runs.
std::string RunRecord(const TempDir& dir, const std::string& args) {
  // The thermo, dump and JSON files are given fixed names inside dir, so each call overwrites the
  // previous run's files.
  const test::Outcome o =
      RunCommand(Lab(args + " --thermo " + (dir / "t.csv").string() + " --dump " +
                     (dir / "d.xyz").string() + " --json " + (dir / "r.json").string()));
  EXPECT_EQ(o.status, 0) << o.err;
  nlohmann::json run = nlohmann::json::parse(ReadFile(dir / "r.json"));
  run.erase("timing");
  run.erase("provenance");
  // The thread count is the one parameter expected to differ between the compared runs, so it is
  // dropped along with timing and provenance.
  run["parameters"].erase("threads");
  // The first line names the thread count: cut "; N thread(s)" from it.
  std::string summary = o.out.substr(0, o.out.find("run time"));
  const std::size_t named = summary.find(" thread");
  if (named != std::string::npos) {
    // For a first line "...; seed 1; 3 threads; pairs grid", rfind finds the "; " before "3
    // threads", and the erase stops at the next ';', which leaves "; seed 1; pairs grid". If the
    // thread count ends the line, the erase stops at the newline instead.
    const std::size_t from = summary.rfind("; ", named);
    summary.erase(from, summary.find_first_of(";\n", named) - from);
  }
  return summary + o.err + ReadFile(dir / "t.csv") + ReadFile(dir / "d.xyz") + run.dump();
}

// Each gas is run with 1 thread and then with 2, 3 and 7 threads, and every run must produce the
// same record. The cases cover point particles, spheres in a box with unequal sides, and classic
// output with a tracer.
TEST(Explorer, EveryThreadCountWritesTheSameFiles) {
  const std::string gases[] = {
      "--particles 20000 --steps 6 --dt 0.5",
      "--particles 20000 --radius 0.08 --steps 6 --dt 0.2 --box 12 8 10",
      "--particles 5000 --radius 0.3 --steps 4 --classic-output --tracer 3",
  };
  for (const std::string& gas : gases) {
    SCOPED_TRACE(gas);
    TempDir dir;
    const std::string one = RunRecord(dir, gas + " --threads 1");
    for (const char* threads : {"2", "3", "7"}) {
      EXPECT_EQ(RunRecord(dir, gas + " --threads " + threads), one) << threads << " threads";
    }
  }
  // The classic text must not change with the thread count either.
  const test::Outcome classic = RunCommand(Lab("--classic-output --threads 7"));
  EXPECT_EQ(classic.out, test::GoldenClassicOutput());
}

std::vector<std::vector<std::string>> ReadCsv(const fs::path& path) {
  std::istringstream in(ReadFile(path));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::istringstream cellsIn(line);
    // Splitting on commas with getline gives no final empty cell. For "a,," the loop yields "a"
    // and "", and the line below adds the third, empty cell.
    for (std::string cell; std::getline(cellsIn, cell, ',');) cells.push_back(cell);
    // An empty line yields no cells at all and does not end in a comma, so it becomes an empty
    // row.
    if (line.ends_with(",")) cells.emplace_back();  // an empty last cell
    rows.push_back(cells);
  }
  return rows;
}

TEST(Explorer, OutputFilesReadBack) {
  TempDir dir;
  const test::Outcome o =
      RunCommand(Lab("--particles 3000 --radius 0.1 --steps 40 --dump-every 15 --quiet --thermo " +
                     (dir / "t.csv").string() + " --dump " + (dir / "d.xyz").string() + " --json " +
                     (dir / "r.json").string()));
  ASSERT_EQ(o.status, 0) << o.err;
  // This gas has walls, so the summary reports the ideal-gas pressure.
  EXPECT_NE(o.out.find("ideal-gas pressure"), std::string::npos);

  const nlohmann::json run = nlohmann::json::parse(ReadFile(dir / "r.json"));
  EXPECT_EQ(run["parameters"]["particles"], 3000);
  EXPECT_EQ(run["parameters"]["radius"], 0.1);
  EXPECT_EQ(run["results"]["steps_done"], 40);
  EXPECT_EQ(run["results"]["interrupted"], false);
  EXPECT_GT(run["results"]["contacts"].get<int>(), 0);

  const auto rows = ReadCsv(dir / "t.csv");
  // One header row plus one row for each of the 40 steps, each with 16 cells.
  ASSERT_EQ(rows.size(), 41u);
  EXPECT_EQ(rows[0][0], "step");
  ASSERT_EQ(rows[0].size(), 16u);
  double impulse = 0, contacts = 0;
  for (std::size_t k = 1; k < rows.size(); ++k) {
    ASSERT_EQ(rows[k].size(), 16u);
    EXPECT_EQ(std::stoll(rows[k][0]), static_cast<long long>(k));
    double walls = 0;
    // Cells 3 to 8 are read as six per-wall values whose sum must equal cell 2, within a relative
    // 1e-9.
    for (int w = 3; w < 9; ++w) walls += std::stod(rows[k][w]);
    EXPECT_NEAR(std::stod(rows[k][2]), walls, 1e-9 * (1 + walls));
    impulse += std::stod(rows[k][2]);
    contacts += std::stod(rows[k][12]);
  }
  // The per-step cell 2 values must add up to the JSON wall_momentum, and the per-step contacts in
  // cell 12 must add up to the total contact count exactly.
  EXPECT_NEAR(impulse, run["results"]["wall_momentum"].get<double>(), 1e-9 * impulse);
  EXPECT_EQ(contacts, run["results"]["contacts"].get<double>());
  // The last row's cell 9 must equal the summary pressure exactly, not just within a tolerance.
  EXPECT_EQ(std::stod(rows.back()[9]), run["results"]["pressure"].get<double>());
  const double pressure = run["results"]["pressure"];
  for (const char* wall : {"x_low", "x_high", "y_low", "y_high", "z_low", "z_high"}) {
    // Each wall's pressure may stray up to 30% from the mean over the walls.
    EXPECT_NEAR(run["results"]["wall_pressure"][wall].get<double>(), pressure, 0.3 * pressure);
  }

  // Frames at steps 0, 15 and 30: a count line, a comment line, one line a particle.
  std::istringstream xyz(ReadFile(dir / "d.xyz"));
  int frames = 0;
  // With 40 steps and a dump every 15, frames are written at steps 0, 15 and 30. frames counts the
  // frames read, so the expected Step is 15 × frames.
  for (std::string count; std::getline(xyz, count); ++frames) {
    ASSERT_EQ(count, "3000");
    std::string comment;
    std::getline(xyz, comment);
    EXPECT_NE(comment.find("Lattice=\"10 0 0 0 10 0 0 0 10\""), std::string::npos);
    EXPECT_NE(
        comment.find("Properties=species:S:1:pos:R:3:vel:R:3:radius:R:1:masses:R:1:momenta:R:3"),
        std::string::npos);
    EXPECT_NE(comment.find("Step=" + std::to_string(15 * frames)), std::string::npos);
    for (int i = 0; i < 3000; ++i) {
      std::string line, species;
      std::getline(xyz, line);
      std::istringstream fields(line);
      double x[6];
      fields >> species >> x[0] >> x[1] >> x[2] >> x[3] >> x[4] >> x[5];
      ASSERT_TRUE(fields && species == "X") << line;
      if (frames == 0) {
        // In the first frame, centres of spheres of radius 0.1 lie between 0.1 and 9.9, a radius
        // away from each wall of the side-10 box.
        for (int a = 0; a < 3; ++a) ASSERT_TRUE(x[a] >= 0.1 && x[a] <= 9.9) << line;
      }
    }
  }
  // Exactly three frames, which also shows that every particle line parsed and nothing followed
  // the last frame.
  EXPECT_EQ(frames, 3);
}

// A row every K samples, each with the sample's own pressures, whose mean over the averaged
// samples is the summary's figure; empty where the run has no such pressure.
TEST(Explorer, ThermoRowsCarryEachSamplesOwnPressures) {
  struct Case {
    std::string gas;
    std::vector<std::string> empty;   // columns with no figure
    std::vector<std::string> checks;  // sample column, then the JSON result its mean is
  };
  // The first gas has walls and no virial pressure. The event gas with walls has both pressures.
  // The periodic event gas has no wall pressure.
  const Case cases[] = {
      {"--particles 2000 --radius 0.1 --steps 30",
       {"sample_virial_pressure", "virial_pressure"},
       {"sample_pressure", "pressure"}},
      {"--particles 500 --radius 0.2 --dynamics event --steps 30 --dt 0.05",
       {},
       {"sample_pressure", "pressure", "sample_virial_pressure", "virial_pressure"}},
      {"--particles 500 --radius 0.2 --dynamics event --boundary periodic --steps 30 --dt 0.05",
       {"sample_pressure"},
       {"sample_virial_pressure", "virial_pressure"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gas);
    TempDir dir;
    const std::string files = " --quiet --json " + (dir / "r.json").string();
    // The same gas is run twice with the same seed, once sampling every step and once every 7
    // steps. The JSON of the second run overwrites the first.
    ASSERT_EQ(RunCommand(Lab(c.gas + files + " --thermo " + (dir / "t.csv").string())).status, 0);
    ASSERT_EQ(
        RunCommand(Lab(c.gas + files + " --thermo-every 7 --thermo " + (dir / "s.csv").string()))
            .status,
        0);
    const nlohmann::json run = nlohmann::json::parse(ReadFile(dir / "r.json"));
    const auto rows = ReadCsv(dir / "t.csv");
    ASSERT_EQ(rows.size(), 31u);
    auto column = [&](const std::string& name) {
      // This is the index of the header cell with that name.
      return static_cast<std::size_t>(std::find(rows[0].begin(), rows[0].end(), name) -
                                      rows[0].begin());
    };
    for (const std::string& name : c.empty) {
      for (std::size_t k = 1; k < rows.size(); ++k) EXPECT_EQ(rows[k][column(name)], "") << name;
    }
    for (std::size_t at = 0; at < c.checks.size(); at += 2) {
      double sum = 0;
      for (std::size_t k = 1; k < rows.size(); ++k) sum += std::stod(rows[k][column(c.checks[at])]);
      const double expected = run["results"][c.checks[at + 1]];
      // The mean of the 30 per-sample values must equal the JSON figure within a relative 1e-12.
      EXPECT_NEAR(sum / 30, expected, 1e-12 * std::abs(expected)) << c.checks[at];
    }
    // Every seventh row of the same run.
    const auto every = ReadCsv(dir / "s.csv");
    // Rows 7, 14, 21 and 28 of 30 sampled steps make 4 rows, plus the header.
    ASSERT_EQ(every.size(), 5u);
    EXPECT_EQ(every[0], rows[0]);
    // Each sparse row must equal the full file's row 7k cell for cell, so sampling every 7 steps
    // changes only which rows are written.
    for (std::size_t k = 1; k < every.size(); ++k) EXPECT_EQ(every[k], rows[7 * k]);
  }
}

// In a batch job's log: a plain line every --progress-every seconds, and none with 0 or --quiet.
TEST(Explorer, ProgressLinesGoToALogAtTheirInterval) {
  TempDir dir;
  // A billion steps cannot finish before the signal, so every case ends by SIGINT after 2.5
  // seconds.
  const std::string run = Lab("--particles 20000 --steps 1000000000 ");
  struct Case {
    std::string options;
    bool lines;
  };
  for (const Case& c : {Case{"--progress-every 0.2", true}, Case{"--progress-every 0", false},
                        Case{"--progress-every 0.2 --quiet", false}}) {
    SCOPED_TRACE(c.options);
    const test::Outcome o = RunCommand("timeout --preserve-status -s INT 2.5 " + run + c.options);
    // --preserve-status passes on the program's own status, 128 + SIGINT.
    EXPECT_EQ(o.status, 128 + SIGINT);
    std::istringstream lines(o.err);
    int progress = 0;
    for (std::string line; std::getline(lines, line);) {
      ++progress;
      // Every line on standard error must be a progress line of this form; any other line would
      // fail here.
      EXPECT_EQ(line.rfind("gasbox-lab: step ", 0), 0u) << line;
      EXPECT_NE(line.find(" particle-steps/s, "), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with(" s left")) << line;
    }
    if (c.lines) {
      // At 0.2 s intervals over about 2.5 s, at least 3 lines are expected. With an interval of 0,
      // or with --quiet, none may appear.
      EXPECT_GE(progress, 3) << o.err;
    } else {
      EXPECT_EQ(progress, 0) << o.err;
    }
  }
}

TEST(Explorer, AseReadsTheDump) {
  if (std::system("/usr/bin/python3 -c 'import ase.io' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-ase is not installed";
  }
  TempDir dir;
  const std::string dump = (dir / "d.xyz").string();
  ASSERT_EQ(
      RunCommand(Lab("--particles 50 --steps 4 --dump-every 2 --quiet --dump " + dump)).status, 0);
  const test::Outcome o = RunCommand(
      "/usr/bin/python3 -c \"import ase.io, sys; f = ase.io.read(sys.argv[1], index=':'); "
      "print(len(f), len(f[0]), list(f[0].cell.lengths()), f[0].arrays['vel'].shape, "
      "f[2].info['Step'])\" " +
      dump);
  EXPECT_EQ(o.status, 0) << o.err;
  // ASE must read 3 frames of 50 atoms each, with cell lengths of 10, a 50 × 3 velocity array, and
  // Step 4 in the last frame.
  EXPECT_EQ(o.out, "3 50 [10.0, 10.0, 10.0] (50, 3) 4\n");
}

TEST(Explorer, PlotIsDrawnByGnuplot) {
  if (std::system("command -v gnuplot >/dev/null") != 0) GTEST_SKIP() << "gnuplot is not installed";
  TempDir dir;
  for (const char* name : {"p.svg", "p.png"}) {
    const fs::path plot = dir / name;
    ASSERT_EQ(
        RunCommand(Lab("--particles 500 --radius 0.2 --steps 20 --quiet --plot " + plot.string()))
            .status,
        0);
    const std::string picture = ReadFile(plot);
    if (plot.extension() == ".svg") {
      EXPECT_NE(picture.find("<svg"), std::string::npos);
      EXPECT_NE(picture.find("Maxwell-Boltzmann"), std::string::npos);
    } else {
      // A PNG file begins with a byte followed by the letters "PNG".
      EXPECT_EQ(picture.substr(1, 3), "PNG");
    }
  }
  // Only the two plots may remain in the directory, with no temporary or data file beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 2);
}

TEST(Explorer, InterruptedRunWritesWholeFilesForTheStepsDone) {
  TempDir dir;
  const test::Outcome o =
      RunCommand("timeout --preserve-status -s INT 1 " +
                 Lab("--particles 20000 --steps 1000000000 --dump-every 100 --quiet --thermo " +
                     (dir / "t.csv").string() + " --dump " + (dir / "d.xyz").string() + " --json " +
                     (dir / "r.json").string()));
  // A SIGINT after one second gives status 130, which is 128 + 2.
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_NE(o.out.find("interrupted after"), std::string::npos);
  const nlohmann::json run = nlohmann::json::parse(ReadFile(dir / "r.json"));
  EXPECT_EQ(run["results"]["interrupted"], true);
  const long long done = run["results"]["steps_done"];
  EXPECT_GT(done, 0);
  // The thermo file holds a header plus one row for each completed step.
  EXPECT_EQ(ReadCsv(dir / "t.csv").size(), static_cast<std::size_t>(done + 1));
  const std::string dump = ReadFile(dir / "d.xyz");
  // Frames fall at steps 0, 100, … up to steps_done, each with 20000 particle lines plus a count
  // line and a comment line. For example, 250 steps give 3 frames and 60006 lines.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), (done / 100 + 1) * 20002);
  // Exactly the three asked-for files remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 3);  // no temporary left
}

TEST(OutputFile, FailedWriteLeavesNeitherTargetNorTemporary) {
  TempDir dir;
  {
    OutputFile f("--json", (dir / "r.json").string());
    f.stream() << "{";
    // Setting badbit makes the stream fail, so Commit must throw rather than produce the file.
    f.stream().setstate(std::ios::badbit);
    try {
      f.Commit();
      ADD_FAILURE() << "commit succeeded";
    } catch (const OutputError& e) {
      // The failed write is reported with status 1 and a message that names r.json.
      EXPECT_EQ(e.status, 1);
      EXPECT_NE(e.message.find("r.json"), std::string::npos);
    }
  }
  {
    OutputFile abandoned("--thermo", (dir / "t.csv").string());
    abandoned.stream() << "step\n";
  }
  // Neither the failed target, the abandoned one, nor any temporary may remain.
  EXPECT_TRUE(fs::is_empty(dir.path));
}

coord3D Momentum(const std::vector<coord3D>& V, double m) {
  coord3D P{0, 0, 0};
  // Each velocity is scaled by the mass m before summing, so the result is the total momentum.
  for (const coord3D& v : V) P = VectorSum(P, VectorNumbIncrease(m, v));
  return P;
}

// True when some sphere overlaps several partners in the step. Each pair then reads the
// start-of-step velocities and the last exchange stands, which does not conserve.
bool SharedPartner(const std::vector<Contact>& contacts, std::uint32_t N) {
  std::vector<int> seen(N, 0);
  for (const Contact& c : contacts) {
    // seen counts each sphere's contacts. For contacts (0,1) and (1,2), sphere 1 reaches 2 and the
    // function returns true.
    if (++seen[c.i] > 1 || ++seen[c.j] > 1) return true;
  }
  return false;
}

TEST(Physics, ContactsConserveMomentumAndEnergy) {
  // A dilute cloud in the middle of a large box, so that no wall is reached.
  GasParams p;
  p.N = 3000;
  p.r = 0.15;
  p.dt = 0.01;
  // Components lie in ±0.5 and 300 steps of 0.01 move a particle at most 1.5 along each axis, so
  // the cloud stays within 38.5 to 61.5 of the side-100 box and no wall is reached.
  p.Xmax = p.Ymax = p.Zmax = 100;
  GasState s = AllocateGas(p.N);
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(0, 1);
  for (std::uint32_t i = 0; i < p.N; ++i) {
    s.X[i] = {40 + 20 * u(gen), 40 + 20 * u(gen), 40 + 20 * u(gen)};
    s.V[i] = {u(gen) - 0.5, u(gen) - 0.5, u(gen) - 0.5};
  }
  // The workspace is reused across steps, and ws.contacts holds the contacts of the most recent
  // Step.
  StepWorkspace ws = MakeStepWorkspace(p);
  double Pwall = 0;
  std::uint64_t contacts = 0;
  int checked = 0;
  const int steps = 300;
  for (int t = 0; t < steps; ++t) {
    const coord3D P0 = Momentum(s.V, p.m);
    const double E0 = KineticEnergy(s.V, p.m);
    WallImpulse impulse{};
    Step(s, p, PairSearch::Grid, ws, Pwall, impulse);
    // Steps where some sphere has more than one partner are skipped, as the comment above
    // SharedPartner explains.
    if (SharedPartner(ws.contacts, p.N)) continue;
    contacts += ws.contacts.size();
    ++checked;
    ASSERT_LT(dlina(VectorDif(Momentum(s.V, p.m), P0)), 1e-10) << "step " << t;
    ASSERT_NEAR(KineticEnergy(s.V, p.m), E0, 1e-13 * E0) << "step " << t;
  }
  // No wall was touched, so no wall pressure accumulated.
  EXPECT_EQ(Pwall, 0);
  // At least 270 of the 300 steps must have been checked, with more than 300 contacts among them.
  EXPECT_GT(checked, steps * 9 / 10);
  EXPECT_GT(contacts, 300u);
}

TEST(Physics, PointGasPressureMatchesTheIdealGas) {
  // Without collisions each particle crosses the box |v_x| T / L times per axis, give or take
  // one crossing, and the last step's crossings are never counted (1/2000). For 10^4 particles
  // over T = 30 the rounding of the crossing counts spreads the pressure by about
  // L / (sqrt(12) sqrt(3N) T v_rms) = 0.2 % (v_rms = 0.29 for components uniform on [-1/2, 1/2]);
  // 1 % is five of those.
  RunOptions o;
  o.params.steps = 2000;
  const RunResult r = RunGas(o, RunIo{});
  const RunSummary s = Summarize(o, r);
  EXPECT_NEAR(s.ratio, 1, 0.01);
  for (double wall : s.wallPressure) EXPECT_NEAR(wall / s.idealPressure, 1, 0.03);
  // Equipartition gives E = 3/2 N k T, so T = 2E / (3 k N) for the starting kinetic energy.
  EXPECT_NEAR(s.temperature, r.EkStart * 2 / (3 * kBoltzmann * o.params.N), 1e-9);
}

TEST(Physics, StopBeforeTheFirstStep) {
  RunOptions o;
  // The flag is set before the run starts, so RunGas must stop before its first step.
  const volatile std::sig_atomic_t stop = 1;
  RunIo io;
  io.stop = &stop;
  const RunResult r = RunGas(o, io);
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.stepsDone, 0);
}

}  // namespace
}  // namespace gasbox
