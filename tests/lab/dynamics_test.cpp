// The explorer's two dynamics and its starting states, from options to files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>

#include "TestSupport.h"
#include "events/EventEngine.h"
#include "lab/options/Options.h"
#include "lab/report/Reports.h"
#include "lab/run/Session.h"
#include "model/ClassicRand.h"
#include "model/StartingStates.h"

namespace gasbox {
namespace {

using test::kOneGiB;
using test::Lab;
using test::Parse;
using test::ReadFile;
using test::RunCommand;
using test::TempDir;

TEST(Dynamics, RefusesOptionsThatDoNotFitTogether) {
  // Each case is an argument list with the start of its refusal. Examples: the default box side is
  // 10, so a quarter of it is 2.5. 10000 spheres of radius 0.3 fill 10000 × 4/3 π 0.3³ / 1000 =
  // 1.13097. Two spheres filling 0.7 of a box of side 1 need r³ = 0.7 / (2 × 4/3 π), so r =
  // 0.43718, above 0.25. With --box 4 10 3 and x periodic, the limit is a quarter of 4, which is
  // 1, while the walled side of 3 only needs radius 1.1 below 1.5.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--dynamics", "md"}, "--dynamics must be 'step' or 'event'; got 'md'"},
      {{"--dynamics", "event", "--classic-output"},
       "--classic-output must be used with --dynamics step; got 'event'"},
      {{"--dynamics", "event", "--pairs", "all"},
       "--pairs must be used with --dynamics step; got 'all'"},
      {{"--boundary", "periodic", "--classic-output"},
       "--classic-output must be used with --boundary walls; got 'periodic'"},
      {{"--boundary", "walls,periodic,walls", "--classic-output"},
       "--classic-output must be used with --boundary walls; got 'walls,periodic,walls'"},
      {{"--dynamics", "event", "--boundary", "torus"},
       "--boundary must be 'walls' or 'periodic' for every axis, or three of them separated by "
       "commas for x, y and z (e.g. periodic,periodic,walls); got 'torus'"},
      {{"--boundary", "periodic,walls"}, "--boundary must be 'walls' or 'periodic' for every"},
      {{"--boundary", "periodic,periodic,walls,walls"}, "--boundary must be 'walls' or"},
      {{"--boundary", "periodic,,walls"}, "--boundary must be 'walls' or"},
      {{"--boundary", "Periodic"}, "--boundary must be 'walls' or"},
      {{"--boundary", "periodic, periodic, walls"}, "--boundary must be 'walls' or"},
      // A quarter of the periodic sides only: along the walls half the side will do.
      {{"--boundary", "periodic,walls,walls", "--box", "4", "10", "3", "--radius", "1.1"},
       "--radius must be below a quarter of the shortest periodic side of the box (1)"},
      {{"--dynamics", "event", "--boundary", "periodic", "--radius", "2.5"},
       "--radius must be below a quarter of the shortest box side (2.5) in a periodic box"},
      // Named as it was given: the fraction, not the radius it makes.
      {{"--dynamics", "event", "--boundary", "periodic", "--packing-fraction", "0.7", "--particles",
        "2", "--box", "1"},
       "--packing-fraction 0.7 gives spheres of radius 0.43718, which must be below a quarter of "
       "the shortest box side (0.25) in a periodic box: give a lower one"},
      {{"--init", "poisson"},
       "--init must be 'classic', 'random', 'lattice', 'grow', or an extended XYZ or H5MD file; "
       "got "
       "'poisson', which cannot be read: No such file or directory"},
      // Neither start can place them: the refusal says so, not "use the other one".
      {{"--init", "lattice", "--radius", "0.3"},
       "10000 spheres of radius 0.3 (packing fraction 1.13097) are denser than the densest "
       "packing of spheres (0.74048)"},
      {{"--velocities", "gauss"}, "--velocities must be 'uniform' or 'maxwell'; got 'gauss'"},
      {{"--temperature", "0"}, "--temperature must be a positive finite number; got '0'"},
      {{"--temperature", "1e306"}, "--temperature must give finite positive energies"},
  };
  for (const auto& [args, message] : cases) {
    const auto result = Parse(args);
    // If parsing succeeded, this case stops here, and its first two arguments are printed.
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(result)) << args[0] << " " << args[1];
    EXPECT_EQ(std::get<EarlyExit>(result).status, 2);
    // rfind(message, 0) == 0 means the refusal begins with the expected text, so long messages can
    // be shortened to a distinguishing prefix.
    EXPECT_EQ(std::get<EarlyExit>(result).message.rfind(message, 0), 0u)
        << std::get<EarlyExit>(result).message;
  }
  // Event dynamics defaults to the random start, while step dynamics keeps the classic one.
  const RunOptions event = std::get<RunOptions>(Parse({"--dynamics", "event"}));
  EXPECT_EQ(event.start.init, InitKind::Random);  // the event default
  EXPECT_EQ(std::get<RunOptions>(Parse({})).start.init, InitKind::Classic);
}

