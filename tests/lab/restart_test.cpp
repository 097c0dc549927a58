// Checkpoints and restarts of the explorer: a run split in two is the run in one piece.
#include "lab/checkpoint/Restart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "lab/checkpoint/Checkpoint.h"
#include "lab/options/Options.h"
#include "lab/run/Session.h"

namespace gasbox {
namespace {

using test::Outcome;
using test::ReadFile;
using test::ReadJson;
using test::RunCommand;
using test::Sh;
using test::TempDir;

// Path of the lab executable under test, fixed at build time; every command in this file starts
// with it.
const std::string kLab = GASBOX_LAB_EXE;

// The summary without its timing line.
std::string Untimed(const std::string& summary) {
  // Reads the summary line by line, so a final line without a newline still gains one in the
  // result.
  std::istringstream in(summary);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    // Each line that begins with "run time" is dropped, so summaries of runs that differ only in
    // how long they took compare equal.
    if (!line.starts_with("run time")) kept += line + "\n";
  }
  return kept;
}

// Everything but the last n lines.
std::string WithoutLast(const std::string& text, int n) {
  // Assumes text ends with a newline: the first search then finds that final newline, so n + 1
  // searches are needed to drop n lines.
  std::size_t end = text.size();
  // Traced for "a\nb\nc\nd\n" with n = 2: end goes 8, 7, 5, 3, and the result is "a\nb\n".
  for (int k = 0; k <= n && end > 0; ++k) end = text.rfind('\n', end - 1);
  // end holds the newline that ends the last kept line, so the substring takes it along.
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Drives one session through the library calls instead of the executable: five steps, then zero,
// then seven, must give the same thermo output and the same sums as one call to RunGas of all
// twelve.
TEST(Session, StepsRunInPiecesAreTheRunInOne) {
  // Radius 0 runs points and 0.3 runs spheres with contacts, so both kinds of gas are split.
  for (const char* radius : {"0", "0.3"}) {
    SCOPED_TRACE(radius);
    // std::get below throws if the parse gave anything but RunOptions, which fails the test.
    const auto parsed = ParseOptions(
        {"--particles", "500", "--radius", radius, "--steps", "12", "--dt", "0.05"}, 1ull << 30);
    const RunOptions& o = std::get<RunOptions>(parsed);
    std::ostringstream wholeThermo, piecesThermo;
    RunIo io;
    io.thermo = &wholeThermo;
    // The reference run writes its thermo rows to wholeThermo; io is reused afterwards with its
    // thermo pointed elsewhere.
    const RunResult whole = RunGas(o, io);
    io.thermo = &piecesThermo;
    // The pieces run as StartSession, BeginOutputs, RunSteps as often as needed, then
    // FinishSession; the pieces write their rows to piecesThermo.
    Session s = StartSession(o, std::get<GasState>(PrepareStart(o)));
    BeginOutputs(s, io);
    EXPECT_EQ(RunSteps(s, 5, io), 5);
    // A piece of zero steps reports zero and must leave the output and every sum as they were.
    EXPECT_EQ(RunSteps(s, 0, io), 0);
    EXPECT_EQ(RunSteps(s, 7, io), 7);
    FinishSession(s, io);
    // The sums below are compared with exact equality, not a tolerance.
    EXPECT_EQ(piecesThermo.str(), wholeThermo.str());
    EXPECT_EQ(s.r.stepsDone, whole.stepsDone);
    EXPECT_EQ(s.r.momentum, whole.momentum);
    EXPECT_EQ(s.r.wallMomentum, whole.wallMomentum);
    EXPECT_EQ(s.r.temperatureSum, whole.temperatureSum);
    EXPECT_EQ(s.r.collisions, whole.collisions);
    EXPECT_EQ(s.r.EkEnd, whole.EkEnd);
    EXPECT_FALSE(s.r.interrupted);

    // A stop request ends the piece before its next step.
    volatile std::sig_atomic_t stop = 1;
    // The flag is already set before the piece starts, so no step may run at all.
    io.stop = &stop;
    // RunSteps reports the steps it ran, here none of the three asked for.
    EXPECT_EQ(RunSteps(s, 3, io), 0);
    EXPECT_TRUE(s.r.interrupted);
    // Still twelve: the refused piece leaves the count where the earlier pieces left it.
    EXPECT_EQ(s.r.stepsDone, 12);
  }
}

// Each case runs the same gas once whole in one directory and as two processes in another, the
// second restarting from the first's checkpoint, then compares thermo, dump, JSON and summary.
TEST(Restart, ARunSplitInTwoIsTheRunInOnePiece) {
  struct Case {
    std::string name;
    std::string gas;     // the physics, given to the first piece only
    std::string output;  // given to every piece
    int steps;
    int split;
  };
  // Starts with a space so it can follow the physics options directly.
  const std::string files = " --thermo t.csv --dump d.xyz --dump-every 3 --json r.json";
  // A split of 0 makes the first piece run no step, and a split of 1 a single one, so both ends of
  // a piece are tried.
  const Case cases[] = {
      {"points", "--particles 2000", files + " --quiet", 25, 11},
      {"spheres with contacts", "--particles 600 --radius 0.3 --dt 0.05 --seed 7",
       files + " --quiet", 30, 13},
      {"every pair", "--particles 300 --radius 0.4 --pairs all --box 6 7 8", files + " --quiet", 12,
       1},
      {"a start from the first step", "--particles 50 --radius 0.2 --init random",
       files + " --quiet", 9, 0},
      {"classic trace", "--particles 800 --radius 0.25", files + " --classic-output", 14, 6},
      {"maxwell start", "--particles 400 --velocities maxwell --temperature 3 --mass 2",
       files + " --quiet", 10, 9},
      {"spheres of two sizes and masses",
       "--particles 600 --radius 0.3,0.2 --mass 2,1 --dt 0.05 --init random",
       " --thermo t.csv --json r.json --quiet", 30, 13},
      {"two sizes, each spread, in a periodic box",
       "--particles 300 --radius 0.4,0.25 --composition 0.3,0.7 --polydispersity 0.1 "
       "--size-distribution uniform --boundary periodic --box 9 --dt 0.02",
       files + " --quiet", 12, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir one, two;
    // Standard output and error go to files so the classic trace and the strikes on stderr can be
    // compared piece by piece.
    const Outcome whole = Sh(one, kLab + " " + c.gas + c.output + " --steps " +
                                      std::to_string(c.steps) + " > out 2> err");
    // The first piece alone gets the physics; it writes its state to ck after split steps.
    const Outcome first = Sh(two, kLab + " " + c.gas + c.output + " --checkpoint ck --steps " +
                                      std::to_string(c.split) + " > out1 2> err1");
    // The second piece names only ck and the outputs, and writes ck again; it runs the remaining
    // steps, e.g. 25 - 11 = 14 for points.
    const Outcome second = Sh(two, kLab + " --restart ck --checkpoint ck" + c.output + " --steps " +
                                       std::to_string(c.steps - c.split) + " > out2 2> err2");
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(first.status, 0) << first.err;
    // err2 is added because stderr was sent to that file, leaving Outcome's own err with nothing
    // of it.
    ASSERT_EQ(second.status, 0) << second.err << ReadFile(two / "err2");
    EXPECT_EQ(ReadFile(one / "t.csv"), ReadFile(two / "t.csv"));
    EXPECT_EQ(ReadFile(one / "d.xyz"), ReadFile(two / "d.xyz"));
    nlohmann::json a = ReadJson(one / "r.json"), b = ReadJson(two / "r.json");
    // Timing and provenance differ between any two processes, so only the rest of each document
    // must match.
    a.erase("timing");
    a.erase("provenance");
    b.erase("timing");
    b.erase("provenance");
    EXPECT_EQ(a, b);
    // The classic trace is compared as concatenated output; the quiet runs compare summaries
    // instead.
    if (c.output.find("--classic-output") != std::string::npos) {
      // The first piece reports its own steps; the trace and the strikes go on.
      EXPECT_EQ(ReadFile(one / "out"),
                WithoutLast(ReadFile(two / "out1"), 4) + ReadFile(two / "out2"));
      // Stderr of the two pieces joined must be that of the whole run, and the next check keeps
      // this from passing on two empty files.
      EXPECT_EQ(ReadFile(one / "err"), ReadFile(two / "err1") + ReadFile(two / "err2"));
      EXPECT_NE(ReadFile(one / "err"), "");
    } else {
      // Only the second piece's summary is compared, since it reports the whole run.
      EXPECT_EQ(Untimed(ReadFile(one / "out")), Untimed(ReadFile(two / "out2")));
    }
    // The restarted piece reports the total asked for, not only its own share.
    EXPECT_EQ(ReadJson(two / "r.json")["parameters"]["steps"], c.steps);
  }
}

// A run far too long to finish is stopped by a signal, then continued for 40 steps; a fresh run of
// the same total must give the same thermo file and JSON.
TEST(Restart, AnInterruptedRunContinuesWhereItStopped) {
  TempDir dir;
  const std::string gas = kLab + " --particles 3000 --quiet";
  // Stopped by a signal part way (a background job ignores SIGINT, so SIGTERM): the outputs and
  // the checkpoint hold the steps done.
  const Outcome stopped = Sh(
      dir,
      gas +
          " --steps 100000000 --thermo t.csv --json a.json --checkpoint ck > /dev/null & pid=$!\n"
          "sleep 0.5; kill -TERM $pid; wait $pid; echo $?");
  // 143 is 128 plus SIGTERM's number 15, the status a process ended by that signal reports; any
  // other output means the run did not stop that way.
  ASSERT_EQ(stopped.out, "143\n") << stopped.err;
  const nlohmann::json a = ReadJson(dir / "a.json");
  ASSERT_TRUE(a["results"]["interrupted"].get<bool>());
  // How many steps were done depends on timing, so the total of the comparison run is built from
  // it.
  const auto done = a["results"]["steps_done"].get<std::int64_t>();
  const Outcome resumed =
      Sh(dir, kLab + " --restart ck --steps 40 --quiet --thermo t.csv --json b.json");
  // The comparison run writes its own files, w.csv and w.json, beside the continued ones.
  const Outcome whole =
      Sh(dir, gas + " --steps " + std::to_string(done + 40) + " --thermo w.csv --json w.json");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  ASSERT_EQ(whole.status, 0) << whole.err;
  // The continued t.csv holds the stopped run's rows and the resumed ones, which must be those of
  // one run.
  EXPECT_EQ(ReadFile(dir / "t.csv"), ReadFile(dir / "w.csv"));
  nlohmann::json b = ReadJson(dir / "b.json"), w = ReadJson(dir / "w.json");
  b.erase("timing");
  b.erase("provenance");
  w.erase("timing");
  w.erase("provenance");
  EXPECT_EQ(b, w);
}

// A run with a checkpoint every 20 steps is killed with SIGKILL, which cannot be caught; the last
// checkpoint written must still continue to the run of 3000 steps in one piece.
TEST(Restart, APeriodicCheckpointSurvivesAKilledRun) {
  TempDir dir;
  const std::string gas = kLab + " --particles 2000 --radius 0.1 --quiet --steps 3000";
  // Killed once the first checkpoint is there (or after the run, if it was that quick).
  const Outcome killed =
      Sh(dir, gas +
                  " --thermo t.csv --checkpoint ck --checkpoint-every 20 & pid=$!\n"
                  "for k in $(seq 600); do [ -e ck ] && break; sleep 0.05; done\n"
                  "kill -KILL $pid; wait $pid");
  // The loop above polls up to 600 times at 0.05 s, some 30 s, before the kill.
  ASSERT_TRUE(std::filesystem::exists(dir / "ck"));
  // The rows written before the kill are there, under the file's own name.
  ASSERT_TRUE(std::filesystem::exists(dir / "t.csv"));
  // Without --steps the restart goes on to the steps first asked for, and continues the file:
  // the rows after the checkpoint are dropped, and none is missing or repeated.
  const Outcome resumed = Sh(dir, kLab + " --restart ck --quiet --json b.json --thermo t.csv");
  // This restart names no --steps, so its total comes from the checkpoint.
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  const Outcome whole = Sh(dir, gas + " --json w.json --thermo w.csv");
  ASSERT_EQ(whole.status, 0) << whole.err;
  nlohmann::json b = ReadJson(dir / "b.json"), w = ReadJson(dir / "w.json");
  // The full 3000 asked for by the killed run, whatever step the checkpoint held.
  EXPECT_EQ(b["results"]["steps_done"], 3000);
  b.erase("timing");
  b.erase("provenance");
  w.erase("timing");
  w.erase("provenance");
  EXPECT_EQ(b, w);
  EXPECT_EQ(ReadFile(dir / "t.csv"), ReadFile(dir / "w.csv"));
}

// Each option that changes the physics of the checkpointed run is refused on a restart, naming
// that option; giving the very values the checkpoint holds is accepted.
TEST(Restart, ChangingThePhysicsIsRefusedNamingTheOption) {
  TempDir dir;
  const Outcome made = Sh(dir, kLab +
                                   " --particles 300 --radius 0.2 --dt 0.05 --steps 3 --seed 5 "
                                   "--init random --velocities maxwell --temperature 2 --mass 3 "
                                   "--pairs all --box 9 --quiet --checkpoint ck");
  ASSERT_EQ(made.status, 0) << made.err;
  struct Case {
    std::string options;
    std::string named;  // empty: accepted
  };
  // Each case differs from the made run in one option only, so the refusal can only name that one.
  const Case cases[] = {
      {"--particles 301", "--particles"},
      {"--radius 0.1", "--radius"},
      {"--box 9 9 10", "--box"},
      {"--mass 1", "--mass"},
      {"--dt 0.01", "--dt"},
      {"--seed 6", "--seed"},
      {"--init lattice", "--init"},
      {"--velocities uniform", "--velocities"},
      {"--temperature 3", "--temperature"},
      {"--pairs grid", "--pairs"},
      {"--dynamics event", "--dynamics"},
      {"--boundary periodic", "--boundary"},
      // The same values are no change.
      {"--particles 300 --radius 0.2 --box 9 9 9 --dt 0.05 --seed 5 --temperature 2", ""},
      {"--init random --velocities maxwell --mass 3 --pairs all --dynamics step", ""},
  };
  // Used only after the loop, for the config case.
  std::ofstream(dir / "radius.ini") << "radius = 0.3\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const Outcome o = Sh(dir, kLab + " --restart ck --steps 1 --quiet " + c.options);
    if (c.named.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      continue;
    }
    // Status 2 is the refusal of the command line in every case here.
    EXPECT_EQ(o.status, 2);
    // The message starts with the program name and the option, followed by a space, so "--pairs"
    // cannot match a longer option name.
    EXPECT_TRUE(o.err.starts_with("gasbox-lab: " + c.named + " ")) << o.err;
    // Exactly one newline: the refusal is a single line.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
  // Refused as given, not as the checkpoint's radius gives it back.
  const Outcome eta = Sh(dir, kLab + " --restart ck --packing-fraction 0.3");
  // The option is refused even though it would give a radius, because it was given at all.
  EXPECT_EQ(eta.status, 2);
  EXPECT_NE(eta.err.find("--packing-fraction must be left out of a restart, which keeps the "
                         "checkpoint's radius; got '0.3'"),
            std::string::npos)
      << eta.err;
  // A config's value is a value given.
  const Outcome config = Sh(dir, kLab + " --restart ck --config radius.ini");
  // A value read from the config file is refused as if it had been on the command line.
  EXPECT_EQ(config.status, 2);
  EXPECT_NE(config.err.find("--radius"), std::string::npos) << config.err;
}

// Each bad restart or checkpoint option exits with status 2 and a one-line message, and none of
// the files it names is created; a thermo file is continued only while it still starts with the
// rows the checkpoint recorded.
TEST(Restart, BadRestartsAndCheckpointsAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  ASSERT_EQ(
      Sh(dir, kLab + " --particles 100 --steps 4 --quiet --checkpoint ck --thermo t.csv").status,
      0);
  // junk is a plain file, so it serves both as a restart that is not a checkpoint and as a
  // directory that cannot hold junk/ck2.
  std::ofstream(dir / "junk") << "not a checkpoint\n";
  struct Case {
    std::string options;
    std::string says;
  };
  // Each case names the option or file its one line must mention.
  const Case cases[] = {
      {"--restart junk", "junk"},
      {"--restart missing", "missing"},
      {"--restart ck --thermo ck", "--restart"},
      {"--restart ck --checkpoint t2.csv --thermo t2.csv", "--checkpoint"},
      {"--checkpoint-every 0 --checkpoint c2", "--checkpoint-every"},
      {"--checkpoint-every 5", "--checkpoint-every"},
      {"--checkpoint ck2 --json ck2", "--checkpoint"},
      {"--checkpoint .", "--checkpoint"},
      {"--checkpoint=--x", "--checkpoint"},
      // Found before the run, like every other output that cannot be written.
      {"--steps 100000000 --checkpoint junk/ck2 --json j.json", "--checkpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const Outcome o = Sh(dir, kLab + " --quiet " + c.options);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
  // ck2, t2.csv and j.json are each named by a refused case above, so their absence shows nothing
  // was written before refusing.
  EXPECT_FALSE(std::filesystem::exists(dir / "ck2"));
  EXPECT_FALSE(std::filesystem::exists(dir / "t2.csv"));
  EXPECT_FALSE(std::filesystem::exists(dir / "j.json"));
  // A thermo file that no longer holds the first piece's rows cannot be continued.
  std::ofstream(dir / "t.csv", std::ios::app) << "9,tampered\n";
  const std::string before = ReadFile(dir / "t.csv");
  const Outcome tampered = Sh(dir, kLab + " --restart ck --steps 2 --thermo t.csv");
  // The appended row comes after the recorded rows, so the file still begins with them.
  EXPECT_EQ(tampered.status, 0) << tampered.err;  // the prefix is still there
  // Overwrites the file with a header alone, so the recorded rows are gone.
  std::ofstream(dir / "t.csv") << "step\n";
  const Outcome cut = Sh(dir, kLab + " --restart ck --steps 2 --thermo t.csv");
  EXPECT_EQ(cut.status, 2);
  EXPECT_NE(cut.err.find("name another file"), std::string::npos) << cut.err;
  // The refused restart leaves the file exactly as it was.
  EXPECT_EQ(ReadFile(dir / "t.csv"), "step\n");
}

// The recorded file is continued only under its own name: another name starts a file of the
// restart's own.
TEST(Restart, AnotherNameStartsAFileOfItsOwn) {
  // A restart that names a new thermo file or dump gets files of its own, while the name recorded
  // in the checkpoint must still be continued.
  TempDir dir;
  const std::string gas = kLab + " --particles 100 --quiet";
  ASSERT_EQ(Sh(dir, gas + " --steps 4 --checkpoint ck --thermo t.csv --dump d.xyz").status, 0);
  // Both recorded files are removed so nothing could be continued under their names.
  std::filesystem::remove(dir / "t.csv");
  std::filesystem::remove(dir / "d.xyz");
  const Outcome own = Sh(dir, kLab + " --restart ck --steps 3 --quiet --thermo t2.csv --dump d.h5");
  ASSERT_EQ(own.status, 0) << own.err;
  ASSERT_EQ(Sh(dir, gas + " --steps 7 --thermo w.csv").status, 0);
  std::istringstream whole(ReadFile(dir / "w.csv"));
  std::vector<std::string> rows;
  for (std::string row; std::getline(whole, row);) rows.push_back(row + "\n");
  // A header and one row per step of the seven-step run, so 8 lines.
  ASSERT_EQ(rows.size(), 8u);
  // The header, then the restart's rows: the last three of the run in one piece.
  EXPECT_EQ(ReadFile(dir / "t2.csv"), rows[0] + rows[5] + rows[6] + rows[7]);
  EXPECT_TRUE(std::filesystem::exists(dir / "d.h5"));
  // The same name must still be continued, and cannot be now.
  const Outcome same = Sh(dir, kLab + " --restart ck --steps 3 --thermo ./t.csv");
  // ./t.csv is the recorded t.csv spelt another way; it was removed, so it cannot be continued and
  // the restart is refused naming --thermo.
  EXPECT_EQ(same.status, 2);
  EXPECT_NE(same.err.find("--thermo"), std::string::npos) << same.err;
}

// A GSD dump is not continued: a restart that names one is refused before anything is written,
// and goes on with a dump of another format.
TEST(Restart, AGsdDumpIsNotContinued) {
  // A GSD dump of the first piece must be refused on a restart, whatever the case of its
  // extension, and the existing file left untouched.
  TempDir dir;
  const std::string gas = kLab + " --particles 50 --quiet";
  const Outcome first = Sh(dir, gas + " --steps 4 --checkpoint ck --dump d.gsd");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string written = ReadFile(dir / "d.gsd");
  ASSERT_FALSE(written.empty());
  // other.GSD checks that the extension is matched without regard to case.
  for (const char* name : {"d.gsd", "other.GSD"}) {
    SCOPED_TRACE(name);
    const Outcome o = Sh(dir, kLab + " --restart ck --steps 2 --quiet --dump " + name);
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(
        o.err.starts_with("gasbox-lab: --dump must be extended XYZ or H5MD (.h5) on a "
                          "--restart, which does not continue a GSD dump"))
        << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
  // Byte for byte the file the first piece wrote.
  EXPECT_EQ(ReadFile(dir / "d.gsd"), written);
  EXPECT_FALSE(std::filesystem::exists(dir / "other.GSD"));
  // The same restart with an XYZ dump is accepted, so only the format was at fault.
  const Outcome xyz = Sh(dir, kLab + " --restart ck --steps 2 --quiet --dump d.xyz");
  EXPECT_EQ(xyz.status, 0) << xyz.err;
}

// A checkpoint edited and sealed again: each state no start of its options could reach is
// refused, naming what is wrong, before anything is written.
TEST(Restart, StatesNoRunReachesAreRefused) {
  // Each case edits a copy of a good checkpoint, writes it back with WriteCheckpoint, and expects
  // the restart to fail with status 2, one line naming the fault, and no JSON written; both
  // dynamics are tried.
  TempDir dir;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::function<void(Checkpoint&)> edit;
    std::string says;
    bool eventOnly = false;
  };
  const Case cases[] = {
      {"overlap",
       [](Checkpoint& c) {
         // With radius 0.3 the spheres' diameter is 0.6, so centres 0.04 apart overlap deeply.
         c.X[1] = {c.X[0].x + 0.04, c.X[0].y, c.X[0].z};
       },
       "spheres 0 and 1 overlap", true},
      {"outside", [](Checkpoint& c) { c.X[5].x = 1000; }, "particle 5 is outside the box"},
      {"beyond a wall", [](Checkpoint& c) { c.X[5].z = -30; }, "particle 5 is outside the box"},
      // Each centre is held to its own flight, not to the fastest particle's.
      {"beyond a wall, another fast",
       [](Checkpoint& c) {
         c.V[0] = {1e4, 0, 0};
         // The energy entry is recomputed for the new velocity, so the energy check passes and
         // only particle 5's position can be refused.
         c.reals["kinetic_energy"][1] = KineticEnergyInBlocks(c.V, c.params.m, 1);
         c.X[5].z = -9;
       },
       "particle 5 is outside the box"},
      {"nan position", [nan](Checkpoint& c) { c.X[3].y = nan; }, "particle 3 is outside the box"},
      {"infinite velocity", [inf](Checkpoint& c) { c.V[2].z = -inf; },
       "particle 2 has a velocity that is not finite"},
      {"nan velocity", [nan](Checkpoint& c) { c.V[7].x = nan; }, "particle 7 has a velocity"},
      {"energy", [](Checkpoint& c) { c.reals["kinetic_energy"][1] *= 2; },
       "kinetic energy does not match"},
      {"negative count", [](Checkpoint& c) { c.integers["collisions"][0] = -1; },
       "collisions holds -1"},
      {"negative momentum", [](Checkpoint& c) { c.reals["wall_momentum"][2] = -5; },
       "wall_momentum holds -5"},
      {"nan sum", [nan](Checkpoint& c) { c.reals["temperature_sum"][0] = nan; },
       "temperature_sum holds"},
  };
  // Each dynamics gets its own checkpoint file named after it, e.g. step.h5.
  for (const char* dynamics : {"step", "event"}) {
    const std::string made = (dir / (std::string(dynamics) + ".h5")).string();
    ASSERT_EQ(Sh(dir, kLab + " --particles 200 --radius 0.3 --box 8 --steps 3 --quiet --dynamics " +
                          dynamics + " --checkpoint " + made)
                  .status,
              0);
    // Read once per dynamics; every case edits a copy, so no edit reaches the next case.
    const Checkpoint good = ReadCheckpoint(made);
    for (const Case& c : cases) {
      // eventOnly cases are skipped for time steps.
      if (c.eventOnly && std::string(dynamics) == "step") continue;
      SCOPED_TRACE(std::string(dynamics) + ": " + c.name);
      Checkpoint edited = good;
      c.edit(edited);
      const std::string path = (dir / "edited.h5").string();
      // The same path is overwritten for each case.
      WriteCheckpoint(path, edited);
      const Outcome o = Sh(dir, kLab + " --restart edited.h5 --steps 2 --json j.json");
      EXPECT_EQ(o.status, 2);
      EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
      EXPECT_FALSE(std::filesystem::exists(dir / "j.json"));
    }
    // Unedited, it is taken; so is a step far on, where the arithmetic still holds.
    EXPECT_EQ(Sh(dir, kLab + " --restart " + made + " --steps 1 --quiet").status, 0);
    Checkpoint late = good;
    // Step 2^62 leaves room below the largest int64, 2^63 - 1, so adding the few steps run here
    // cannot overflow.
    late.step = std::int64_t{1} << 62;
    // Five steps remain in the run the checkpoint records.
    late.params.steps = late.step + 5;
    // Time is set to match step times dt, as the step count was moved.
    late.time = static_cast<double>(late.step) * late.params.dt;
    // The stored options JSON also holds the step total, so it is updated to agree with
    // params.steps.
    nlohmann::json options = nlohmann::json::parse(late.options);
    options["steps"] = late.params.steps;
    late.options = options.dump();
    WriteCheckpoint((dir / "late.h5").string(), late);
    const Outcome on = Sh(dir, kLab + " --restart late.h5 --steps 2 --quiet --json l.json");
    EXPECT_EQ(on.status, 0) << on.err;
    // 2^62 + 2: the count goes on from the late step without loss.
    EXPECT_EQ(ReadJson(dir / "l.json")["results"]["steps_done"], late.step + 2);
  }
}

// A checkpoint of the earlier format continues as its rewrite in today's: the images and the
// averages come through the move out of observables/ whole.
TEST(Restart, ACheckpointOfTheEarlierFormatContinuesAsItsRewrite) {
  // A restart from the older file and one from its rewrite in today's format must give the same
  // results.
  TempDir dir;
  const std::string v2 = std::string(GASBOX_TEST_DATA) + "/checkpoint_v2.h5";
  // The first command only rewrites: zero steps, checkpoint v3.h5; the && chain stops at the first
  // failure.
  const Outcome o =
      Sh(dir, kLab + " --quiet --restart " + v2 + " --steps 0 --checkpoint v3.h5 && " + kLab +
                  " --quiet --restart " + v2 + " --steps 4 --json a.json && " + kLab +
                  " --quiet --restart v3.h5 --steps 4 --json b.json");
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json a = ReadJson(dir / "a.json"), b = ReadJson(dir / "b.json");
  EXPECT_EQ(a["results"], b["results"]);
  // 12 after four steps, so the older checkpoint holds step 8.
  EXPECT_EQ(a["results"]["steps_done"], 12);
}

// Every dataset of two H5MD files, by path, to the bit; empty where they are the same.
std::string H5Differences(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The Python script is written into a temporary directory of its own.
  TempDir dir;
  // The script reads every dataset of both files in full, prints the names found in only one, then
  // each shared dataset whose type, shape or bytes differ.
  std::ofstream(dir / "compare.py")
      << "import h5py, numpy, sys\n"
         "def sets(f):\n"
         "    out = {}\n"
         "    f.visititems(lambda n, o: out.update({n: o[()]}) if isinstance(o, h5py.Dataset) "
         "else None)\n"
         "    return out\n"
         "a, b = (sets(h5py.File(p, 'r')) for p in sys.argv[1:3])\n"
         "if a.keys() != b.keys(): print('datasets', sorted(a.keys() ^ b.keys()))\n"
         "for n in sorted(a.keys() & b.keys()):\n"
         "    x, y = numpy.asarray(a[n]), numpy.asarray(b[n])\n"
         "    if x.dtype != y.dtype or x.shape != y.shape or x.tobytes() != y.tobytes(): "
         "print(n)\n";
  // Every path is put between single quotes for the shell.
  const Outcome o = RunCommand(std::string(GASBOX_PYTHON) + " '" + (dir / "compare.py").string() +
                               "' '" + a.string() + "' '" + b.string() + "'");
  // A failed comparison returns a non-empty message, so a caller's check against "" fails too.
  return o.status == 0 ? o.out : "compare failed: " + o.err;
}

// Event runs are split into several pieces by restarts, each writing ck again; every output file,
// the H5MD dump dataset by dataset, the JSON and the summary must equal those of the run in one
// piece.
TEST(Restart, AnEventRunSplitByCheckpointsIsTheRunInOnePiece) {
  struct Case {
    std::string name;
    std::string gas;     // the physics, given to the first piece only
    std::string output;  // given to every piece
    int steps;
    std::vector<int> splits;  // the steps each piece ends at, before the last
  };
  const std::string files = " --thermo t.csv --json r.json --quiet";
  const std::string measured =
      " --rdf g.csv --rdf-every 2 --msd m.csv --msd-max 0.4 --msd-origins 4";
  const std::string dense =
      "--dynamics event --boundary periodic --particles 500 --init lattice --packing-fraction 0.4 "
      "--velocities maxwell --dt 0.05 --equilibrate 5";
  // Splits at 0 or at the total give a piece of no steps; {7, 8} gives a piece of one step.
  const Case cases[] = {
      {"walls",
       "--dynamics event --particles 400 --radius 0.3 --seed 3",
       files + " --dump d.xyz --dump-every 3",
       30,
       {13}},
      {"periodic, renumbered, with g(r) and the MSD, split twice",
       dense,
       files + " --dump d.h5 --dump-every 4" + measured,
       40,
       {11, 26}},
      {"walls with g(r) and the MSD, split where the averages begin",
       "--dynamics event --particles 300 --packing-fraction 0.2 --box 8 --velocities maxwell "
       "--temperature 2 --dt 0.1 --equilibrate 3",
       files + " --dump d.xyz --dump-every 2" + measured,
       30,
       {3}},
      {"split at the start", dense, files + " --dump d.xyz --dump-every 5" + measured, 20, {0}},
      {"split at the last step",
       "--dynamics event --particles 400 --radius 0.3 --seed 5",
       files + " --dump d.h5 --dump-every 5",
       25,
       {25}},
      {"two sizes and masses, grown",
       "--dynamics event --boundary periodic --particles 400 --radius 0.5,0.3 --mass 2,1 "
       "--packing-fraction 0.4 --init grow --dt 0.05 --equilibrate 3",
       files,
       24,
       {9}},
      {"a polydisperse gas between walls",
       "--dynamics event --particles 400 --polydispersity 0.1 --packing-fraction 0.2 --init "
       "random --rng philox --dt 0.1",
       files,
       20,
       {7, 13}},
      {"points in a periodic box",
       "--dynamics event --boundary periodic --particles 1000 --dt 0.3",
       files + " --dump d.xyz --dump-every 4",
       20,
       {7, 8}},
      {"a thermo row and a checkpoint every few steps",
       dense,
       " --thermo t.csv --thermo-every 3 --json r.json --quiet --checkpoint-every 4",
       21,
       {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir one, two;
    // Writing checkpoints changes nothing of the run.
    const std::string own =
        c.output.find("--checkpoint-every") != std::string::npos ? " --checkpoint whole.h5" : "";
    // Only this case gets a checkpoint in the whole run, since a period of checkpoints needs
    // --checkpoint.
    const Outcome whole = Sh(one, kLab + " " + c.gas + c.output + own + " --steps " +
                                      std::to_string(c.steps) + " > out");
    ASSERT_EQ(whole.status, 0) << whole.err;
    int done = 0;
    // One piece more than splits: e.g. splits {11, 26} of 40 give pieces of 11, 15 and 14 steps.
    for (std::size_t k = 0; k <= c.splits.size(); ++k) {
      // The last piece runs to the case's total.
      const int to = k < c.splits.size() ? c.splits[k] : c.steps;
      // Only the first piece gets the physics; every later one continues ck.
      const std::string piece = k == 0 ? c.gas : "--restart ck";
      const Outcome o = Sh(two, kLab + " " + piece + c.output + " --checkpoint ck --steps " +
                                    std::to_string(to - done) + " > out");
      ASSERT_EQ(o.status, 0) << o.err;
      // A checkpoint of today's continues to the bit, and says nothing.
      EXPECT_EQ(o.err, "");
      // Each piece's count is taken from the step the one before ended at.
      done = to;
    }
    for (const char* file : {"t.csv", "d.xyz", "g.csv", "m.csv"}) {
      // A file counts as asked for when its name appears in the output options, e.g. m.csv only
      // with the measured options.
      const bool asked = c.output.find(file) != std::string::npos;
      EXPECT_EQ(std::filesystem::exists(one / file), asked) << file;
      EXPECT_EQ(std::filesystem::exists(two / file), asked) << file;
      EXPECT_EQ(ReadFile(one / file), ReadFile(two / file)) << file;
    }
    // Only the cases with an H5MD dump have d.h5; it is compared dataset by dataset instead of as
    // bytes.
    if (std::filesystem::exists(one / "d.h5")) {
      EXPECT_EQ(H5Differences(one / "d.h5", two / "d.h5"), "");
    }
    nlohmann::json a = ReadJson(one / "r.json"), b = ReadJson(two / "r.json");
    a.erase("timing");
    a.erase("provenance");
    b.erase("timing");
    b.erase("provenance");
    EXPECT_EQ(a, b);
    // out is overwritten by each piece, so the last piece's summary is compared with the whole
    // run's.
    EXPECT_EQ(Untimed(ReadFile(one / "out")), Untimed(ReadFile(two / "out")));
    // The last piece reports the full total of its run.
    EXPECT_EQ(b["results"]["steps_done"], c.steps);
  }
}

// A stop within a sampling interval leaves its collisions out of every sum; the engine counted
// them, and the checkpoint keeps both, so that the run goes on adding only what follows, split
// or not.
TEST(Restart, AnEventRunStoppedWithinAnIntervalGoesOnWithItsSums) {
  // A run stopped inside its second interval is checkpointed; a restart must add to each sum
  // exactly what its thermo rows report, and splitting that restart again must give the same sums
  // bit for bit.
  TempDir dir;
  const std::string path = (dir / "ck.h5").string();
  // A time step of 3 makes each interval long enough to hold many collisions.
  const auto parsed =
      ParseOptions({"--dynamics", "event", "--boundary", "walls", "--particles", "2000",
                    "--packing-fraction", "0.3", "--dt", "3", "--steps", "10"},
                   1ull << 30);
  const RunOptions& o = std::get<RunOptions>(parsed);
  Session first = StartSession(o, std::get<GasState>(PrepareStart(o)));
  RunIo io;
  // Stopped at the third look, some 10^4 events into the second interval.
  int looks = 0;
  // Looks before the first step is done are not counted, so the stop falls inside the second
  // interval.
  io.poll = [&looks, &first] { return first.r.stepsDone == 1 && ++looks == 3; };
  EXPECT_EQ(RunSteps(first, 10, io), 1);
  ASSERT_TRUE(first.r.interrupted);
  // The engine's exact state; its uncounted collisions show the stop fell between sampling
  // instants.
  const std::optional<ExactEvents> exact = first.engine->SaveEvents();
  ASSERT_TRUE(exact);
  ASSERT_GT(exact->uncounted.pairCollisions, 0u);
  WriteCheckpoint(path, MakeCheckpoint(first, std::nullopt, std::nullopt));
  const Checkpoint c = ReadCheckpoint(path);
  // Restarts as the command line would: reads --restart and --steps, derives the options from the
  // checkpoint, and resumes its session.
  const auto resume = [&](const Checkpoint& from, int steps) {
    ParseInputs inputs;
    inputs.commandLine = std::get<NamedValues>(
        ReadCommandLine({"--restart", path, "--steps", std::to_string(steps)}, 1ull << 30));
    const auto again = RestartOptions(from, 1ull << 30, inputs);
    return ResumeSession(std::get<RunOptions>(again), from);
  };
  std::vector<ThermoRow> rows;
  RunIo kept;
  kept.thermoRows = &rows;
  // Four steps from the stopped checkpoint, with every thermo row kept for the sums below.
  Session whole = resume(c, 4);
  EXPECT_EQ(RunSteps(whole, 4, kept), 4);
  std::uint64_t counted = 0;
  for (const ThermoRow& row : rows) counted += row.contacts;
  // The collisions left uncounted at the stop appear in no row, so the total is the stopped run's
  // plus the rows' contacts.
  EXPECT_EQ(whole.r.collisions, first.r.collisions + counted);
  for (int w = 0; w < 6; ++w) {
    double added = first.r.wallMomentum[w];
    for (const ThermoRow& row : rows) added += row.impulse[w];
    // The tolerance is relative to the expected sum, so a wall with no impulse must match exactly.
    EXPECT_NEAR(whole.r.wallMomentum[w], added, 1e-9 * added) << "wall " << w;
  }
  // The same split once more: every sum to the bit.
  Session part = resume(c, 1);
  // One step, then the checkpoint at the same path is overwritten with this piece's state.
  EXPECT_EQ(RunSteps(part, 1, RunIo{}), 1);
  WriteCheckpoint(path, MakeCheckpoint(part, std::nullopt, std::nullopt));
  Session rest = resume(ReadCheckpoint(path), 3);
  EXPECT_EQ(RunSteps(rest, 3, RunIo{}), 3);
  // The two pieces of one and three steps must match the four-step run exactly, sum by sum.
  EXPECT_EQ(rest.r.collisions, whole.r.collisions);
  EXPECT_EQ(rest.r.wallCollisions, whole.r.wallCollisions);
  EXPECT_TRUE(test::SameBits(rest.r.virial, whole.r.virial));
  EXPECT_TRUE(test::SameBits(rest.r.momentum, whole.r.momentum));
  for (int w = 0; w < 6; ++w) {
    EXPECT_TRUE(test::SameBits(rest.r.wallMomentum[w], whole.r.wallMomentum[w]));
  }
  EXPECT_TRUE(test::SameBits(rest.r.EkEnd, whole.r.EkEnd));
}

// An event checkpoint edited and sealed again: an engine state that is not the one of its frame,
// or that no run reaches, is refused before anything is written, naming what is wrong.
TEST(Restart, AnEventStateNoRunReachesIsRefused) {
  // The event checkpoint is the good state every case edits; the time-step one serves the last
  // check.
  TempDir dir;
  ASSERT_EQ(Sh(dir, kLab + " --dynamics event --boundary periodic --particles 300 "
                           "--packing-fraction 0.3 --steps 4 --quiet --checkpoint ck.h5")
                .status,
            0);
  // Same particle count, 300, so the event state can be placed into this checkpoint further down.
  ASSERT_EQ(Sh(dir, kLab + " --particles 300 --steps 4 --quiet --checkpoint steps.h5").status, 0);
  const Checkpoint good = ReadCheckpoint((dir / "ck.h5").string());
  ASSERT_TRUE(good.events);
  ASSERT_FALSE(ReadCheckpoint((dir / "steps.h5").string()).events);
  struct Case {
    std::string name;
    std::function<void(Checkpoint&)> edit;
    std::string says;
  };
  const Case cases[] = {
      {"a position the frame does not hold",
       [](Checkpoint& c) {
         coord3D& x = c.events->particles[3].x;
         // One unit in the last place toward zero is enough to make the state differ from the
         // frame.
         x.y = std::nextafter(x.y, 0.0);
       },
       "the event state's particles are not those of the checkpoint's frame"},
      {"a frame the state does not hold",
       [](Checkpoint& c) { c.V[3].x = std::nextafter(c.V[3].x, 0.0); },
       "the event state's particles are not those of the checkpoint's frame"},
      {"two slots swapped", [](Checkpoint& c) { std::swap(c.events->id[0], c.events->id[1]); },
       "the event state's particles are not those"},
      {"an event in the past", [](Checkpoint& c) { c.events->pending[7].time = -1; },
       "the event state's slot 7 has an event before the instant"},
      {"a partner beyond the gas", [](Checkpoint& c) { c.events->pending[8].partner = 300; },
       "slot 8 has a partner that cannot be (300)"},
      {"a cell list in a ring",
       [](Checkpoint& c) {
         // Finds the first slot with a successor i → j, then sets next[j] = i, so the list loops
         // back on itself.
         std::vector<std::uint32_t>& next = c.events->cellNext;
         std::uint32_t i = 0;
         while (next[i] == kNoEvent) ++i;
         next[next[i]] = i;
       },
       "the event state's cell lists"},
      {"the wrong cell",
       [](Checkpoint& c) {
         const std::uint32_t* n = c.events->cells;
         std::uint32_t& cell = c.events->particles[9].cell;
         // Moves the particle by half the cell count, wrapping around: with 4 × 4 × 4 = 64 cells,
         // cell 10 becomes 42.
         cell = (cell + n[0] * n[1] * n[2] / 2) % (n[0] * n[1] * n[2]);
       },
       "slot 9 is not in the cell it names"},
      {"a clock off the instant", [](Checkpoint& c) { c.events->now = 1; },
       "not that of a sampling instant"},
      {"a sum lost", [](Checkpoint& c) { c.reals.erase("event_sums_before"); },
       "the checkpoint lacks the run's event_sums_before"},
      {"a count below zero", [](Checkpoint& c) { c.integers["event_sums_uncounted"][1] = -1; },
       "event_sums_uncounted holds a negative count"},
  };
  // As in the earlier test: edit a copy, write it back, and expect a one-line refusal with no JSON
  // written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Checkpoint edited = good;
    c.edit(edited);
    WriteCheckpoint((dir / "edited.h5").string(), edited);
    const Outcome o = Sh(dir, kLab + " --restart edited.h5 --steps 2 --json j.json");
    EXPECT_EQ(o.status, 2);
    // The message names the checkpoint it refuses, quoted after --restart.
    EXPECT_NE(o.err.find("--restart 'edited.h5': "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "j.json"));
  }
  // The engine's state in a run of time steps has no place.
  Checkpoint steps = ReadCheckpoint((dir / "steps.h5").string());
  // A good event state placed into a checkpoint whose run uses time steps.
  steps.events = good.events;
  // Each of the 300 particles gets a default Image.
  steps.events->image.assign(300, Image{});
  WriteCheckpoint((dir / "edited.h5").string(), steps);
  const Outcome o = Sh(dir, kLab + " --restart edited.h5 --steps 2");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("holds an event engine's state, but its run has time steps"),
            std::string::npos)
      << o.err;
  // Unedited, it is taken.
  EXPECT_EQ(Sh(dir, kLab + " --restart ck.h5 --steps 1 --quiet").status, 0);
}

// A checkpoint of an event run from before the engine's state was kept goes on from its
// positions and velocities, as it always did, and says so in one line.
TEST(Restart, AnEventCheckpointOfAnEarlierFormatGoesOnStatisticallyAndSaysSo) {
  // Neither file holds an event engine's state, which the first assertion checks; each must still
  // continue from positions and velocities.
  for (const char* name : {"checkpoint_v2.h5", "checkpoint_v3_event.h5"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string old = std::string(GASBOX_TEST_DATA) + "/" + name;
    const Checkpoint c = ReadCheckpoint(old);
    // No event state in either old checkpoint, which is what the notice on stderr reports.
    ASSERT_FALSE(c.events);
    const Outcome o =
        Sh(dir, kLab + " --restart " + old + " --steps 3 --quiet --json a.json --checkpoint ck.h5");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_NE(o.err.find("the checkpoint predates exact event state"), std::string::npos) << o.err;
    const nlohmann::json a = ReadJson(dir / "a.json");
    // The count goes on from the checkpoint's step, plus the three run.
    EXPECT_EQ(a["results"]["steps_done"], c.step + 3);
    // Energy is conserved across the restart, as within a run.
    EXPECT_NEAR(a["results"]["kinetic_energy_end"].get<double>(), c.reals.at("kinetic_energy")[1],
                1e-9 * c.reals.at("kinetic_energy")[1]);
    // Its own checkpoint holds the state, and goes on to the bit without a word.
    const Outcome on = Sh(dir, kLab + " --restart ck.h5 --steps 2 --quiet");
    // The new checkpoint holds the engine's state, so this restart prints nothing on stderr.
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.err, "");
  }
}

}  // namespace
}  // namespace gasbox
