// The checkpoint file: bit-exact round trips, and refusal of every file that is not a whole one
// of ours.
#include "lab/Checkpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "TestSupport.h"

namespace gasbox {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::Temporaries;

// Builds a checkpoint whose values test the last bits of encoding. The tracer is set only with
// walls, so both a present and an absent optional round-trip.
Checkpoint Sample(std::uint32_t N, Boundary boundary) {
  Checkpoint c;
  GasParams& p = c.params;
  p.N = N;
  p.Xmax = 3;
  p.Ymax = 4.5;
  p.Zmax = 1.0 / 3;
  p.m = 2.5;
  p.r = 0.01;
  p.dt = 0.1;
  p.time = 1000;
  p.boundary = boundary;
  p.tracer = boundary == Boundary::Walls ? std::optional<std::uint32_t>(N - 1) : std::nullopt;
  // A raw options text holding the largest 32-bit seed and non-ASCII characters, which must come
  // back byte for byte.
  c.options = R"({"dynamics":"event","seed":4294967295,"init":"lattice","note":"Größe"})";
  c.step = 123;
  c.time = 123 * 0.1;
  // Values whose last bits matter: thirds, the smallest subnormal, negative zero.
  for (std::uint32_t i = 0; i < N; ++i) {
    // For i = 0, a is 1/3 and y is the next double above it, so an encoding that loses one ulp
    // would show.
    const double a = (i + 1) / 3.0;
    c.X.push_back(
        {a, std::nextafter(a, 10.0), i == 0 ? std::numeric_limits<double>::denorm_min() : -0.0});
    // Along z, i = 0 gives 2^-1074, the smallest subnormal, and i = 49 gives 2^-1025, which is
    // still subnormal. Along y, values near 1e300 test the top of the range.
    c.V.push_back({-a, 1e300 / (i + 1), std::ldexp(1.0, -1074 + static_cast<int>(i % 50))});
  }
  // NaN, infinity, negative zero and an empty record: NaN never equals itself under ==, so these
  // are compared by bits.
  c.reals = {{"wall_momentum", {1.5, 0.1, 0.2, 0.30000000000000004, 7, 1e-300}},
             {"temperature_sum", {12345.678901234567}},
             {"running_pressure", {std::nan(""), std::numeric_limits<double>::infinity(), -0.0}},
             {"nothing yet", {}}};
  // Both ends of int64 and an empty record. Integers have no NaN or signed zero, so == is enough
  // for them.
  c.integers = {
      {"counters",
       {0, -1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}},
      {"empty", {}}};
  return c;
}

// Compares by memcmp, so a NaN matches the same NaN and -0.0 differs from +0.0. Empty vectors
// compare equal without reading data(), which may be null.
template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void ExpectSame(const Checkpoint& a, const Checkpoint& b) {
  const GasParams &p = a.params, &q = b.params;
  EXPECT_EQ(p.N, q.N);
  // Each parameter double of a is paired with its counterpart in b and compared bit for bit.
  for (auto [x, y] : {std::pair{p.Xmax, q.Xmax},
                      {p.Ymax, q.Ymax},
                      {p.Zmax, q.Zmax},
                      {p.m, q.m},
                      {p.r, q.r},
                      {p.dt, q.dt}}) {
    EXPECT_TRUE(SameBits(x, y)) << x << " " << y;
  }
  EXPECT_EQ(p.time, q.time);
  EXPECT_EQ(p.tracer, q.tracer);
  EXPECT_EQ(p.boundary, q.boundary);
  EXPECT_EQ(a.options, b.options);
  EXPECT_EQ(a.step, b.step);
  EXPECT_TRUE(SameBits(a.time, b.time));
  EXPECT_TRUE(SameBits(a.X, b.X));
  EXPECT_TRUE(SameBits(a.V, b.V));
  // With equal sizes, finding every name of a in b means both hold the same names, since map keys
  // are unique.
  ASSERT_EQ(a.reals.size(), b.reals.size());
  for (const auto& [name, values] : a.reals) {
    ASSERT_TRUE(b.reals.contains(name)) << name;
    EXPECT_TRUE(SameBits(values, b.reals.at(name))) << name;
  }
  EXPECT_EQ(a.integers, b.integers);
}

// Returns the refusal text, or a marker when the read succeeds, so a case's expected message fails
// visibly instead of being skipped. Exceptions other than CheckpointError escape and fail the
// test.
std::string Refusal(const std::string& path) {
  try {
    ReadCheckpoint(path);
  } catch (const CheckpointError& e) {
    return e.what();
  }
  return "(read without complaint)";
}

// Each case is written and read back, must leave no hidden temporary files, and must then be
// overwritten by a changed checkpoint at the same path.
TEST(Checkpoint, RoundTripsBitForBit) {
  struct Case {
    std::string name;
    Checkpoint c;
  };
  // The sizes of X and V follow the default particle count, so the checkpoint is still consistent
  // with no other setup.
  Checkpoint bare;  // the defaults, no records, an empty options text
  bare.X.resize(bare.params.N);
  bare.V.resize(bare.params.N);
  const Case cases[] = {
      {"walls", Sample(1000, Boundary::Walls)},
      {"periodic", Sample(7, Boundary::Periodic)},
      {"one particle", Sample(1, Boundary::Walls)},
      {"bare", bare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "run.h5";
    WriteCheckpoint(path, c.c);
    ExpectSame(c.c, ReadCheckpoint(path));
    EXPECT_EQ(Temporaries(dir.path), 0);
    // Replacing it gives the new state.
    Checkpoint next = c.c;
    next.step += 1;
    next.X[0].x = 0.5;
    next.reals["added"] = {2};
    WriteCheckpoint(path, next);
    ExpectSame(next, ReadCheckpoint(path));
  }
}

// Runs fn on the file opened for writing with the HDF5 API.
void Edit(const fs::path& path, const std::function<void(hid_t)>& fn) {
  // An ASSERT inside a void helper returns only from the helper. If the open fails, fn is skipped,
  // and the failed assertion still marks the test.
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  fn(file);
  H5Fclose(file);
}

// Overwrites an attribute that already exists on object. It does not create one, so a missing
// attribute fails the assertion.
void SetInt64(hid_t file, const char* object, const char* name, std::int64_t value) {
  const hid_t owner = H5Oopen(file, object, H5P_DEFAULT);
  const hid_t attr = H5Aopen(owner, name, H5P_DEFAULT);
  ASSERT_GE(attr, 0);
  EXPECT_GE(H5Awrite(attr, H5T_NATIVE_INT64, &value), 0);
  H5Aclose(attr);
  H5Oclose(owner);
}

// Deletes the dataset and creates one with the same name, the given type and shape, and no data
// written. The reader must therefore refuse it on type or shape before reading its contents.
void Replace(hid_t file, const char* name, hid_t type, std::vector<hsize_t> dims) {
  ASSERT_GE(H5Ldelete(file, name, H5P_DEFAULT), 0);
  const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t set = H5Dcreate2(file, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(set, 0);
  H5Dclose(set);
  H5Sclose(space);
}

// Flips one byte of a dataset's data where it lies in the file.
void FlipByte(const fs::path& path, const char* dataset, off_t at) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t set = H5Dopen2(file, dataset, H5P_DEFAULT);
  const haddr_t offset = H5Dget_offset(set);
  H5Dclose(set);
  H5Fclose(file);
  ASSERT_NE(offset, HADDR_UNDEF);
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char byte = 0;
  ASSERT_EQ(pread(fd, &byte, 1, static_cast<off_t>(offset) + at), 1);
  byte ^= 0x10;
  ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(offset) + at), 1);
  close(fd);
}