TEST(Dynamics, StartsThatCannotBePlacedAreRefusedBeforeAnyFile) {
  TempDir dir;
  const std::string json = (dir / "j.json").string();
  const std::pair<std::string, std::string> cases[] = {
      // Refused at once: no start places them.
      {"--dynamics event --radius 0.5",
       "gasbox-lab: 10000 spheres of radius 0.5 (packing fraction 5.23599) are denser than the "
       "densest packing of spheres (0.74048): no start places them apart; use fewer or smaller "
       "spheres, or a larger --box\n"},
      // A row of spheres in a narrow tube: sparse enough to try, too tight to place by chance,
      // and no lattice fits it.
      {"--dynamics event --particles 20 --radius 0.4 --box 20 0.85 0.85",
       "gasbox-lab: --init random placed only 19 of 20 spheres without overlap (packing fraction "
       "0.352496 of the 0.371049 asked for): use fewer or smaller spheres\n"},
      {"--dynamics event --radius 0.05 --init classic",
       "gasbox-lab: --dynamics event needs spheres that do not overlap at the start;"},
      {"--dynamics event --particles 21 --radius 0.4 --box 20 0.85 0.85 --rng philox",
       "gasbox-lab: --init random cannot place 21 spheres of radius 0.4 (packing fraction "
       "0.389601): random insertion jams near 0.3841; use fewer or smaller spheres, or a larger "
       "--box\n"},
      {"--dynamics event --radius 0.05 --init classic --rng philox",
       "gasbox-lab: --dynamics event needs spheres that do not overlap at the start;"},
  };
  for (const auto& [args, message] : cases) {
    const test::Outcome o = RunCommand(Lab(args + " --json " + json));
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.rfind(message, 0), 0u) << o.err;
    // Nothing may be created before the refusal, not even the JSON file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
  }
}

// One sampling interval of some 10^8 events: a signal must end the run within it, with every
// output written for the instant of the stop, and nothing of the unfinished interval counted;
// and a start that takes long to place.
TEST(Dynamics, ASignalEndsALongIntervalOrStart) {
  TempDir dir;
  // timeout sends SIGINT after one second and kills the process 30 seconds later if it is still
  // running. --preserve-status returns the program's own status, which echo prints as the only
  // standard output. --dt 1e7 makes the first of the two intervals far longer than a second.
  const test::Outcome stopped = test::Sh(
      dir, "timeout --preserve-status -k 30 -s INT 1 " +
               Lab("--dynamics event --particles 300 --radius 0.1 --dt 1e7 --steps 2 --quiet "
                   "--json j.json --thermo t.csv --checkpoint ck.h5") +
               " > /dev/null; echo $?");
  // 130 is 128 + SIGINT.
  ASSERT_EQ(stopped.out, "130\n") << stopped.err;
  const nlohmann::json run = nlohmann::json::parse(ReadFile(dir / "j.json"));
  EXPECT_TRUE(run["results"]["interrupted"].get<bool>());
  // The stop falls inside the first interval, so no step and no collision from it is counted.
  EXPECT_EQ(run["results"]["steps_done"], 0);
  EXPECT_EQ(run["results"]["collisions"], 0);
  // The state of the stop is a start like any other: the checkpoint goes on from it.
  const test::Outcome resumed =
      test::Sh(dir, Lab("--restart ck.h5 --dt 1e7 --steps 0 --quiet --json k.json"));
  // Resuming from the checkpoint with 0 steps must exit 0.
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  // Placing dense spheres one by one takes half a minute here; a signal ends it too, before
  // any file is made.
  const test::Outcome placing =
      test::Sh(dir, "timeout --preserve-status -k 30 -s INT 1 " +
                        Lab("--dynamics event --particles 100000 --radius 0.05 --box 5.166 --quiet "
                            "--json p.json") +
                        "; echo $?");
  // Here the signal arrives while the spheres are still being placed.
  EXPECT_EQ(placing.out, "130\n") << placing.err;
  // Nothing may be printed on standard error, and no JSON may exist.
  EXPECT_EQ(placing.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "p.json"));
}

