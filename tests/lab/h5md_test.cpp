// --dump FILE.h5 through the explorer: the same frames as the text dump, written like every other
// output (whole or not at all), refused where HDF5 cannot write.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "lab/h5md/Layout.h"
#include "lab/h5md/ValidatingReader.h"

namespace gasbox {
namespace {

namespace fs = std::filesystem;
using test::Outcome;
using test::ReadFile;
using test::Sh;
using test::TempDir;
using test::Temporaries;

// GASBOX_LAB_EXE is a compile-time definition giving the path of the explorer executable.
const std::string kLab = GASBOX_LAB_EXE;
// A short, quiet run of 50 particles over 4 steps, used as the base of most commands below.
const std::string kSmall = kLab + " --particles 50 --steps 4 --quiet";

// A file counts as HDF5 when it begins with the eight-byte HDF5 signature. rfind at position 0
// tests only the prefix.
bool IsHdf5(const fs::path& path) { return ReadFile(path).rfind("\x89HDF\r\n\x1a\n", 0) == 0; }

// Reads a whole dataset into one flat vector in HDF5's row-major order. memType names the
// in-memory type HDF5 converts the stored values to, so it must match T. A failed open is reported
// through non-fatal expectations only.
template <class T>
std::vector<T> ReadAll(const fs::path& path, const char* name, hid_t memType) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(file, 0) << path;
  const hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
  EXPECT_GE(set, 0) << name;
  const hid_t space = H5Dget_space(set);
  // The size is the total element count over all dimensions, so for positions it is frames times
  // particles times 3.
  std::vector<T> values(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
  EXPECT_GE(H5Dread(set, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
  // Handles are closed in the reverse order of opening.
  H5Sclose(space);
  H5Dclose(set);
  H5Fclose(file);
  return values;
}

std::vector<double> Doubles(const fs::path& path, const char* name) {
  return ReadAll<double>(path, name, H5T_NATIVE_DOUBLE);
}
std::vector<std::int64_t> Integers(const fs::path& path, const char* name) {
  return ReadAll<std::int64_t>(path, name, H5T_NATIVE_INT64);
}

// The position and velocity of every particle line of an extended XYZ file, frame after frame.
std::vector<double> XyzNumbers(const fs::path& path) {
  std::istringstream in(ReadFile(path));
  std::vector<double> values;
  std::string line;
  while (std::getline(in, line)) {
    // The first line of each frame is its particle count. std::stol throws on a line that does not
    // start with a number, so the text must hold whole frames only.
    const long n = std::stol(line);
    // Skips the frame's second line, the header with Lattice= and the other properties.
    std::getline(in, line);
    for (long i = 0; i < n && std::getline(in, line); ++i) {
      // Drops the first two characters of the particle line, and takes up to six fields from the
      // rest.
      std::istringstream fields(line.substr(2));
      std::string field;
      for (int k = 0; k < 6 && fields >> field; ++k) {
        values.push_back(std::strtod(field.c_str(), nullptr));
      }
    }
  }
  return values;
}

// For each of two runs, one stepped with every second step dumped and one event-driven periodic
// lattice, the HDF5 and text dumps must hold identical numbers.
TEST(H5md, FramesHoldTheTextDumpsNumbersToTheBit) {
  for (const std::string& run : {kSmall + " --radius 0.3 --dump-every 2",
                                 kLab + " --quiet --particles 64 --steps 3 --dynamics event "
                                        "--boundary periodic --init lattice --radius 0.2"}) {
    SCOPED_TRACE(run);
    TempDir dir;
    const Outcome o = Sh(dir, run + " --dump d.h5 && " + run + " --dump d.xyz");
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_TRUE(IsHdf5(dir / "d.h5"));
    const std::vector<double> text = XyzNumbers(dir / "d.xyz");
    const std::vector<double> X = Doubles(dir / "d.h5", "particles/all/position/value");
    const std::vector<double> V = Doubles(dir / "d.h5", "particles/all/velocity/value");
    // The text holds six numbers per particle per frame and the position dataset three, so the
    // text is twice the size.
    ASSERT_EQ(X.size() * 2, text.size());
    std::vector<double> joined;
    // Interleaves each particle's position and velocity triples to match the order of the XYZ
    // lines. For example, k = 0 appends X[0..2] and then V[0..2].
    for (std::size_t k = 0; k < X.size(); k += 3) {
      joined.insert(joined.end(), X.begin() + k, X.begin() + k + 3);
      joined.insert(joined.end(), V.begin() + k, V.begin() + k + 3);
    }
    EXPECT_EQ(joined, text);
    const std::vector<std::int64_t> steps = Integers(dir / "d.h5", "particles/all/position/step");
    // With --steps 4 and --dump-every 2, frames are at steps 0, 2 and 4. The event run of 3 steps
    // dumps steps 0 to 3.
    EXPECT_EQ(steps, (run.find("dump-every 2") != std::string::npos
                          ? std::vector<std::int64_t>{0, 2, 4}
                          : std::vector<std::int64_t>{0, 1, 2, 3}));
    // Whether the write succeeds or fails, no temporary file may be left in the directory.
    EXPECT_EQ(Temporaries(dir.path), 0);
  }
}

// The header and box are written by the same code for the dump as for the checkpoint, and
// read back as the checkpoint's reader reads them.
TEST(H5md, HeaderAndBoxAreThoseTheCheckpointReaderChecks) {
  TempDir dir;
  const Outcome o =
      Sh(dir, kSmall +
                  " --radius 0.1 --box 8 9 10 --dynamics event --boundary periodic --dump d.h5 "
                  "--dump-every 10");
  ASSERT_EQ(o.status, 0) << o.err;
  // The reader gets the whole file's bytes. Open returns std::nullopt when the file opens without
  // error.
  h5::ValidatingReader in(seal::ReadWhole(dir / "d.h5"));
  ASSERT_EQ(in.Open(), std::nullopt);
  h5md::CheckHeader(in);
  const h5md::Box box = h5md::ReadBox(in, "particles/all", false);
  // The box edges must be the --box values in order, and the boundary periodic.
  EXPECT_EQ(box.edges, (std::array<double, 3>{8, 9, 10}));
  EXPECT_EQ(box.boundary, Boundary::Periodic);
}

TEST(H5md, TheNameDecidesTheFormat) {
  struct Case {
    std::string name;
    bool hdf5;
  };
  const Case cases[] = {{"a.h5", true},   {"a.H5", true},   {"b.hdf5", true},
                        {"c.HdF5", true}, {"d.xyz", false}, {"e.h5.xyz", false},
                        {"f.h55", false}, {"h5", false},    {"g.hdf", false}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Sh(dir, kSmall + " --dump " + c.name);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(IsHdf5(dir / c.name), c.hdf5);
    if (!c.hdf5) {
      // A text dump starts with the particle count 50 and an extended XYZ header beginning
      // Lattice=.
      EXPECT_EQ(ReadFile(dir / c.name).rfind("50\nLattice=", 0), 0u);
    }
  }
  EXPECT_EQ(Temporaries(dir.path), 0);
}

// A dump target that is not a regular file is refused with status 2 and one fixed message, with
// nothing on stdout and no JSON written.
TEST(H5md, TargetsHdf5CannotSeekInAreRefused) {
  struct Case {
    std::string name;
    std::string setup;
    std::string target;
  };
  // Two of the three names are symbolic links, so the check applies to what the name resolves to:
  // standard output through /dev/fd/1, or a FIFO.
  const Case cases[] = {
      {"FIFO", "mkfifo p.h5", "p.h5"},
      {"our standard output", "ln -s /dev/fd/1 out.h5", "out.h5"},
      {"a link to a FIFO", "mkfifo pipe; ln -s pipe q.hdf5", "q.hdf5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Outcome o = Sh(dir, c.setup + "\n" + kSmall + " --dump " + c.target + " --json j.json");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "gasbox-lab: --dump '" + c.target +
                         "' must be a regular file for H5MD (HDF5 needs to seek), not a device, "
                         "FIFO or descriptor\n");
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(dir / "j.json"));
    EXPECT_EQ(Temporaries(dir.path), 0);
  }
}

TEST(H5md, AFailedWriteKeepsTheFramesWrittenAndTheOlderFile) {
  // A file size limit stops the trajectory (about 3.5 MB) part way.
  TempDir dir;
  // Both outputs already exist with the text "old". ulimit -f caps the file size the shell's
  // children may write, so the dump fails part way.
  const Outcome o = Sh(dir, "echo old > d.h5; echo old > t.csv; ulimit -f 2000; " + kLab +
                                " --particles 2000 --steps 40 --quiet --dump d.h5 --thermo t.csv");
  // A failed write exits with status 1, unlike the status 2 of refused options.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("gasbox-lab: writing 'd.h5' failed: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("File too large"), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  // The earlier contents of both outputs survive under the .~1~ suffix, including the thermo file,
  // whose write did not fail.
  EXPECT_EQ(ReadFile(dir / "d.h5.~1~"), "old\n");
  EXPECT_EQ(ReadFile(dir / "t.csv.~1~"), "old\n");
  // The frames flushed before the failure, whole.
  const std::vector<std::int64_t> steps = Integers(dir / "d.h5", "particles/all/position/step");
  ASSERT_FALSE(steps.empty());
  // 2000 particles times 3 coordinates is 6000 doubles per frame, so only whole frames were kept.
  EXPECT_EQ(Doubles(dir / "d.h5", "particles/all/position/value").size() % 6000, 0u);
  EXPECT_EQ(Temporaries(dir.path), 0);
}

TEST(H5md, AStoppedRunLeavesAWholeFileOfTheFramesDone) {
  TempDir dir;
  // timeout sends TERM after one second. --preserve-status makes the exit status the run's own,
  // here 128 + SIGTERM, and the run still writes its JSON with steps_done.
  const Outcome o = Sh(dir, "timeout --preserve-status -s TERM 1 " + kLab +
                                " --particles 20000 --steps 1000000000 --dump-every 50 --quiet "
                                "--dump d.h5 --json j.json");
  EXPECT_EQ(o.status, 128 + SIGTERM) << o.err;
  const auto run = nlohmann::json::parse(ReadFile(dir / "j.json"));
  const long long done = run["results"]["steps_done"];
  const std::vector<std::int64_t> steps = Integers(dir / "d.h5", "observables/pressure/step");
  // One pressure frame per 50 steps plus the one at step 0. For example, 120 steps done gives 3
  // frames, at steps 0, 50 and 100.
  ASSERT_EQ(static_cast<long long>(steps.size()), done / 50 + 1);
  EXPECT_EQ(steps.back(), done / 50 * 50);
  // 20000 particles times 3 is 60000 doubles per frame.
  EXPECT_EQ(Doubles(dir / "d.h5", "particles/all/velocity/value").size(), steps.size() * 60000);
  EXPECT_EQ(Temporaries(dir.path), 0);

  // A signal we do not survive leaves the frames flushed before it, and no temporary.
  for (const char* sig : {"USR1", "KILL"}) {
    SCOPED_TRACE(sig);
    TempDir other;
    // ulimit -c 0 stops a core file from being written when the signal ends the process.
    const Outcome killed =
        Sh(other, std::string("ulimit -c 0; timeout --preserve-status -s ") + sig + " 1 " + kLab +
                      " --particles 20000 --steps 1000000000 --dump-every 50 --quiet --dump d.h5");
    EXPECT_GT(killed.status, 128);
    EXPECT_EQ(Temporaries(other.path), 0);
    const std::vector<std::int64_t> steps = Integers(other / "d.h5", "observables/pressure/step");
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), 50 * static_cast<std::int64_t>(steps.size() - 1));
    // The positions, by which readers count the frames, come last in each frame's flush.
    const std::size_t frames = Doubles(other / "d.h5", "particles/all/position/value").size();
    // Since positions are flushed last, the position dataset holds either as many frames as the
    // pressure steps or exactly one fewer.
    EXPECT_TRUE(frames == steps.size() * 60000 || frames + 60000 == steps.size() * 60000) << frames;
    EXPECT_GT(frames, 0u);
  }
}

}  // namespace
}  // namespace gasbox
