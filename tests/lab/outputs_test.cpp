// The explorer's outputs as a hostile but fair user meets them: odd targets, shared names, full
// disks, signals and closed descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace gasbox {
namespace {

namespace fs = std::filesystem;
using test::Outcome;
using test::ReadFile;
using test::ReadJson;
using test::Sh;
using test::TempDir;
using test::Temporaries;

// The lab executable under test. Every run below goes through the shell by way of Sh.
const std::string kLab = GASBOX_LAB_EXE;

// Counts newline characters, so a last line without one is not counted: a, newline, b gives 1.
int Lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// True when the effective user id is 0.
bool Root() { return geteuid() == 0; }

// Runs as an unprivileged user: root passes every permission check.
std::string Unprivileged(const std::string& command) {
  // As root the command runs under uid and gid 65534 with no supplementary groups. Otherwise it is
  // returned unchanged.
  return Root() ? "setpriv --reuid=65534 --regid=65534 --clear-groups " + command : command;
}

// A device node of our own in dir, where the file system allows one: a broken build must not be
// able to replace the system's.
bool MakeDevice(const TempDir& dir, const std::string& name, unsigned minor) {
  const std::string path = (dir / name).string();
  if (!Root() || mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) return false;
  const int fd = open(path.c_str(), O_WRONLY);
  // The descriptor is only a probe, so it is closed at once.
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// 50 particles for 4 steps. The checks below expect five thermo lines from it: the header and four
// rows.
const std::string kSmall = kLab + " --particles 50 --steps 4 --quiet";
// Checks use rfind(kCsvHeader, 0) == 0, which holds only when the text starts with the header.
const std::string kCsvHeader = "step,time,impulse,";

// Devices, FIFOs, descriptors and symlinks must be written through, not replaced, and must leave
// no temporary file.
TEST(OutputTargets, NonRegularTargetsAreWrittenInPlace) {
  struct Case {
    std::string name;
    std::string setup;   // shell lines run first in the directory
    std::string script;  // the run
    std::function<void(const TempDir&, const Outcome&)> check;
  };
  const Case cases[] = {
      {"device", "", kSmall + " --thermo null",
       [](const TempDir& d, const Outcome&) { EXPECT_TRUE(fs::is_character_file(d / "null")); }},
      {"fifo with a reader", "mkfifo pipe; cat pipe > got & ", kSmall + " --thermo pipe; wait",
       [](const TempDir& d, const Outcome&) {
         // The setup starts cat in the background first, because opening a FIFO for writing blocks
         // until a reader opens it. The wait in the script lets cat finish before got is read.
         EXPECT_TRUE(fs::is_fifo(d / "pipe"));
         EXPECT_EQ(ReadFile(d / "got").rfind(kCsvHeader, 0), 0u);
         EXPECT_EQ(Lines(ReadFile(d / "got")), 5);
       }},
      {"our standard output", "", kSmall + " --thermo /dev/fd/1 > out.txt",
       [](const TempDir& d, const Outcome&) {
         // The CSV and then the summary, through the one descriptor: neither overwrites.
         const std::string out = ReadFile(d / "out.txt");
         // /dev/fd/1 is redirected to out.txt, so the CSV and the summary share one descriptor.
         EXPECT_EQ(out.rfind(kCsvHeader, 0), 0u) << out;
         EXPECT_NE(out.find("ideal-gas pressure"), std::string::npos);
       }},
      {"symlink to a private file", "echo old > real.csv; chmod 600 real.csv; ln -s real.csv link",
       kSmall + " --thermo link",
       [](const TempDir& d, const Outcome&) {
         // The link stays a link, and the private target gets the new rows while keeping its 0600
         // mode.
         EXPECT_TRUE(fs::is_symlink(d / "link"));
         EXPECT_EQ(ReadFile(d / "real.csv").rfind(kCsvHeader, 0), 0u);
         EXPECT_EQ(fs::status(d / "real.csv").permissions(),
                   fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"symlink to a file still to be made", "mkdir sub; ln -s sub/new.csv link",
       kSmall + " --thermo link",
       [](const TempDir& d, const Outcome&) {
         // A dangling link into sub: the file is made where the link points.
         EXPECT_TRUE(fs::is_symlink(d / "link"));
         EXPECT_EQ(ReadFile(d / "sub/new.csv").rfind(kCsvHeader, 0), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Where no device node can be made, the device case is skipped.
    if (c.name == "device" && !MakeDevice(dir, "null", 3)) continue;
    // Setup and run are joined by a newline, so a setup ending in & leaves its reader running
    // beside the run.
    const Outcome o = Sh(dir, c.setup + "\n" + c.script);
    EXPECT_EQ(o.status, 0) << o.err;
    c.check(dir, o);
    EXPECT_EQ(Temporaries(dir.path), 0);
  }
}

// Each output first replaces mine, made 0640 and, under root, owned by 1234:2345. It then makes
// fresh, a file that did not exist before.
TEST(OutputTargets, AReplacedFileKeepsItsPermissionsAndOwner) {
  // The JSON is put in place at the end, the thermo file (live) at the start.
  for (const std::string option : {"--json", "--thermo"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    const Outcome o = Sh(dir, "echo old > mine; chmod 640 mine; " +
                                  std::string(Root() ? "chown 1234:2345 mine; " : "") + kSmall +
                                  " " + option + " mine; " + kSmall + " " + option + " fresh");
    ASSERT_EQ(o.status, 0) << o.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (Root()) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 2345u);
    }
    // The contents changed, so the file was replaced while its mode and owner stayed.
    EXPECT_NE(ReadFile(dir / "mine"), "old\n");
    ASSERT_EQ(stat((dir / "fresh").c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    // A new file gets 0666 less the umask: with 022 that is 0644.
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    EXPECT_EQ(Temporaries(dir.path), 0);
  }
}

// A live output replaces its file when the run starts; the old one is kept beside it, under the
// first free NAME.~K~, until the run is over, and stays there when the run does not end well.
TEST(OutputTargets, AFileALiveOutputReplacesIsKeptUntilTheRunIsOver) {
  struct Case {
    std::string name;
    std::string setup;
    std::string run;
    int status;
    std::vector<std::string> kept;  // backups left, each holding "old"
  };
  // A billion steps keep the run going until it is killed or stopped.
  const std::string longRun =
      kLab + " --particles 20000 --steps 1000000000 --dump-every 1000 --quiet";
  const Case cases[] = {
      {"a run that ends removes it", "", kSmall + " --thermo t.csv --dump d.xyz", 0, {}},
      {"a run killed outright keeps it",
       "",
       // Outputs are published one after another: wait for the last before the kill.
       longRun +
           " --thermo t.csv --dump d.xyz & pid=$!\n"
           "until grep -q step t.csv && [ -e d.xyz.~1~ ] && [ \"$(head -c 4 d.xyz)\" != old ]; do\n"
           "  sleep 0.05\n"
           "done; kill -KILL $pid; wait $pid",
       128 + SIGKILL,
       {"t.csv.~1~", "d.xyz.~1~"}},
      {"a stopped run ends, and removes it",
       "",
       "timeout --preserve-status -s INT 1 " + longRun + " --thermo t.csv --dump d.xyz",
       128 + SIGINT,
       {}},
      {"earlier backups are never replaced",
       "echo old > t.csv.~1~; echo old > t.csv.~2~; ",
       longRun + " --thermo t.csv & pid=$!\n"
                 "until grep -q step t.csv; do sleep 0.05; done; kill -KILL $pid; wait $pid",
       128 + SIGKILL,
       {"t.csv.~1~", "t.csv.~2~", "t.csv.~3~"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Both t.csv and d.xyz hold old before every case. Without --dump, d.xyz stays under its own
    // name and does not count as a backup.
    const Outcome o = Sh(dir, "echo old > t.csv; echo old > d.xyz; " + c.setup + c.run);
    EXPECT_EQ(o.status, c.status) << o.err;
    for (const std::string& kept : c.kept) EXPECT_EQ(ReadFile(dir / kept), "old\n") << kept;
    // Every name ending in ~ is counted, so any backup beyond the kept ones fails the check.
    int backups = 0;
    for (const auto& e : fs::directory_iterator(dir.path)) {
      backups += e.path().filename().string().ends_with("~");
    }
    EXPECT_EQ(backups, static_cast<int>(c.kept.size()));
    // The file under the name is the run's own, whole rows from its header on.
    EXPECT_EQ(ReadFile(dir / "t.csv").rfind(kCsvHeader, 0), 0u);
    EXPECT_EQ(Temporaries(dir.path), 0);
  }
}

// Each target is refused before the run, with status 2 and one line naming the reason. Nothing
// goes to standard output, and the JSON asked for beside it is never made.
TEST(OutputTargets, UnwritableTargetsAreRefusedBeforeTheRun) {
  struct Case {
    std::string name;
    std::string setup;
    std::string target;
    std::string reason;
  };
  // The 256-character name is one past the 255 that the next test shows to be accepted.
  const Case cases[] = {
      {"read-only file", "echo keep > ro.csv; chmod 444 ro.csv", "ro.csv", "Permission denied"},
      {"directory we may not search", "mkdir -m 700 closed", "closed/t.csv", "Permission denied"},
      {"directory we may not write", "mkdir -m 555 fixed", "fixed/t.csv", "Permission denied"},
      {"symlink loop", "ln -s a b; ln -s b a", "a", "Too many levels of symbolic links"},
      {"name too long", "", std::string(256, 'n'), "File name too long"},
      {"missing directory", "", "nowhere/t.csv", "No such file or directory"},
      {"directory", "mkdir d", "d", "is a directory"},
      {"file as directory", "echo x > f", "f/t.csv", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::permissions(dir.path, fs::perms::all);  // the unprivileged user works in here
    // The target is single-quoted for the shell. The run is unprivileged so that permission checks
    // apply even under root.
    const Outcome o = Sh(
        dir, c.setup + "\n" + Unprivileged(kSmall + " --thermo '" + c.target + "' --json j.json"));
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(Lines(o.err), 1) << o.err;
    EXPECT_EQ(o.err.rfind("gasbox-lab: --thermo must name a file that can be written; ", 0), 0u)
        << o.err;
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(dir / "j.json"));
    EXPECT_EQ(Temporaries(dir.path), 0);
    // The refused read-only file keeps its contents.
    if (c.name == "read-only file") {
      EXPECT_EQ(ReadFile(dir / "ro.csv"), "keep\n");
    }
  }
}

// A 255-character name is written. Its backup cuts the name to 251 characters, so with .~1~ added
// it is again 255.
TEST(OutputTargets, TheLongestFileNameIsAccepted) {
  TempDir dir;
  const std::string name(255, 'n');
  const Outcome o = Sh(dir, kSmall + " --thermo " + name);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadFile(dir / name).rfind(kCsvHeader, 0), 0u);
  // Replaced, it is kept beside under a name that fits: its own, cut short.
  const Outcome again = Sh(dir, "echo old > " + name + "; " + kLab +
                                    " --particles 20000 --steps 1000000000 --quiet --thermo " +
                                    name + " & pid=$!\nuntil grep -q step " + name +
                                    "; do sleep 0.05; done; kill -KILL $pid; wait $pid");
  // Killed outright, so the backup is left behind to be read.
  EXPECT_EQ(again.status, 128 + SIGKILL) << again.err;
  EXPECT_EQ(ReadFile(dir / (name.substr(0, 251) + ".~1~")), "old\n");
}

// Outputs naming the same file are refused, whether by another path, through a symlinked directory
// or file, or through a hard link; so is naming the --config file. The message names the later
// option and the option that holds the file.
TEST(OutputTargets, TwoOutputsNeverShareAFile) {
  struct Case {
    std::string setup;
    std::string options;
    std::string message;
  };
  const Case cases[] = {
      {"", "--thermo a --dump a --json a",
       "--dump must name a file of its own; 'a' is the file of "
       "--thermo 'a'"},
      {"", "--thermo a --json ./a", "--json must name a file of its own; './a'"},
      {"mkdir d; ln -s d e", "--thermo d/x --dump e/x", "--dump must name a file of its own"},
      {"echo 1 > real; ln -s real link", "--json real --thermo link",
       "--json must name a file of its own; 'real' is the file of --thermo 'link'"},
      {"echo 1 > real; ln real hard", "--thermo real --dump hard", "--dump must name a file"},
      {"", "--config run.ini --json run.ini", "--json must not name the --config file 'run.ini'"},
      {"ln -s run.ini cfg", "--config cfg --dump run.ini", "--dump must not name the --config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    TempDir dir;
    // run.ini exists in every case, so the --config cases have a file, and it must come through
    // unchanged.
    const Outcome o =
        Sh(dir, "echo 'particles = 20' > run.ini\n" + c.setup + "\n" + kSmall + " " + c.options);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(Lines(o.err), 1) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(ReadFile(dir / "run.ini"), "particles = 20\n");
    // The run was refused before it started, so neither shared name was created.
    EXPECT_FALSE(fs::exists(dir / "a") || fs::exists(dir / "d/x"));
    EXPECT_EQ(Temporaries(dir.path), 0);
  }
  // Devices and descriptors are streams: any number of outputs may share one.
  TempDir dir;
  // Three outputs on standard error are accepted.
  const Outcome o = Sh(dir, kSmall + " --thermo /dev/fd/2 --dump /dev/fd/2 --json /dev/fd/2");
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST(OutputTargets, AFailedOutputBeforeTheRunBeginsLeavesEveryOlderFileAsItWas) {
  // The dump's first frame fails (a full disk): no output of the run takes a name.
  TempDir dir;
  // Skipped where no device node can be made, which is always the case without root.
  if (!MakeDevice(dir, "full", 7)) GTEST_SKIP() << "cannot make a device node";
  const Outcome o = Sh(dir, "echo old > t.csv; echo old > j.json\n" + kSmall +
                                " --thermo t.csv --json j.json --dump full");
  EXPECT_EQ(o.status, 1);
  // Exactly one line, ending with the system's text for a full device.
  EXPECT_EQ(o.err, "gasbox-lab: writing 'full' failed: No space left on device\n");
  EXPECT_TRUE(fs::is_character_file(dir / "full"));
  EXPECT_EQ(ReadFile(dir / "t.csv"), "old\n");
  EXPECT_EQ(ReadFile(dir / "j.json"), "old\n");
  // Only full, t.csv and j.json remain: no backup or temporary was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 3);
}

TEST(OutputTargets, AFailedOutputKeepsTheRowsWrittenAndEveryOlderFile) {
  // The dump fails half way (a file size limit): the rows and frames written stay, whole; the
  // JSON is never put in place, and the live files replaced are kept beside the new ones.
  TempDir dir;
  // ulimit -f caps the size of files the shell's children write, so the dump fails part way with
  // File too large.
  const Outcome o =
      Sh(dir, "echo old > t.csv; echo old > d.xyz; echo old > j.json\nulimit -f 100; " + kLab +
                  " --particles 50 --steps 2000 --quiet --thermo t.csv "
                  "--json j.json --dump d.xyz");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "gasbox-lab: writing 'd.xyz' failed: File too large\n");
  const std::string rows = ReadFile(dir / "t.csv");
  EXPECT_EQ(rows.rfind(kCsvHeader, 0), 0u);
  // More than the header is there, and the last row ends with its newline.
  EXPECT_GT(Lines(rows), 1);
  EXPECT_EQ(rows.back(), '\n');
  const std::string frames = ReadFile(dir / "d.xyz");
  // A frame of 50 particles is 52 lines: the XYZ count line and comment line, plus one per
  // particle. The file holds only whole frames, and more than one.
  EXPECT_GT(Lines(frames), 52);
  EXPECT_EQ(Lines(frames) % 52, 0);
  EXPECT_EQ(frames.back(), '\n');
  // The live files' old contents went to their backups. j.json was never replaced, so it still
  // holds old.
  for (const char* kept : {"t.csv.~1~", "d.xyz.~1~", "j.json"}) {
    EXPECT_EQ(ReadFile(dir / kept), "old\n") << kept;
  }
  EXPECT_EQ(Temporaries(dir.path), 0);
}

TEST(OutputTargets, RunningOutOfMemoryIsOneLineAndKeepsOnlyTheRowsWritten) {
#if defined(GASBOX_SANITIZED)
  GTEST_SKIP() << "the sanitizers own the allocator";
#else
  // 20000 spheres of radius 1 overlap in about 10^7 pairs; allocations above 8 MB fail.
  TempDir dir;
  const Outcome o = Sh(dir, "LD_PRELOAD='" + std::string(GASBOX_FAIL_LARGE_MALLOC) +
                                "' GASBOX_TEST_MALLOC_LIMIT=8000000 " + kLab +
                                " --particles 20000 --radius 1 --steps 2 --quiet --thermo t.csv");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(Lines(o.err), 1) << o.err;
  EXPECT_EQ(o.err.rfind("gasbox-lab: out of memory during the run", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("the rows and frames written so far are kept"), std::string::npos);
  // The thermo file was there from the start: its header, and no row of the step that failed.
  EXPECT_EQ(ReadFile(dir / "t.csv").rfind(kCsvHeader, 0), 0u);
  EXPECT_EQ(Lines(ReadFile(dir / "t.csv")), 1);
  // Only t.csv is left. No backup was made, since there was no earlier file, and no temporary
  // remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
#endif
}

// SIGINT, SIGTERM and SIGHUP each stop the run after one second. It must end as an interrupted run
// with every file whole.
TEST(Signals, StopRequestsEndTheRunWithWholeFiles) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const Outcome o = Sh(dir, "timeout --preserve-status -s " + std::to_string(sig) + " 1 " + kLab +
                                  " --particles 20000 --steps 1000000000 --dump-every 100 --quiet "
                                  "--thermo t.csv --dump d.xyz --json j.json");
    // timeout --preserve-status passes on the run's status, which is 128 plus the signal.
    EXPECT_EQ(o.status, 128 + sig) << o.err;
    EXPECT_NE(o.out.find("interrupted after"), std::string::npos);
    const nlohmann::json run = ReadJson(dir / "j.json");
    ASSERT_FALSE(run.is_discarded());
    EXPECT_EQ(run["results"]["interrupted"], true);
    const long long done = run["results"]["steps_done"];
    // The header plus one row per step done.
    EXPECT_EQ(Lines(ReadFile(dir / "t.csv")), done + 1);
    // A frame every 100 steps from step 0, each of 20000 + 2 lines. With 250 steps done that is 3
    // frames, or 60006 lines.
    EXPECT_EQ(Lines(ReadFile(dir / "d.xyz")), (done / 100 + 1) * 20002);
    EXPECT_EQ(Temporaries(dir.path), 0);
  }
}

TEST(Signals, FatalSignalsLeaveNoTemporaryAndWholeRows) {
  // SIGKILL, which no handler sees, is the hard-kill tests' (tests/python/test_hard_kill.py).
  for (const char* sig : {"USR1", "ALRM", "QUIT"}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    // ulimit -c 0 keeps SIGQUIT from leaving a core file in the directory. These signals end the
    // run without the JSON being written.
    const Outcome o =
        Sh(dir, std::string("ulimit -c 0; timeout --preserve-status -s ") + sig + " 1 " + kLab +
                    " --particles 20000 --steps 1000000000 --dump-every 100 --quiet "
                    "--thermo t.csv --dump d.xyz --json j.json");
    // Any status above 128 is accepted, since the signal's number is added to 128.
    EXPECT_GT(o.status, 128);
    EXPECT_EQ(Temporaries(dir.path), 0);
    EXPECT_FALSE(fs::exists(dir / "j.json"));
    // Every row and frame written is whole: a row of 16 fields, a frame of 20002 lines.
    const std::string rows = ReadFile(dir / "t.csv");
    ASSERT_EQ(rows.rfind(kCsvHeader, 0), 0u);
    ASSERT_EQ(rows.back(), '\n');
    std::istringstream in(rows);
    // Every line, the header included, must have 15 commas.
    for (std::string row; std::getline(in, row);) {
      EXPECT_EQ(std::count(row.begin(), row.end(), ','), 15) << row;
    }
    EXPECT_EQ(Lines(ReadFile(dir / "d.xyz")) % 20002, 0);
  }
}

// head -1 takes one line and exits, so the run's next write to the pipe raises SIGPIPE.
// PIPESTATUS, a bash array, gives the lab's status rather than head's.
TEST(Signals, AClosedPipeStopsTheRunCleanly) {
  TempDir dir;
  const Outcome o = Sh(dir, kLab +
                                " --classic-output --particles 1000 --steps 100000000 --thermo "
                                "t.csv | head -1; echo \"status ${PIPESTATUS[0]}\"");
  // One line from head and one from the echo.
  EXPECT_EQ(Lines(o.out), 2) << o.out;
  EXPECT_NE(o.out.find("status " + std::to_string(128 + SIGPIPE)), std::string::npos);
  // Nothing on standard error: the closed pipe is not reported as a failure.
  EXPECT_EQ(o.err, "");
  EXPECT_GT(Lines(ReadFile(dir / "t.csv")), 1);
  EXPECT_EQ(Temporaries(dir.path), 0);
}

TEST(Signals, GnuplotEndsWithUsAndThePlotFailsAlone) {
  // A gnuplot that never finishes: stopped mid-plot, the run keeps its other outputs.
  TempDir dir;
  // A fake gnuplot, found first on PATH, records its pid and then sleeps.
  const std::string fake = (dir / "bin").string();
  fs::create_directory(fake);
  std::ofstream(fake + "/gnuplot")
      << "#!/bin/sh\necho $$ > " << (dir / "gnuplot.pid").string() << "\nexec sleep 60\n";
  // owner_all makes the script executable.
  fs::permissions(fake + "/gnuplot", fs::perms::owner_all);
  const Outcome stopped = Sh(dir, "PATH='" + fake + "':$PATH timeout --preserve-status -s TERM 2 " +
                                      kSmall + " --thermo t.csv --json j.json --plot p.svg");
  EXPECT_EQ(stopped.status, 128 + SIGTERM);
  EXPECT_EQ(stopped.err, "gasbox-lab: --plot 'p.svg' was not written: drawing was interrupted\n");
  EXPECT_FALSE(fs::exists(dir / "p.svg"));
  EXPECT_FALSE(ReadJson(dir / "j.json").is_discarded());
  EXPECT_EQ(Lines(ReadFile(dir / "t.csv")), 5);
  const std::string pid = ReadFile(dir / "gnuplot.pid");
  ASSERT_FALSE(pid.empty());
  // Signal 0 only checks whether the process exists, and kill fails once gnuplot is gone.
  EXPECT_NE(kill(std::stoi(pid), 0), 0) << "gnuplot outlived the run";

  // The script is rewritten in place and keeps its mode. It now reads its input and exits with 3.
  std::ofstream(fake + "/gnuplot") << "#!/bin/sh\ncat > /dev/null; exit 3\n";
  // Removed so that the check below sees the second run's JSON.
  fs::remove(dir / "j.json");
  const Outcome failed =
      Sh(dir, "PATH='" + fake + "':$PATH " + kSmall + " --json j.json --plot p.svg");
  // The plot's failure alone makes the status 1, while the JSON is still written.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "gasbox-lab: --plot 'p.svg' was not written: gnuplot failed (exit status 3)\n");
  EXPECT_FALSE(ReadJson(dir / "j.json").is_discarded());
  EXPECT_EQ(Temporaries(dir.path), 0);
}

// The redirect applies to the lab inside the subshell. The subshell's standard error joins its
// standard output in o.out, and the outer echo reports the lab's status.
TEST(StandardStreams, ClosedOrFullStreamsFailWithoutTakingAFile) {
  struct Case {
    std::string redirect;
    std::string options;
    int status;
    std::string err;  // what standard error starts with, where it is open
  };
  // The first case expects runs with these options to print text starting with Strike.
  const std::string strikes = " --classic-output --radius 0.5";
  const Case cases[] = {
      {">&-", strikes, 1, "Strike"},
      {"2>&-", strikes, 1, ""},
      {">&- 2>&-", strikes, 1, ""},
      {"<&- >&-", "", 1, "gasbox-lab: writing the standard output failed: Bad file descriptor"},
      {"> /dev/full", "", 1,
       "gasbox-lab: writing the standard output failed: No space left on device"},
      {"2> /dev/full", strikes, 1, ""},
      {">&-", " --help", 1, "gasbox-lab: writing the standard output failed"},
      {"> /dev/full", " --help", 1, "gasbox-lab: writing the standard output failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect + c.options);
    TempDir dir;
    // --help makes no thermo file.
    const bool help = c.options == " --help";
    const Outcome o = Sh(dir, "(" + kLab + " --steps 3 --quiet --particles 100" + c.options +
                                  (help ? "" : " --thermo t.csv") + " " + c.redirect +
                                  ") 2>&1; echo \"status $?\"");
    EXPECT_NE(o.out.find("status " + std::to_string(c.status)), std::string::npos) << o.out;
    // A prefix test. The empty prefix, used where standard error is closed or full, matches
    // anything.
    EXPECT_EQ(o.out.rfind(c.err, 0), 0u) << o.out;
    // With descriptor 1 or 2 closed, the next file opened takes the lowest free descriptor, so a
    // stream write could land in t.csv. The CSV must therefore start with its header and hold none
    // of the stream text.
    if (!help) {
      const std::string csv = ReadFile(dir / "t.csv");
      EXPECT_EQ(csv.rfind(kCsvHeader, 0), 0u) << csv;
      EXPECT_EQ(csv.find("Strike"), std::string::npos);
      EXPECT_EQ(csv.find("davlenie"), std::string::npos);
    }
  }
}

// Skipped without gnuplot. One particle, one particle with zero steps, and two particles must each
// give an SVG.
TEST(Plot, GasesAtRestAreStillDrawn) {
  if (std::system("command -v gnuplot >/dev/null") != 0) GTEST_SKIP() << "gnuplot is not installed";
  for (const char* options : {"--particles 1", "--particles 1 --steps 0", "--particles 2"}) {
    SCOPED_TRACE(options);
    TempDir dir;
    const Outcome o = Sh(dir, kLab + " --quiet --plot p.svg " + options);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(ReadFile(dir / "p.svg").find("<svg"), std::string::npos);
  }
}

}  // namespace
}  // namespace gasbox