// Fields not set here keep their GasParams defaults, which include the box side of 10 that the
// tests below rely on.
GasParams Params(std::uint32_t N, double r, Boundaries boundary = Boundary::Walls) {
  GasParams p;
  p.N = N;
  p.r = r;
  p.boundary = boundary;
  return p;
}

TEST(StartingStates, PlaceSpheresWithoutOverlapAndTheAskedTemperature) {
  struct Case {
    InitKind init;
    VelocityKind velocities;
    Boundaries boundary;
    double r;
  };
  constexpr Boundary W = Boundary::Walls, P = Boundary::Periodic;
  // Both placements, random and lattice, are checked with walls, with a periodic box, and with
  // boundaries that mix the two per axis.
  const Case cases[] = {
      {InitKind::Random, VelocityKind::Uniform, W, 0.25},
      {InitKind::Random, VelocityKind::Maxwell, P, 0.25},
      {InitKind::Random, VelocityKind::Maxwell, {P, P, W}, 0.25},
      {InitKind::Lattice, VelocityKind::Maxwell, W, 0.3},
      {InitKind::Lattice, VelocityKind::Uniform, P, 0.35},
      {InitKind::Lattice, VelocityKind::Uniform, {W, P, W}, 0.33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.init) << " " << WordOf(c.boundary));
    const GasParams p = Params(4000, c.r, c.boundary);
    GasState s = AllocateGas(p.N);
    // Every case uses seed 2 and asks for temperature 3.5.
    ClassicRand rand{2};
    StartSpec spec{c.init, c.velocities, 3.5};
    // Placement must succeed and leave no overlapping pair.
    ASSERT_TRUE(DrawStart(s, p, spec, rand).placed);
    EXPECT_FALSE(FindOverlap(p, s.X));
    for (const coord3D& x : s.X) {
      const double at[3] = {x.x, x.y, x.z};
      for (int a = 0; a < 3; ++a) {
        // Along a periodic axis a centre may lie anywhere from 0 to 10. Along a walled axis it
        // must keep a radius away from each wall.
        const double lo = IsPeriodic(c.boundary, a) ? 0 : p.r;
        ASSERT_TRUE(at[a] >= lo && at[a] <= 10 - lo) << at[a];
      }
    }
    // The drawn kinetic energy must give exactly the temperature asked for.
    EXPECT_NEAR(Temperature(s.Ek) / p.N, 3.5, 1e-12);
    coord3D P{0, 0, 0};
    for (const coord3D& v : s.V) P = VectorSum(P, v);
    // The summed velocity must vanish, within 1e-10, so the start has no drift.
    EXPECT_LT(dlina(P), 1e-10);
  }
}

// With radius 0 and the same seed 4, DrawStart with the random start must reproduce
// DrawInitialState bit for bit: positions, velocities and kinetic energy.
TEST(StartingStates, RandomInsertionOfPointsIsTheClassicStart) {
  const GasParams p = Params(1000, 0);
  GasState a = AllocateGas(p.N), b = AllocateGas(p.N);
  ClassicRand ra{4}, rb{4};
  DrawInitialState(a, p, ra);
  StartSpec spec;
  spec.init = InitKind::Random;
  DrawStart(b, p, spec, rb);
  // memcmp compares raw bytes, so even 0 and -0 would count as a difference.
  EXPECT_EQ(std::memcmp(a.X.data(), b.X.data(), p.N * sizeof(coord3D)), 0);
  EXPECT_EQ(std::memcmp(a.V.data(), b.V.data(), p.N * sizeof(coord3D)), 0);
  EXPECT_EQ(a.Ek, b.Ek);
}