// The script opens path with h5py in write mode, replacing the checkpoint already there. A nonzero
// exit status, such as a missing h5py, fails the test with the command shown.
void Python(const fs::path& path, const std::string& body) {
  TempDir dir;
  std::ofstream(dir / "make.py") << "import h5py, sys\nf = h5py.File(sys.argv[1], 'w')\n"
                                 << body << "\nf.close()\n";
  const std::string command =
      std::string(GASBOX_PYTHON) + " '" + (dir / "make.py").string() + "' '" + path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Every case starts from a valid 50-particle checkpoint and damages it one way. The message must
// then begin with the quoted path followed by the case's reason, and it must be a single line.
TEST(Checkpoint, RefusesEveryFileThatIsNotAWholeOneOfOurs) {
  const Checkpoint good = Sample(50, Boundary::Walls);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // from a good checkpoint at the path
    std::string reason;
  };
  // At 3 doubles of 8 bytes per particle, 8*3*20+5 = 485 is byte 5 of particle 20's x. In the
  // records, 8*5+7 = 47 is the last byte of the sixth wall momentum.
  const Case cases[] = {
      {"missing file", [](const fs::path& p) { fs::remove(p); }, ": No such file or directory"},
      {"directory",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       " is not a regular file"},
      {"empty file", [](const fs::path& p) { std::ofstream(p, std::ios::trunc); },
       " is not an HDF5 file"},
      {"text file", [](const fs::path& p) { std::ofstream(p) << "step,time\n1,0.1\n"; },
       " is not an HDF5 file"},
      {"truncated file", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); },
       " cannot be read (damaged or truncated): truncated file"},
      {"flipped byte in the positions",
       [](const fs::path& p) { FlipByte(p, "particles/all/position/value", 8 * 3 * 20 + 5); },
       " is damaged: its checksum does not match its content"},
      {"flipped byte in the velocities",
       [](const fs::path& p) { FlipByte(p, "particles/all/velocity/value", 0); },
       " is damaged: its checksum does not match its content"},
      {"flipped byte in a record",
       [](const fs::path& p) { FlipByte(p, "observables/reals/wall_momentum", 8 * 5 + 7); },
       " is damaged: its checksum does not match its content"},
      {"another format version",
       [](const fs::path& p) {
         // The attribute is rewritten in place, so only its value differs from a file the reader
         // accepts.
         Edit(p, [](hid_t f) { SetInt64(f, "parameters", "gasbox_checkpoint_version", 2); });
       },
       " has checkpoint format version 2; this gasbox reads version 1"},
      {"no format version",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           H5Adelete_by_name(f, "parameters", "gasbox_checkpoint_version", H5P_DEFAULT);
         });
       },
       " is not a gasbox checkpoint: it has no parameters attribute gasbox_checkpoint_version"},
      {"particle counts that disagree",
       [](const fs::path& p) {
         // Only the declared count changes; the id dataset still holds 50 particles.
         Edit(p, [](hid_t f) { SetInt64(f, "parameters", "particles", 51); });
       },
       " is damaged: particles/all/id holds 50 particles where parameters/particles says 51"},
      {"missing velocities",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) { H5Ldelete(f, "particles/all/velocity/value", H5P_DEFAULT); });
       },
       " is not a gasbox checkpoint: it has no particles/all/velocity/value"},
      {"velocities in single precision",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           // Same shape, 1 frame of 50 particles with 3 components, but 32-bit floats, so the type
           // check alone must catch it.
           Replace(f, "particles/all/velocity/value", H5T_IEEE_F32LE, {1, 50, 3});
         });
       },
       " is not a gasbox checkpoint: particles/all/velocity/value is not of 64-bit floats"},
      {"velocities of another shape",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           Replace(f, "particles/all/velocity/value", H5T_IEEE_F64LE, {1, 50, 2});
         });
       },
       " is not a gasbox checkpoint: particles/all/velocity/value has the shape [1, 50, 2], not "
       "[1, 50, 3]"},
      {"fewer positions",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           Replace(f, "particles/all/position/value", H5T_IEEE_F64LE, {1, 49, 3});
         });
       },
       " is damaged: particles/all/position/value holds 49 particles where parameters/particles "
       "says 50"},
      {"a record longer than the file",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           // 2^40 doubles declare 8 TiB with nothing written. The reader must compare the claimed
           // size with the file before it allocates.
           Replace(f, "observables/reals/wall_momentum", H5T_IEEE_F64LE, {hsize_t{1} << 40});
         });
       },
       " is damaged: observables/reals/wall_momentum claims more data than the file holds"},
      {"an H5MD file of h5py's",
       [](const fs::path& p) {
         // An H5MD group without parameters, so the reader gets past the h5md check and stops at
         // the next one.
         Python(p,
                "f.create_group('h5md').attrs['version'] = [1, 1]\n"
                "f['particles/all/position/value'] = [[[0.0, 0.0, 0.0]]]");
       },
       " is not a gasbox checkpoint: it has no parameters"},
      {"an HDF5 file of h5py's", [](const fs::path& p) { Python(p, "f['x'] = [1, 2, 3]"); },
       " is not a gasbox checkpoint: it has no h5md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "state.h5";
    WriteCheckpoint(path, good);
    c.make(path);
    const std::string message = Refusal(path);
    // rfind starting at position 0 matches only at the start, so this checks a prefix and allows
    // text after the reason.
    EXPECT_EQ(message.rfind("checkpoint '" + path.string() + "'" + c.reason, 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// Each case tries to replace a 20-particle file with a 20000-particle one and fails. The older
// file's bytes must remain unchanged, with no temporaries left.
TEST(Checkpoint, AFailedWriteLeavesTheOlderFile) {
  const Checkpoint older = Sample(20, Boundary::Periodic);
  // Its positions alone take 20000*3*8 = 480000 bytes, well past the 100000-byte limit of the
  // third case.
  Checkpoint bigger = Sample(20000, Boundary::Walls);
  struct Case {
    std::string name;
    std::function<void(Checkpoint&)> change;
    std::string reason;
  };
  const Case cases[] = {
      {"too few velocities", [](Checkpoint& c) { c.V.pop_back(); },
       " was not written: 20000 positions and 19999 velocities for 20000 particles"},
      {"a record name with a slash", [](Checkpoint& c) { c.integers["a/b"] = {1}; },
       " was not written: the record name 'a/b' is empty or holds '/'"},
      {"a file size limit", [](Checkpoint&) {}, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "state.h5";
    WriteCheckpoint(path, older);
    const std::string before = ReadFile(path);
    Checkpoint changed = bigger;
    c.change(changed);
    // Past a file size limit a write fails with EFBIG, as it does in gasbox-lab.
    const bool limit = c.name == "a file size limit";
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of the default
    // action ending the test process.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    if (limit) {
      struct rlimit small = saved;
      small.rlim_cur = 100000;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    std::string message = "(written)";
    try {
      WriteCheckpoint(path, changed);
    } catch (const CheckpointError& e) {
      message = e.what();
    }
    // The limit and the handler are restored before any expectation, so later cases and tests are
    // not run under them.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(message.find('\n'), std::string::npos);
    EXPECT_NE(message.find("'" + path + "'"), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(Temporaries(dir.path), 0);
  }
}

// A FIFO and a path inside a missing directory must each be refused with an exact message, and the
// FIFO must not be replaced by a file.
TEST(Checkpoint, TargetsThatCannotHoldOneAreRefused) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe.h5").c_str(), 0600), 0);
  const Checkpoint c = Sample(3, Boundary::Walls);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir / "pipe.h5",
       "checkpoint '" + (dir / "pipe.h5").string() +
           "' must be a regular file (HDF5 needs to seek); it is a device, FIFO or descriptor"},
      {dir / "none/state.h5", "the checkpoint must name a file that can be written; '" +
                                  (dir / "none/state.h5").string() +
                                  "': No such file or directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    try {
      WriteCheckpoint(k.path, c);
      ADD_FAILURE() << "written";
    } catch (const CheckpointError& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
  // The refused write must leave the FIFO in place as a FIFO.
  EXPECT_TRUE(fs::is_fifo(dir / "pipe.h5"));
  EXPECT_EQ(Temporaries(dir.path), 0);
}

}  // namespace
}  // namespace gasbox
