// A boundary per axis: every combination of walls and periodic axes under both engines, and how
// the options, the reports and the files say it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "lab/checkpoint/Checkpoint.h"
#include "lab/io/FrameReader.h"
#include "lab/io/SafeFiles.h"
#include "lab/io/TextOutputs.h"
#include "lab/report/Reports.h"
#include "lab/run/Session.h"
#include "model/PlacedCentres.h"

namespace gasbox {
namespace {

using test::Lab;
using test::Parse;
using test::TempDir;

// Short names for the two boundary kinds, used below both to list the settings the runs use and to
// spell the parses the tests expect.
constexpr Boundary W = Boundary::Walls, P = Boundary::Periodic;

// The boundary settings the first test runs through: walls everywhere, periodic everywhere, and
// four mixed settings. The list is built once, on the first call, and returned by reference.
const std::vector<Boundaries>& Combinations() {
  // A lone W or P converts to a Boundaries that gives that kind to all three axes. The parse cases
  // below show this: "walls,walls,walls" reads as Boundaries(W).
  static const std::vector<Boundaries> all{W, P, {P, P, W}, {W, P, W}, {P, W, W}, {W, W, P}};
  return all;
}

// Parses args as a command line. An EarlyExit (a refusal or other message) is turned into a test
// failure that carries its message, and default options are returned so the caller can go on and
// report more.
RunOptions Options(const std::vector<std::string>& args) {
  const auto parsed = Parse(args);
  if (const auto* exit = std::get_if<EarlyExit>(&parsed)) {
    ADD_FAILURE() << exit->message;
    return {};
  }
  return std::get<RunOptions>(parsed);
}

// Total momentum of equal masses m with velocities V, summed as m·v. For example, m = 2 with v =
// (1,0,0) and (-1,2,0) gives (0,4,0).
coord3D Momentum(const std::vector<coord3D>& V, double m) {
  coord3D P{0, 0, 0};
  for (const coord3D& v : V) P = VectorSum(P, VectorNumbIncrease(m, v));
  return P;
}

// Axis a of v: 0 gives x, 1 gives y, and any other value gives z.
double Component(const coord3D& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }

// Each combination under each engine: the particles stay in the box, spheres never overlap
// under events, momentum is kept along the periodic axes (and energy under events), images are
// counted along the periodic axes alone, and the walls there are measure the pressure.
TEST(Boundaries, EveryCombinationUnderEitherEngine) {
  for (const Boundaries& boundary : Combinations()) {
    for (const bool event : {false, true}) {
      // Labels every failure inside the loop with the boundary word and the engine, so that one
      // failing combination can be told from another.
      SCOPED_TRACE(WordOf(boundary) + (event ? ", events" : ", time steps"));
      // Dilute enough, and steps short enough, that no sphere meets two at once in a step: the
      // time steps then keep momentum too.
      const RunOptions o = Options({"--particles",
                                    "600",
                                    "--radius",
                                    event ? "0.25" : "0.05",
                                    "--box",
                                    "6",
                                    "7",
                                    "8",
                                    "--boundary",
                                    WordOf(boundary),
                                    "--dynamics",
                                    event ? "event" : "step",
                                    "--dt",
                                    event ? "0.5" : "0.02",
                                    "--init",
                                    "random",
                                    "--velocities",
                                    "maxwell",
                                    "--threads",
                                    "2",
                                    "--steps",
                                    "1000"});
      const GasParams& p = o.params;
      // Box lengths per axis, taken from the parsed parameters and used for the in-box checks
      // below.
      const Box box = BoxOf(p);
      // PrepareStart gives either a GasState or something else. Only a GasState lets the run
      // begin.
      auto start = PrepareStart(o);
      ASSERT_TRUE(std::holds_alternative<GasState>(start));
      // Energy and momentum are read before the state is moved into the session on the next lines.
      // They are the references for the conservation checks.
      const double E0 = std::get<GasState>(start).Ek;
      const coord3D P0 = Momentum(std::get<GasState>(start).V, p.m);
      Session session = StartSession(o, std::move(std::get<GasState>(start)));
      std::vector<ThermoRow> rows;
      // Each contact the time steps find is written here. Only this step's lines are parsed,
      // because the stream is emptied before each step.
      std::ostringstream strikes;  // each step's contacts, "Strike<i> <j>" a line
      RunIo io;
      io.thermoRows = &rows;
      io.classicErr = &strikes;
      // Events: 40 steps of dt 0.5 give 20 time units. Time steps: 500 steps of dt 0.02 give 10
      // time units. Both are long enough for the crossing checks further down.
      const std::int64_t steps = event ? 40 : 500;
      double fastest = 0;
      for (std::int64_t t = 0; t < steps; ++t) {
        strikes.str("");
        // RunSteps returns the number of steps it ran. Exactly the one step asked for must have
        // run.
        ASSERT_EQ(RunSteps(session, 1, io), 1);
        // The one-contact-per-step rule is checked only for the time steps.
        if (event) continue;
        std::vector<int> met(p.N);
        std::istringstream lines(strikes.str());
        std::string word;
        // Each line is the word "Strike<i>" followed by j. substr(6) drops the six letters of
        // "Strike" and leaves i.
        for (std::uint32_t j; lines >> word >> j;) {
          const auto i = static_cast<std::uint32_t>(std::stoul(word.substr(6)));
          // Both counts must have been 0 before this contact, so no particle takes part in two
          // contacts in one step. Example: if 3 met 5 and then 3 meets 8, met[3] becomes 2 and the
          // sum is 3, so the assertion fails.
          ASSERT_LE(++met[i] + ++met[j], 2) << "step " << t;
        }
      }
      // Called before session.s is read, since its X and V are checked below.
      ReadSessionState(session);
      const GasState& s = session.s;
      // The largest dlina among the final velocities sets the slack the time steps are allowed
      // past a wall.
      for (const coord3D& v : s.V) fastest = std::max(fastest, dlina(v));
      // In the box: wrapped along periodic axes, within the walls (or a step's flight beyond).
      const double beyond = event ? 1e-9 : 2 * fastest * p.dt;
      for (std::uint32_t i = 0; i < p.N; ++i) {
        for (int a = 0; a < 3; ++a) {
          const double x = Component(s.X[i], a);
          // Along a periodic axis a coordinate must be wrapped into [0, L). Along a walled axis
          // the centre must lie in [r, L − r], give or take the slack. Example: r 0.05 and L 6
          // give [0.05, 5.95].
          if (IsPeriodic(boundary, a)) {
            ASSERT_TRUE(x >= 0 && x < box.L[a]) << "particle " << i << " axis " << a << ": " << x;
          } else {
            ASSERT_TRUE(x >= p.r - beyond && x <= box.L[a] - p.r + beyond)
                << "particle " << i << " axis " << a << ": " << x;
          }
        }
      }
      if (event) {
        // Looks for spheres nearer than the contact distance scaled by 1 − 1e-9, which leaves room
        // for pairs that touch up to rounding.
        EXPECT_FALSE(FindOverlap(p, s.X, 1 - 1e-9));
        // Collisions under events conserve kinetic energy to a relative 1e-11 over the 40 steps.
        EXPECT_NEAR(KineticEnergyInBlocks(s.V, p.m, 1), E0, 1e-11 * E0);
      }
      const coord3D P1 = Momentum(s.V, p.m);
      // sqrt(2E0 / (3Nm)) is the root-mean-square velocity component, since E = ½·m·N·⟨v²⟩ shared
      // over three axes. Times m·N, it is the momentum scale that the 1e-12 tolerance is taken
      // against.
      const double scale = p.m * p.N * std::sqrt(2 * E0 / (3 * p.N * p.m));
      const std::span<const Image> images = SessionImages(session);
      for (int a = 0; a < 3; ++a) {
        const double moved = std::abs(Component(P1, a) - Component(P0, a));
        bool crossed = false;
        // The axis counts as crossed if any particle's image count on it is not zero.
        for (const Image& k : images) crossed = crossed || k[a] != 0;
        // Along a periodic axis no wall takes momentum, so it must be kept, and the run is long
        // enough that some particle wraps. Along a walled axis the image counts must stay zero;
        // momentum there is not checked, because the walls change it.
        if (IsPeriodic(boundary, a)) {
          EXPECT_LT(moved, 1e-12 * scale) << "axis " << a;
          EXPECT_TRUE(crossed) << "axis " << a;
        } else {
          EXPECT_FALSE(crossed) << "axis " << a;
        }
      }
      // The session keeps image counts exactly when at least one axis is periodic.
      EXPECT_EQ(images.empty(), !AnyPeriodic(boundary));
      // The pressure: on each wall there is, none on the faces that wrap.
      const RunSummary summary = Summarize(o, session.r);
      // Every face that is a wall has a finite, positive pressure. Every face that wraps has a
      // non-finite one.
      for (int w = 0; w < kFaces; ++w) {
        EXPECT_EQ(std::isfinite(summary.wallPressure[w]), IsWall(boundary, w)) << FaceName(w);
        if (IsWall(boundary, w)) {
          EXPECT_GT(summary.wallPressure[w], 0) << FaceName(w);
        }
      }
      // The overall pressure is finite only when the box has at least one wall.
      EXPECT_EQ(std::isfinite(summary.pressure), AnyWall(boundary));
      for (const ThermoRow& row : rows) {
        // Each thermo row's sample pressure is NaN exactly when there are no walls. A face that
        // wraps takes no impulse in any row.
        ASSERT_EQ(std::isnan(row.samplePressure), !AnyWall(boundary));
        for (int w = 0; w < kFaces; ++w) {
          if (!IsWall(boundary, w)) {
            ASSERT_EQ(row.impulse[w], 0) << FaceName(w);
          }
        }
      }
      std::ostringstream json;
      WriteJson(json, o, session.r);
      // The JSON report says the boundary with the same word that WordOf gives. Wall pressures and
      // the overall pressure are null where the summary above had them non-finite.
      const nlohmann::json doc = nlohmann::json::parse(json.str());
      EXPECT_EQ(doc["parameters"]["boundary"], WordOf(boundary));
      for (int w = 0; w < kFaces; ++w) {
        EXPECT_EQ(doc["results"]["wall_pressure"][FaceName(w)].is_null(), !IsWall(boundary, w));
      }
      EXPECT_EQ(doc["results"]["pressure"].is_null(), !AnyWall(boundary));
    }
  }
}

// The boundary option takes one word or three comma-separated words, lower case and without
// spaces. Three equal words are spelled back as the single word.
TEST(Boundaries, OneWordOrThreeSeparatedByCommas) {
  const struct {
    std::string text;
    std::optional<Boundaries> read;
    std::string spelled;  // as the outputs say it
  } cases[] = {
      {"walls", Boundaries(W), "walls"},
      {"periodic", Boundaries(P), "periodic"},
      {"periodic,periodic,walls", Boundaries(P, P, W), "periodic,periodic,walls"},
      {"walls,periodic,walls", Boundaries(W, P, W), "walls,periodic,walls"},
      {"walls,walls,walls", Boundaries(W), "walls"},
      {"periodic,periodic,periodic", Boundaries(P), "periodic"},
      {"periodic,walls", std::nullopt, ""},
      {"periodic,walls,walls,walls", std::nullopt, ""},
      {"periodic,,walls", std::nullopt, ""},
      {",periodic,walls,walls", std::nullopt, ""},
      {"periodic,walls,walls,", std::nullopt, ""},
      {"periodic, walls, walls", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"Walls", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // BoundariesOf gives nullopt for every text it refuses: the wrong count of words, empty words,
    // spaces, an empty text or a capital letter.
    EXPECT_EQ(BoundariesOf(c.text), c.read);
    const auto parsed = Parse({"--boundary", c.text});
    // The command-line parse accepts exactly the texts BoundariesOf reads, and it stores the same
    // value.
    EXPECT_EQ(std::holds_alternative<RunOptions>(parsed), c.read.has_value());
    if (c.read) {
      EXPECT_EQ(WordOf(*c.read), c.spelled);
      EXPECT_EQ(std::get<RunOptions>(parsed).params.boundary, *c.read);
    } else {
      // The refusal quotes the text it was given, including the empty text.
      EXPECT_EQ(std::get<EarlyExit>(parsed).message,
                "--boundary must be 'walls' or 'periodic' for every axis, or three of them "
                "separated by commas for x, y and z (e.g. periodic,periodic,walls); got " +
                    Quote(c.text));
    }
  }
}

TEST(Boundaries, ConfigFilesAndCheckpointsSayTheSameBoundaries) {
  TempDir dir;
  const struct {
    std::string line;
    std::optional<Boundaries> read;
  } lines[] = {
      {"boundary = periodic,periodic,walls", Boundaries(P, P, W)},
      {"boundary = periodic, periodic, walls  # a slit", Boundaries(P, P, W)},
      {"boundary = [\"walls\", \"periodic\", \"walls\"]", Boundaries(W, P, W)},
      {"boundary = [walls, walls, periodic]", Boundaries(W, W, P)},
      {"boundary = periodic", Boundaries(P)},
      {"boundary = periodic,walls", std::nullopt},
      {"boundary = \"periodic\"", std::nullopt},
      {"boundary = [periodic, walls", std::nullopt},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.line);
    // The temporary stream closes at the end of this statement, so the line is on disk before
    // Parse reads the file.
    std::ofstream(dir / "c.ini") << l.line << "\n";
    const auto parsed = Parse({"--config", (dir / "c.ini").string()});
    ASSERT_EQ(std::holds_alternative<RunOptions>(parsed), l.read.has_value());
    if (l.read) {
      EXPECT_EQ(std::get<RunOptions>(parsed).params.boundary, *l.read);
    } else {
      EXPECT_NE(std::get<EarlyExit>(parsed).message.find("line 1"), std::string::npos)
          << std::get<EarlyExit>(parsed).message;
    }
  }
  // A restart compares the boundary as it means, not as it is spelled.
  const RunOptions slit = Options({"--boundary", "periodic,periodic,walls"});
  for (const auto& [given, same] : {std::pair{"periodic,periodic,walls", true},
                                    {"walls", false},
                                    {"periodic", false},
                                    {"walls,periodic,periodic", false}}) {
    ParseInputs inputs;
    inputs.fixed = StoredOptions(slit);
    // ParseOptions checks the given boundary against inputs.fixed. test::kOneGiB is passed through
    // as the helper supplies it.
    const auto parsed = ParseOptions({"--boundary", given}, test::kOneGiB, inputs);
    EXPECT_EQ(std::holds_alternative<RunOptions>(parsed), same) << given;
  }
  ParseInputs inputs;
  // Against the defaults' stored options, "walls,walls,walls" is accepted as the same boundary as
  // the default.
  inputs.fixed = StoredOptions(Options({}));
  EXPECT_TRUE(std::holds_alternative<RunOptions>(
      ParseOptions({"--boundary", "walls,walls,walls"}, test::kOneGiB, inputs)));
}

// The files a slit run writes say its boundary per axis, and a run restarted or started from
// them takes it back.
TEST(Boundaries, FilesKeepTheBoundaryOfEachAxis) {
  TempDir dir;
  for (const bool event : {false, true}) {
    SCOPED_TRACE(event ? "events" : "time steps");
    const std::string dynamics = event ? "event" : "step";
    // Two runs in one shell line. The first writes an XYZ dump, a checkpoint, JSON and a thermo
    // file. The second, with the same gas, writes an HDF5 dump. Both have walls on x only.
    const test::Outcome first = test::Sh(
        dir, Lab("--boundary walls,periodic,periodic --dynamics " + dynamics +
                 " --particles 500 --radius 0.2 --steps 20 --dt 0.05 --quiet --dump d.xyz "
                 "--dump-every 10 --checkpoint ck.h5 --json a.json --thermo t.csv") +
                 " && " +
                 Lab("--boundary walls,periodic,periodic --dynamics " + dynamics +
                     " --particles 500 --radius 0.2 --steps 20 --dt 0.05 --quiet --dump d.h5 "
                     "--dump-every 10"));
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string xyz = test::ReadFile(dir / "d.xyz");
    // The extended XYZ pbc flags read F for the walled x axis and T for the periodic y and z axes.
    EXPECT_NE(xyz.find("pbc=\"F T T\""), std::string::npos);
    const nlohmann::json run = test::ReadJson(dir / "a.json");
    EXPECT_EQ(run["parameters"]["boundary"], "walls,periodic,periodic");
    // Only faces with walls get a pressure and a pressure error. y_low wraps, and z_high wraps.
    EXPECT_TRUE(run["results"]["wall_pressure"]["x_low"].is_number());
    EXPECT_TRUE(run["results"]["wall_pressure"]["y_low"].is_null());
    EXPECT_TRUE(run["results"]["wall_pressure_error"]["z_high"].is_null());
    const Checkpoint c = ReadCheckpoint((dir / "ck.h5").string());
    EXPECT_EQ(c.params.boundary, Boundaries(W, P, P));
    // The image record keeps three entries per particle: 3 × 500 = 1500.
    EXPECT_EQ(c.integers.at("image").size(), 3u * 500);
    // Stepping by 3 visits only the x entries. x has walls, so no particle can have crossed it.
    for (std::size_t k = 0; k < c.integers.at("image").size(); k += 3) {
      ASSERT_EQ(c.integers.at("image")[k], 0) << "no crossing across walls";
    }
    for (const char* file : {"d.xyz", "d.h5", "ck.h5"}) {
      SCOPED_TRACE(file);
      // Each of the dumps and the checkpoint gives back the boundary per axis.
      const Configuration read = ReadConfiguration((dir / file).string(), -1, 1000);
      EXPECT_EQ(read.boundary, Boundaries(W, P, P));
    }
    // Restarts from the checkpoint and appends to t.csv, then starts a fresh run from the HDF5
    // dump. Each must keep the boundary, as their JSON reports show.
    const test::Outcome more = test::Sh(
        dir, Lab("--restart ck.h5 --steps 10 --quiet --json b.json --thermo t.csv") + " && " +
                 Lab("--init d.h5 --dynamics " + dynamics + " --steps 5 --quiet --json c.json"));
    ASSERT_EQ(more.status, 0) << more.err;
    EXPECT_EQ(test::ReadJson(dir / "b.json")["parameters"]["boundary"], "walls,periodic,periodic");
    EXPECT_EQ(test::ReadJson(dir / "c.json")["parameters"]["boundary"], "walls,periodic,periodic");
    // The thermo file a restart continues is the one a run in one piece writes.
    const test::Outcome whole =
        test::Sh(dir, Lab("--boundary walls,periodic,periodic --dynamics " + dynamics +
                          " --particles 500 --radius 0.2 --steps 30 --dt 0.05 --quiet --thermo "
                          "whole.csv"));
    ASSERT_EQ(whole.status, 0) << whole.err;
    // The first run's 20 steps plus the restart's 10 steps match the 30-step run in t.csv, byte
    // for byte.
    EXPECT_EQ(test::ReadFile(dir / "t.csv"), test::ReadFile(dir / "whole.csv"));
  }
}

// A run split by a checkpoint is the run in one piece, also where the time steps measure no
// pressure (no walls, no virial).
TEST(Boundaries, ATimeSteppedRunSplitByACheckpointIsTheRunInOnePiece) {
  // One setting has no walls at all, and the other has walls on y only.
  for (const char* boundary : {"periodic", "periodic,walls,periodic"}) {
    SCOPED_TRACE(boundary);
    TempDir dir;
    // The gas options shared by all three runs, so that only the steps and the checkpoint differ
    // between them.
    const std::string gas = std::string("--boundary ") + boundary +
                            " --particles 800 --radius 0.2 --dt 0.05 --quiet --tracer none";
    // A 40-step run, then 25 steps with a checkpoint, then a restart for 15 more steps: 25 + 15 =
    // 40, so the thermo file and the JSON results must match the 40-step run exactly.
    const test::Outcome o =
        test::Sh(dir, Lab(gas + " --steps 40 --json whole.json --thermo whole.csv") + " && " +
                          Lab(gas + " --steps 25 --checkpoint ck.h5 --thermo t.csv") + " && " +
                          Lab("--restart ck.h5 --steps 15 --json split.json --thermo t.csv"));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(test::ReadFile(dir / "t.csv"), test::ReadFile(dir / "whole.csv"));
    EXPECT_EQ(test::ReadJson(dir / "split.json")["results"],
              test::ReadJson(dir / "whole.json")["results"]);
  }
}

}  // namespace
}  // namespace gasbox