TEST(StartingStates, TheLatticeIsFaceCentredCubic) {
  // 4 * 10^3 sites in a periodic box of 10: a cubic cell of 1, neighbours sqrt(1/2) apart.
  const GasParams p = Params(4000, 0.35, Boundary::Periodic);
  // 4000 sites at 4 per cubic cell give 1000 cells, which is 10 along each axis.
  const FccLattice f = MakeFccLattice(p);
  EXPECT_EQ(f.m[0], 10u);
  EXPECT_NEAR(f.nearest, std::sqrt(0.5), 1e-12);
  GasState s = AllocateGas(p.N);
  ClassicRand rand{1};
  // The empty braces give the temperature its default value.
  DrawStart(s, p, StartSpec{InitKind::Lattice, VelocityKind::Uniform, {}}, rand);
  int neighbours = 0;
  for (std::uint32_t j = 1; j < p.N; ++j) {
    coord3D d = VectorDif(s.X[j], s.X[0]);
    // Minimum image in the periodic box: a difference of 9.5 becomes 9.5 − 10 × 1 = −0.5.
    d.x -= 10 * std::nearbyint(d.x / 10);
    d.y -= 10 * std::nearbyint(d.y / 10);
    d.z -= 10 * std::nearbyint(d.z / 10);
    if (std::fabs(dlina(d) - std::sqrt(0.5)) < 1e-9) ++neighbours;
  }
  // In a face-centred cubic lattice each site has 12 nearest neighbours.
  EXPECT_EQ(neighbours, 12);
}

TEST(Dynamics, EventRunsWriteEveryFileInItsFormat) {
  TempDir dir;
  const std::string files = " --thermo " + (dir / "t.csv").string() + " --dump " +
                            (dir / "d.xyz").string() + " --json " + (dir / "j.json").string();
  const std::string args =
      "--dynamics event --boundary periodic --init lattice --velocities maxwell --temperature 200 "
      "--particles 4000 --radius 0.2 --dt 0.05 --steps 20 --dump-every 10 --quiet" +
      files;
  // A periodic lattice start of 4000 spheres of radius 0.2, with 20 intervals of 0.05 and a dump
  // every 10.
  const test::Outcome first = RunCommand(Lab(args));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("virial pressure"), std::string::npos);
  const nlohmann::json run = nlohmann::json::parse(ReadFile(dir / "j.json"));
  const auto& res = run["results"];
  EXPECT_EQ(run["parameters"]["dynamics"], "event");
  EXPECT_EQ(run["parameters"]["boundary"], "periodic");
  EXPECT_EQ(run["parameters"]["init"], "lattice");
  EXPECT_EQ(run["parameters"]["velocities"], "maxwell");
  // A periodic box has no walls, so there is no wall pressure, only the virial and ideal ones.
  EXPECT_TRUE(res["pressure"].is_null());
  EXPECT_GT(res["virial_pressure"].get<double>(), res["ideal_pressure"].get<double>());
  EXPECT_NEAR(res["initial_temperature"].get<double>(), 200, 1e-10);
  // Event dynamics conserves energy, so the temperature stays at 200 and the kinetic energies at
  // start and end agree to within 1e-12.
  EXPECT_NEAR(res["temperature"].get<double>(), 200, 1e-7);  // energy is conserved
  EXPECT_NEAR(res["kinetic_energy_end"].get<double>() / res["kinetic_energy_start"].get<double>(),
              1, 1e-12);
  const double eta = res["packing_fraction"];
  // 4000 × 4/3 π 0.2³ / 10³ ≈ 0.134.
  EXPECT_NEAR(eta, 4000 * 4.0 / 3 * std::numbers::pi * 0.008 / 1000, 1e-12);
  EXPECT_NEAR(res["carnahan_starling"].get<double>(), CarnahanStarlingZ(eta), 1e-12);
  EXPECT_GT(res["compressibility"].get<double>(), 1);
  EXPECT_GT(res["collisions"].get<double>(), 4000);
  EXPECT_GT(run["timing"]["collisions_per_second"].get<double>(), 0);

  const std::string csv = ReadFile(dir / "t.csv");
  // One header line plus one row for each of the 20 intervals.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 21);
  // The step 20 row: 20 × 0.05 gives 1.0, and the periodic box puts zeros in the wall columns.
  EXPECT_NE(csv.find("\n20,1.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,"), std::string::npos)
      << csv.substr(0, 400);
  const std::string xyz = ReadFile(dir / "d.xyz");
  // Frames at steps 0, 10 and 20, each with a count line, a comment line and 4000 particle lines.
  EXPECT_EQ(std::count(xyz.begin(), xyz.end(), '\n'), 3 * 4002);
  EXPECT_NE(xyz.find("pbc=\"T T T\""), std::string::npos);

  // Same seed, same options: the same files, bit for bit (the JSON but for its timing).
  const std::string csv1 = csv, xyz1 = xyz;
  nlohmann::json run1 = run;
  // A second run with the same arguments overwrites the same files, which must come out identical.
  ASSERT_EQ(RunCommand(Lab(args)).status, 0);
  EXPECT_EQ(ReadFile(dir / "t.csv"), csv1);
  EXPECT_EQ(ReadFile(dir / "d.xyz"), xyz1);
  nlohmann::json run2 = nlohmann::json::parse(ReadFile(dir / "j.json"));
  run1.erase("timing");
  run1.erase("provenance");
  run2.erase("timing");
  run2.erase("provenance");
  EXPECT_EQ(run1, run2);
}

TEST(Dynamics, PhiloxStartsAreNamedAndTheSameForAnyThreadCount) {
  RunOptions o = std::get<RunOptions>(
      Parse({"--rng", "philox", "--particles", "9000", "--radius", "0.1", "--init", "lattice",
             "--velocities", "maxwell", "--temperature", "2", "--steps", "0", "--seed", "8"}));
  ASSERT_EQ(o.rng, RngKind::Philox);
  auto start = [&](unsigned threads) {
    o.threads = threads;
    return std::get<GasState>(PrepareStart(o));
  };
  // Philox must draw the same start whatever the thread count.
  const GasState one = start(1), every = start(3);
  EXPECT_EQ(std::memcmp(one.V.data(), every.V.data(), 9000 * sizeof(coord3D)), 0);
  EXPECT_EQ(one.Ek, every.Ek);
  // The same options from the classic generator: another start.
  o.rng = RngKind::Classic;
  // Switching to the classic generator changes the velocities drawn.
  EXPECT_NE(std::memcmp(one.V.data(), start(1).V.data(), 9000 * sizeof(coord3D)), 0);

  for (const RngKind rng : {RngKind::Classic, RngKind::Philox}) {
    o.rng = rng;
    const std::string name = rng == RngKind::Philox ? "philox" : "classic";
    // With --steps 0 this only produces a result to report on.
    const RunResult r = RunGas(o, RunIo{});
    std::ostringstream summary, json;
    WriteSummary(summary, o, r);
    WriteJson(json, o, r);
    // The summary's first line names the seed, the generator and the pair search.
    const std::string first = summary.str().substr(0, summary.str().find('\n'));
    EXPECT_NE(first.find("; seed 8; rng " + name + "; pairs grid; "), std::string::npos) << first;
    EXPECT_EQ(nlohmann::json::parse(json.str())["parameters"]["rng"], name);
  }
}

TEST(Dynamics, EventWallsMeasureThePressureOnThem) {
  RunOptions o = std::get<RunOptions>(
      Parse({"--dynamics", "event", "--particles", "2000", "--steps", "400", "--dt", "0.1"}));
  // Default point particles in walls, advanced by event dynamics.
  const RunResult r = RunGas(o, RunIo{});
  const RunSummary s = Summarize(o, r);
  // Point particles in walls: the ideal gas, without the time-stepped model's lag.
  EXPECT_NEAR(s.pressure / s.idealPressure, 1, 0.02);
  // Point particles never meet, so only wall collisions occur.
  EXPECT_EQ(r.collisions, 0u);
  EXPECT_GT(r.wallCollisions, 5000u);
  // The Carnahan-Starling figure is NaN for this gas.
  EXPECT_TRUE(std::isnan(s.carnahanStarling));
}

}  // namespace
}  // namespace gasbox
