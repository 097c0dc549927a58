// The checkpoint file: bit-exact round trips, and refusal of every file that is not a whole one
// of ours.
#include "lab/checkpoint/Checkpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "TestSupport.h"
#include "lab/checkpoint/Restart.h"

namespace gasbox {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::Temporaries;

// The options text a run writes for p, with a member of its own.
std::string OptionsOf(const GasParams& p) {
  // The options text is StoredOptions' JSON plus a member the writer does not make, holding
  // non-ASCII text. A round trip therefore shows that the options are kept as text, byte for byte.
  RunOptions o;
  o.params = p;
  nlohmann::json doc = StoredOptions(o);
  doc["note"] = "Größe";
  return doc.dump();
}

// A checkpoint of N particles whose box lengths, values and records test the last bit of every
// stored number.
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
  p.steps = 1000;
  p.boundary = boundary;
  // Only the walls sample has a tracer, the last particle, so both a set and an unset tracer are
  // read back.
  p.tracer = boundary == Boundary::Walls ? std::optional<std::uint32_t>(N - 1) : std::nullopt;
  c.options = OptionsOf(p);
  c.step = 123;
  // 123 × 0.1, the same product the reader checks the time against; see "a time that is not step
  // times dt" below.
  c.time = static_cast<double>(c.step) * p.dt;
  // Values whose last bits matter: thirds, the smallest subnormal, negative zero.
  for (std::uint32_t i = 0; i < N; ++i) {
    // (i + 1)/3 has no finite binary form, and its upward neighbour differs in the last bit only.
    // Particle 0's z is the smallest subnormal and every other z is negative zero.
    const double a = (i + 1) / 3.0;
    c.X.push_back(
        {a, std::nextafter(a, 10.0), i == 0 ? std::numeric_limits<double>::denorm_min() : -0.0});
    // Velocities near the top of the double range, and powers of two deep in the subnormals. i = 0
    // gives 2^-1074, the smallest subnormal.
    c.V.push_back({-a, 1e300 / (i + 1), std::ldexp(1.0, -1074 + static_cast<int>(i % 50))});
  }
  // Records with NaN, infinity, negative zero, a name with a space, and an empty record.
  c.reals = {{"wall_momentum", {1.5, 0.1, 0.2, 0.30000000000000004, 7, 1e-300}},
             {"temperature_sum", {12345.678901234567}},
             {"running_pressure", {std::nan(""), std::numeric_limits<double>::infinity(), -0.0}},
             {"nothing yet", {}}};
  // The extremes of int64, and an empty integer record.
  c.integers = {
      {"counters",
       {0, -1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}},
      {"empty", {}}};
  // Only the periodic sample has images. Entry i holds i − 4, so N = 7 gives 21 entries from −4 to
  // 16, and the first is then replaced by the int32 minimum.
  if (boundary == Boundary::Periodic) {
    // The box lengths crossed, kept as an H5MD element: extremes included.
    std::vector<std::int64_t>& image = c.integers["image"];
    for (std::uint32_t i = 0; i < 3 * N; ++i) image.push_back(static_cast<std::int64_t>(i) - 4);
    image[0] = std::numeric_limits<std::int32_t>::min();
  }
  return c;
}

// c with an event engine's state of values whose last bits matter; framed: its particles are the
// frame's by id, clocks at 0, as at every sampling instant (the file then keeps them once).
Checkpoint WithEvents(Checkpoint c, bool framed) {
  const std::uint32_t N = c.params.N;
  // emplace creates the event state inside c, and st refers to it.
  EventState& st = c.events.emplace();
  st.cells[0] = 7;
  st.cells[1] = 1;
  // The cells include the uint32 maximum.
  st.cells[2] = std::numeric_limits<std::uint32_t>::max();
  const double inf = std::numeric_limits<double>::infinity();
  // Slot i holds particle N − 1 − i, so the slots run in reverse order of ids. Unframed slots
  // differ from the frame in z's sign and in v.y's last bit, and have their own clocks: −0.0 at
  // slot 0, 1/(i + 3) elsewhere.
  for (std::uint32_t i = 0; i < N; ++i) {
    const std::uint32_t id = N - 1 - i;
    st.id.push_back(id);
    coord3D x = c.X[id], v = c.V[id];
    double t = 0;
    if (!framed) {
      x.z = -x.z;
      v.y = std::nextafter(v.y, 0.0);
      t = i == 0 ? -0.0 : 1.0 / (i + 3);
    }
    // Each slot stores its cell as 3i and its count as the uint32 maximum less i.
    st.particles.push_back({x, v, t, 3 * i, std::numeric_limits<std::uint32_t>::max() - i});
    // Pending events mix infinite and finite times, kNoEvent and wall-event codes, partners and
    // axes from i % 7.
    st.pending.push_back({i % 2 ? inf : 1.0 / 7, std::nextafter(1.0, 2.0) * i,
                          i % 3 == 0 ? kNoEvent : kWallEvent + i % 6, i, i % 7});
    // cellNext chains slot i to i + 1, and the last slot ends the chain with kNoEvent.
    st.cellNext.push_back(i + 1 < N ? i + 1 : kNoEvent);
  }
  // There is one image per slot. Entry k of the "image" record, when the record exists, goes to
  // image[k/3][k%3]. Without the record the images stay as resize made them.
  st.image.resize(N);
  if (const auto image = c.integers.find("image"); image != c.integers.end()) {
    for (std::size_t k = 0; k < 3 * std::size_t{N}; ++k) {
      st.image[k / 3][k % 3] = static_cast<std::int32_t>(image->second[k]);
    }
  }
  // Extremes in the counters and the clock. The clock is 0 only when framed, as at a sampling
  // instant.
  st.eventsAtSort = std::numeric_limits<std::uint64_t>::max();
  st.elapsed = 1e300;
  st.now = framed ? 0 : 0.5;
  st.counts = {1,    2,
               3,    std::numeric_limits<std::uint64_t>::max() - 1,
               -0.0, {0.1, 0.2, 0.30000000000000004, 1e-300, 5, 6}};
  return c;
}

// Compares bytes rather than values, so a NaN matches the same NaN and −0.0 does not match 0.0.
// The empty check keeps memcmp away from the data pointer of an empty vector.
template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Fails on any field of b that is not a's bit for bit. Reals and floating fields are compared by
// bytes; integers, names and options are compared by equality.
void ExpectSame(const Checkpoint& a, const Checkpoint& b) {
  const GasParams &p = a.params, &q = b.params;
  EXPECT_EQ(p.N, q.N);
  // Each box length and run real is compared by its bits, so a difference in the last bit fails
  // and both values are printed.
  for (auto [x, y] : {std::pair{p.Xmax, q.Xmax},
                      {p.Ymax, q.Ymax},
                      {p.Zmax, q.Zmax},
                      {p.m, q.m},
                      {p.r, q.r},
                      {p.dt, q.dt}}) {
    EXPECT_TRUE(SameBits(x, y)) << x << " " << y;
  }
  EXPECT_EQ(p.steps, q.steps);
  EXPECT_EQ(p.tracer, q.tracer);
  EXPECT_EQ(p.boundary, q.boundary);
  EXPECT_EQ(a.options, b.options);
  EXPECT_EQ(a.step, b.step);
  EXPECT_TRUE(SameBits(a.time, b.time));
  EXPECT_TRUE(SameBits(a.X, b.X));
  EXPECT_TRUE(SameBits(a.V, b.V));
  ASSERT_EQ(a.reals.size(), b.reals.size());
  for (const auto& [name, values] : a.reals) {
    ASSERT_TRUE(b.reals.contains(name)) << name;
    EXPECT_TRUE(SameBits(values, b.reals.at(name))) << name;
  }
  EXPECT_EQ(a.integers, b.integers);
  ASSERT_EQ(a.events.has_value(), b.events.has_value());
  // With no event state on either side, the comparison ends here.
  if (!a.events) return;
  const EventState &s = *a.events, &t = *b.events;
  EXPECT_TRUE(std::equal(std::begin(s.cells), std::end(s.cells), std::begin(t.cells)));
  EXPECT_EQ(s.id, t.id);
  EXPECT_EQ(s.cellNext, t.cellNext);
  EXPECT_EQ(s.image, t.image);
  ASSERT_EQ(s.particles.size(), t.particles.size());
  ASSERT_EQ(s.pending.size(), t.pending.size());
  for (std::size_t i = 0; i < s.particles.size(); ++i) {
    const EventParticle &p = s.particles[i], &q = t.particles[i];
    const EventPending &e = s.pending[i], &f = t.pending[i];
    // Positions and velocities are compared as whole structs, by memcmp.
    EXPECT_TRUE(std::memcmp(&p.x, &q.x, sizeof p.x) == 0 &&
                std::memcmp(&p.v, &q.v, sizeof p.v) == 0 && SameBits(p.t, q.t) &&
                p.cell == q.cell && p.count == q.count)
        << "slot " << i;
    EXPECT_TRUE(SameBits(e.time, f.time) && SameBits(e.crossTime, f.crossTime) &&
                e.partner == f.partner && e.partnerCount == f.partnerCount &&
                e.crossAxis == f.crossAxis)
        << "slot " << i;
  }
  EXPECT_EQ(s.eventsAtSort, t.eventsAtSort);
  EXPECT_TRUE(SameBits(s.elapsed, t.elapsed));
  EXPECT_TRUE(SameBits(s.now, t.now));
  const EventCounts &m = s.counts, &n = t.counts;
  EXPECT_EQ(m.pairCollisions, n.pairCollisions);
  EXPECT_EQ(m.wallCollisions, n.wallCollisions);
  EXPECT_EQ(m.cellCrossings, n.cellCrossings);
  EXPECT_EQ(m.staleEvents, n.staleEvents);
  EXPECT_TRUE(SameBits(m.virial, n.virial));
  for (int w = 0; w < 6; ++w) EXPECT_TRUE(SameBits(m.wallMomentum[w], n.wallMomentum[w]));
}

// Whether the file holds the object at name.
bool Holds(const fs::path& path, const char* name) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const bool held = H5Lexists(file, "parameters/events", H5P_DEFAULT) > 0 &&
                    H5Lexists(file, name, H5P_DEFAULT) > 0;
  H5Fclose(file);
  return held;
}

// The reader's refusal text. A file that is read without complaint yields a marker string, so a
// case expecting a refusal fails showing that marker. Other exceptions are not caught.
std::string Refusal(const std::string& path) {
  try {
    ReadCheckpoint(path);
  } catch (const CheckpointError& e) {
    return e.what();
  }
  return "(read without complaint)";
}

TEST(Checkpoint, RoundTripsBitForBit) {
  struct Case {
    std::string name;
    Checkpoint c;
  };
  // Default parameters with zeroed positions and velocities of the default N, and no records.
  Checkpoint bare;  // the defaults, no records
  bare.X.resize(bare.params.N);
  bare.V.resize(bare.params.N);
  bare.options = OptionsOf(bare.params);
  const Case cases[] = {
      {"walls", Sample(1000, Boundary::Walls)},
      {"periodic", Sample(7, Boundary::Periodic)},
      {"one particle", Sample(1, Boundary::Walls)},
      {"bare", bare},
      {"event state", WithEvents(Sample(40, Boundary::Periodic), true)},
      {"event state of its own particles", WithEvents(Sample(40, Boundary::Walls), false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "run.h5";
    // A fresh write must read back bit for bit and must leave no temporary file in the directory.
    WriteCheckpoint(path, c.c);
    ExpectSame(c.c, ReadCheckpoint(path));
    EXPECT_EQ(Temporaries(dir.path), 0);
    // Only the slots' own particles, where they are not the frame's, are kept twice.
    const bool own = c.name.ends_with("own particles");
    for (const char* name : {"parameters/events/position", "parameters/events/velocity",
                             "parameters/events/own_time"}) {
      EXPECT_EQ(Holds(path, name), own) << name;
    }
    // Replacing it gives the new state.
    Checkpoint next = c.c;
    next.step += 1;
    next.time = static_cast<double>(next.step) * next.params.dt;
    next.X[0].x = 0.5;
    next.reals["added"] = {2};
    WriteCheckpoint(path, next);
    ExpectSame(next, ReadCheckpoint(path));
  }
}

// Seals the file again after an edit, as one who means to pass the seal would.
void Reseal(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SealCheckpoint(fd);
  close(fd);
}

// Runs fn on the file opened for writing with the HDF5 API, then seals it again.
void Edit(const fs::path& path, const std::function<void(hid_t)>& fn) {
  // The HDF5 close must succeed before resealing, so that every edit is in the file when the seal
  // is computed.
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  fn(file);
  ASSERT_GE(H5Fclose(file), 0);
  Reseal(path);
}

template <class T>
void SetAttribute(hid_t file, const char* object, const char* name, hid_t type, T value) {
  const hid_t owner = H5Oopen(file, object, H5P_DEFAULT);
  const hid_t attr = H5Aopen(owner, name, H5P_DEFAULT);
  ASSERT_GE(attr, 0);
  EXPECT_GE(H5Awrite(attr, type, &value), 0);
  H5Aclose(attr);
  H5Oclose(owner);
}

void SetInt64(hid_t file, const char* object, const char* name, std::int64_t value) {
  SetAttribute(file, object, name, H5T_NATIVE_INT64, value);
}

void SetDouble(hid_t file, const char* object, const char* name, double value) {
  SetAttribute(file, object, name, H5T_NATIVE_DOUBLE, value);
}

// A new dataset at name (after removing what was there) of type and shape, written from data
// when given; dcpl: its creation properties.
void Replace(hid_t file, const char* name, hid_t type, std::vector<hsize_t> dims,
             const void* data = nullptr, hid_t dcpl = H5P_DEFAULT) {
  if (H5Lexists(file, name, H5P_DEFAULT) > 0) {
    ASSERT_GE(H5Ldelete(file, name, H5P_DEFAULT), 0);
  }
  const hid_t space = dims.empty()
                          ? H5Screate(H5S_SCALAR)
                          : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t set = H5Dcreate2(file, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  ASSERT_GE(set, 0);
  if (data) {
    EXPECT_GE(H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), 0);
  }
  H5Dclose(set);
  H5Sclose(space);
}

// The instant of the positions and velocities, which share it.
void SetInstant(hid_t file, std::int64_t step, double time) {
  Replace(file, "particles/all/position/step", H5T_NATIVE_INT64, {1}, &step);
  Replace(file, "particles/all/position/time", H5T_NATIVE_DOUBLE, {1}, &time);
  for (const char* name : {"step", "time"}) {
    const std::string velocity = std::string("particles/all/velocity/") + name;
    ASSERT_GE(H5Ldelete(file, velocity.c_str(), H5P_DEFAULT), 0);
    ASSERT_GE(H5Lcreate_hard(file, (std::string("particles/all/position/") + name).c_str(), file,
                             velocity.c_str(), H5P_DEFAULT, H5P_DEFAULT),
              0);
  }
}

// The options text changed by change.
void SetOptions(hid_t file, const std::function<void(nlohmann::json&)>& change) {
  const hid_t set = H5Dopen2(file, "parameters/options", H5P_DEFAULT);
  const hid_t type = H5Dget_type(set);
  char* text = nullptr;
  ASSERT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &text), 0);
  nlohmann::json doc = nlohmann::json::parse(text);
  H5free_memory(text);
  H5Dclose(set);
  change(doc);
  const std::string changed = doc.dump();
  const char* data = changed.c_str();
  Replace(file, "parameters/options", type, {}, &data);
  H5Tclose(type);
}

// Where a dataset's data lies in the file.
off_t DataOffset(const fs::path& path, const char* dataset) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t set = H5Dopen2(file, dataset, H5P_DEFAULT);
  const haddr_t offset = H5Dget_offset(set);
  H5Dclose(set);
  H5Fclose(file);
  EXPECT_NE(offset, HADDR_UNDEF);
  return static_cast<off_t>(offset);
}

// XORs one byte at a file offset directly. HDF5 and the seal are bypassed, so the damage is not
// resealed.
void FlipAt(const fs::path& path, off_t at, unsigned char mask = 0x10) {
  const int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char byte = 0;
  ASSERT_EQ(pread(fd, &byte, 1, at), 1);
  byte ^= mask;
  ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
  close(fd);
}

// Flips one byte of a dataset's data where it lies in the file.
void FlipByte(const fs::path& path, const char* dataset, off_t at) {
  FlipAt(path, DataOffset(path, dataset) + at);
}

// The header's format version set to version, and the file sealed as that version would be.
void SealAsVersion(const fs::path& path, std::uint32_t version) {
  std::string bytes = ReadFile(path);
  for (int k = 0; k < 4; ++k) bytes[24 + k] = static_cast<char>(version >> (8 * k));
  std::memset(bytes.data() + 40, 0, 16);
  XXH128_canonical_t digest;
  XXH128_canonicalFromHash(&digest, XXH3_128bits(bytes.data(), bytes.size()));
  std::memcpy(bytes.data() + 40, digest.digest, 16);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Makes path with h5py: a script opens the file for writing, runs body, and closes it, under the
// interpreter GASBOX_PYTHON. A non-zero exit fails the test.
void Python(const fs::path& path, const std::string& body) {
  TempDir dir;
  std::ofstream(dir / "make.py") << "import h5py, sys\nf = h5py.File(sys.argv[1], 'w')\n"
                                 << body << "\nf.close()\n";
  const std::string command =
      std::string(GASBOX_PYTHON) + " '" + (dir / "make.py").string() + "' '" + path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(Checkpoint, RefusesEveryFileThatIsNotAWholeOneOfOurs) {
  // Every case damages a fresh copy of this 50-particle walls checkpoint. A file without an event
  // state is written with header version 3.
  const Checkpoint good = Sample(50, Boundary::Walls);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // from a good checkpoint at the path
    std::string reason;
  };
  // The prefix shared by refusals of files the reader does not take for a checkpoint, as opposed
  // to one that is damaged or truncated.
  const std::string notOurs = " is not a gasbox checkpoint: ";
  const Case cases[] = {
      {"missing file", [](const fs::path& p) { fs::remove(p); }, ": No such file or directory"},
      {"directory",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       " is not a regular file"},
      {"FIFO",
       [](const fs::path& p) {
         fs::remove(p);
         // Opening a FIFO for reading with no writer would wait, so this case also shows that the
         // reader refuses the file without waiting on it.
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       },
       " is not a regular file"},
      {"empty file", [](const fs::path& p) { std::ofstream(p, std::ios::trunc); },
       " is truncated: it is empty"},
      {"text file", [](const fs::path& p) { std::ofstream(p) << "step,time\n1,0.1\n"; },
       notOurs + "it begins with neither a checkpoint's header nor HDF5's signature"},
      {"cut inside the header magic", [](const fs::path& p) { fs::resize_file(p, 10); },
       " is truncated: it is 10 bytes long"},
      {"cut inside the header", [](const fs::path& p) { fs::resize_file(p, 300); },
       " is truncated: it is 300 bytes long"},
      {"truncated file", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1000); },
       " is truncated: it is "},
      {"bytes appended", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "abc"; },
       " is damaged: it has 3 bytes after its end"},
      {"flipped byte in the magic", [](const fs::path& p) { FlipAt(p, 2); },
       " is damaged: its header is not a checkpoint's"},
      {"flipped byte in the header's padding", [](const fs::path& p) { FlipAt(p, 400); },
       " is damaged: its bytes do not match their seal"},
      {"flipped byte in HDF5's superblock", [](const fs::path& p) { FlipAt(p, 512 + 20); },
       " is damaged: its bytes do not match their seal"},
      {"flipped byte in the positions",
       [](const fs::path& p) { FlipByte(p, "particles/all/position/value", 8 * 3 * 20 + 5); },
       " is damaged: its bytes do not match their seal"},
      {"flipped byte in a record",
       [](const fs::path& p) { FlipByte(p, "parameters/reals/wall_momentum", 8 * 5 + 7); },
       " is damaged: its bytes do not match their seal"},
      {"a later format version", [](const fs::path& p) { SealAsVersion(p, 5); },
       " has checkpoint format version 5; this gasbox reads versions 1 to 4"},
      {"format versions that disagree",
       [](const fs::path& p) {
         // The file was written without events, so its header says 3. Only the parameters'
         // attribute changes, and Edit reseals the file, so the disagreement alone is reported.
         Edit(p, [](hid_t f) { SetInt64(f, "parameters", "gasbox_checkpoint_version", 4); });
       },
       " is damaged: its header says format version 3 and its parameters 4"},
      {"no format version",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           H5Adelete_by_name(f, "parameters", "gasbox_checkpoint_version", H5P_DEFAULT);
         });
       },
       notOurs + "it has no parameters attribute gasbox_checkpoint_version"},
      {"an external link",
       [](const fs::path& p) {
         // The external link points at a FIFO in the same directory. The case expects a refusal
         // that names the link as external.
         const fs::path fifo = p.parent_path() / "fifo";
         ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         Edit(p, [&](hid_t f) {
           ASSERT_GE(H5Lcreate_external(fifo.c_str(), "/x", f, "parameters/reals/elsewhere",
                                        H5P_DEFAULT, H5P_DEFAULT),
                     0);
         });
       },
       notOurs + "parameters/reals/elsewhere is an external link"},
      {"a soft link",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           // A soft link to the ids, set among the integer records.
           ASSERT_GE(H5Lcreate_soft("/particles/all/id", f, "parameters/integers/ids", H5P_DEFAULT,
                                    H5P_DEFAULT),
                     0);
         });
       },
       notOurs + "parameters/integers/ids is a soft link"},
      {"a soft link in place of the velocities",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           H5Ldelete(f, "particles/all/velocity/value", H5P_DEFAULT);
           // The velocities' name becomes a soft link to the positions, which have the same shape
           // and type.
           ASSERT_GE(H5Lcreate_soft("/particles/all/position/value", f,
                                    "particles/all/velocity/value", H5P_DEFAULT, H5P_DEFAULT),
                     0);
         });
       },
       notOurs + "particles/all/velocity/value is a soft link"},
      {"an extra dataset",
       [](const fs::path& p) {
         // A dataset at a name the writer never uses.
         Edit(p, [](hid_t f) { Replace(f, "particles/all/extra", H5T_IEEE_F64LE, {2}); });
       },
       notOurs + "it holds particles/all/extra, which gasbox does not write"},
      {"an extra attribute",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           const hid_t space = H5Screate(H5S_SCALAR);
           const hid_t a = H5Acreate_by_name(f, "particles/all/id", "unit", H5T_STD_I32LE, space,
                                             H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
           ASSERT_GE(a, 0);
           H5Aclose(a);
           H5Sclose(space);
         });
       },
       notOurs + "particles/all/id has the attribute 'unit', which gasbox does not write"},
      {"a group among the records",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           // A group where only datasets are expected.
           H5Gclose(H5Gcreate2(f, "parameters/reals/more", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
         });
       },
       notOurs + "parameters/reals/more is not a dataset"},
      {"a record stored in another file",
       [](const fs::path& p) {
         const fs::path fifo = p.parent_path() / "fifo";
         ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         Edit(p, [&](hid_t f) {
           const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
           // The record's 48 bytes (6 doubles) are declared stored in the FIFO instead of in the
           // file.
           ASSERT_GE(H5Pset_external(dcpl, fifo.c_str(), 0, 48), 0);
           Replace(f, "parameters/reals/outside", H5T_IEEE_F64LE, {6}, nullptr, dcpl);
           H5Pclose(dcpl);
         });
       },
       notOurs + "parameters/reals/outside is stored in a way gasbox does not write"},
      {"particle counts that disagree",
       [](const fs::path& p) {
         // The particles attribute says 51, while the options JSON still says 50.
         Edit(p, [](hid_t f) { SetInt64(f, "parameters", "particles", 51); });
       },
       " is damaged: the options say particles '50' where the file says 51"},
      {"a box that disagrees",
       [](const fs::path& p) {
         // Changes y in the options from 4.5 to 4.25. The message shows the options' box as JSON
         // and the file's box as numbers.
         Edit(p, [](hid_t f) { SetOptions(f, [](nlohmann::json& o) { o["box"][1] = 4.25; }); });
       },
       " is damaged: the options say box '[3.0,4.25,0.3333333333333333]' where the file says "
       "3 4.5 0.3333333333333333"},
      {"a boundary that disagrees",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           SetOptions(f, [](nlohmann::json& o) { o["boundary"] = "periodic"; });
         });
       },
       " is damaged: the options say boundary '\"periodic\"' where the file says walls"},
      {"options without the radius",
       [](const fs::path& p) {
         // With radius erased from the options, the message says 'nothing' for the options' side.
         Edit(p, [](hid_t f) { SetOptions(f, [](nlohmann::json& o) { o.erase("radius"); }); });
       },
       " is damaged: the options say radius 'nothing' where the file says 0.01"},
      {"options that are no object",
       [](const fs::path& p) {
         // The options become a JSON array.
         Edit(p, [](hid_t f) { SetOptions(f, [](nlohmann::json& o) { o = {1, 2}; }); });
       },
       " is damaged: the options are not a JSON object"},
      {"a mass of zero",
       [](const fs::path& p) { Edit(p, [](hid_t f) { SetDouble(f, "parameters", "mass", 0); }); },
       " is damaged: the mass is 0"},
      {"a time step not a number",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) { SetDouble(f, "parameters", "dt", std::nan("")); });
       },
       " is damaged: the time step is nan"},
      {"a negative radius",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) { SetDouble(f, "parameters", "radius", -0.5); });
       },
       " is damaged: the radius is -0.5"},
      {"a negative box edge",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           // Edges as a 3 × 3 matrix for one frame, diagonal 3, −4.5, 1. The message reports the
           // diagonal.
           const double edges[9] = {3, 0, 0, 0, -4.5, 0, 0, 0, 1};
           Replace(f, "particles/all/box/edges/value", H5T_NATIVE_DOUBLE, {1, 3, 3}, edges);
         });
       },
       " is damaged: the box is 3 -4.5 1"},
      {"a sheared box",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           // A nonzero off-diagonal entry, 0.5, shears the box.
           const double edges[9] = {3, 0, 0, 0.5, 4.5, 0, 0, 0, 1};
           Replace(f, "particles/all/box/edges/value", H5T_NATIVE_DOUBLE, {1, 3, 3}, edges);
         });
       },
       notOurs + "particles/all/box/edges is not a rectangular box"},
      {"a particle's mass that is not the run's",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           // Every particle has the run's mass of 2.5 except particle 7, which has 2.25.
           std::vector<double> mass(50, 2.5);
           mass[7] = 2.25;
           Replace(f, "particles/all/mass", H5T_NATIVE_DOUBLE, {50}, mass.data());
         });
       },
       " is damaged: particles/all/mass is not every particle's mass in parameters/"},
      {"negative steps asked",
       [](const fs::path& p) { Edit(p, [](hid_t f) { SetInt64(f, "parameters", "steps", -1); }); },
       " is damaged: the steps asked are -1"},
      {"a step past the steps asked",
       [](const fs::path& p) { Edit(p, [](hid_t f) { SetInstant(f, 1001, 1001 * 0.1); }); },
       " is damaged: step 1001 is not within the 1000 steps asked"},
      {"a time that is not step times dt",
       [](const fs::path& p) {
         // One ulp above 123 × 0.1, shown in the message as 12.300000000000002.
         Edit(p, [](hid_t f) { SetInstant(f, 123, std::nextafter(123 * 0.1, 20.0)); });
       },
       " is damaged: the time 12.300000000000002 is not step 123 times dt 0.1"},
      {"velocities of another instant",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           // Replace removes the shared link and gives the velocities their own step, 122, while
           // the positions stay at 123.
           const std::int64_t step = 122;
           Replace(f, "particles/all/velocity/step", H5T_NATIVE_INT64, {1}, &step);
         });
       },
       " is damaged: the velocities are of another instant than the positions"},
      {"a tracer that is no particle",
       [](const fs::path& p) { Edit(p, [](hid_t f) { SetInt64(f, "parameters", "tracer", 50); }); },
       " is damaged: the tracer 50 is not one of the 50 particles"},
      {"missing velocities",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) { H5Ldelete(f, "particles/all/velocity/value", H5P_DEFAULT); });
       },
       notOurs + "it has no particles/all/velocity/value"},
      {"velocities in single precision",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           // Single-precision floats with the right shape; no data is written.
           Replace(f, "particles/all/velocity/value", H5T_IEEE_F32LE, {1, 50, 3});
         });
       },
       notOurs + "particles/all/velocity/value is not of 64-bit floats"},
      {"velocities of another shape",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           // 64-bit floats with 2 components instead of 3.
           Replace(f, "particles/all/velocity/value", H5T_IEEE_F64LE, {1, 50, 2});
         });
       },
       notOurs + "particles/all/velocity/value has the shape [1, 50, 2], not [1, 50, 3]"},
      {"fewer positions",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           // The right type, one particle short.
           Replace(f, "particles/all/position/value", H5T_IEEE_F64LE, {1, 49, 3});
         });
       },
       " is damaged: particles/all/position/value holds 49 particles where parameters/particles "
       "says 50"},
      {"a record longer than the file",
       [](const fs::path& p) {
         Edit(p, [](hid_t f) {
           // 2^40 doubles, 8 TiB, declared with no data written, so the dataset claims far more
           // than the file holds.
           Replace(f, "parameters/reals/wall_momentum", H5T_IEEE_F64LE, {hsize_t{1} << 40});
         });
       },
       " is damaged: parameters/reals/wall_momentum claims more data than the file holds"},
      {"an H5MD file of h5py's",
       [](const fs::path& p) {
         // An H5MD-style file without the checkpoint's header or parameters group.
         Python(p,
                "f.create_group('h5md').attrs['version'] = [1, 1]\n"
                "f['particles/all/position/value'] = [[[0.0, 0.0, 0.0]]]");
       },
       notOurs + "it has no parameters"},
      {"an HDF5 file of h5py's", [](const fs::path& p) { Python(p, "f['x'] = [1, 2, 3]"); },
       notOurs + "it holds x, which gasbox does not write"},
  };
  // Each case starts from a fresh good file in its own directory. The message must begin with
  // "checkpoint '<path>'" and the case's reason (rfind at 0 tests the prefix), and must fit on one
  // line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "state.h5";
    WriteCheckpoint(path, good);
    c.make(path);
    const std::string message = Refusal(path);
    EXPECT_EQ(message.rfind("checkpoint '" + path.string() + "'" + c.reason, 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// Version 4 holds the event engine's state: it must be there, whole, and nowhere else.
TEST(Checkpoint, RefusesAnEventStateThatIsNotWhole) {
  // The good file holds a framed event state, so it is written as version 4.
  const Checkpoint good = WithEvents(Sample(50, Boundary::Periodic), true);
  struct Case {
    std::string name;
    bool events;  // from a checkpoint that holds the state, or from one that does not
    std::function<void(hid_t)> edit;
    std::string reason;
  };
  // Only the first id is 50, one past the last particle; the rest are 0.
  const std::uint32_t beyond[50] = {50};
  // Zeros, stored below as 64-bit ids.
  const std::int64_t wide[50] = {};
  const Case cases[] = {
      {"no state", true, [](hid_t f) { H5Ldelete(f, "parameters/events", H5P_DEFAULT); },
       " is damaged: it says format version 4 but holds no event state"},
      {"no slots", true, [](hid_t f) { H5Ldelete(f, "parameters/events/id", H5P_DEFAULT); },
       " is not a gasbox checkpoint: it has no parameters/events/id"},
      {"a slot short", true,
       [](hid_t f) { Replace(f, "parameters/events/cell", H5T_STD_U32LE, {49}); },
       " is damaged: parameters/events/cell holds 49 particles where parameters/particles says "
       "50"},
      {"64-bit slots", true,
       [&](hid_t f) { Replace(f, "parameters/events/id", H5T_STD_I64LE, {50}, wide); },
       " is not a gasbox checkpoint: parameters/events/id is not of 32-bit integers"},
      {"signed slots", true,
       [](hid_t f) { Replace(f, "parameters/events/partner", H5T_STD_I32LE, {50}); },
       " is not a gasbox checkpoint: parameters/events/partner is not of 32-bit integers"},
      {"a particle beyond N", true,
       [&](hid_t f) { Replace(f, "parameters/events/id", H5T_STD_U32LE, {50}, beyond); },
       " is damaged: parameters/events/id names particle 50 of 50"},
      {"a short sum", true,
       [](hid_t f) { Replace(f, "parameters/events/sums", H5T_IEEE_F64LE, {8}); },
       " is not a gasbox checkpoint: parameters/events/sums has the shape [8], not [9]"},
      {"a member of its own", true,
       [](hid_t f) { Replace(f, "parameters/events/extra", H5T_IEEE_F64LE, {1}); },
       " is not a gasbox checkpoint: it holds parameters/events/extra, which gasbox does not "
       "write"},
      {"a state in a file of version 3", false,
       [](hid_t f) {
         H5Gclose(H5Gcreate2(f, "parameters/events", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
       },
       " is not a gasbox checkpoint: it holds parameters/events, which gasbox does not write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "state.h5";
    Checkpoint written = good;
    // The last case writes no event state, giving a version-3 file into which a parameters/events
    // group is then put.
    if (!c.events) written.events.reset();
    WriteCheckpoint(path, written);
    // The untouched file must read back first, so the refusal that follows comes from the edit
    // alone.
    ExpectSame(written, ReadCheckpoint(path));
    Edit(path, c.edit);
    const std::string message = Refusal(path);
    EXPECT_EQ(message.rfind("checkpoint '" + path.string() + "'" + c.reason, 0), 0u) << message;
  }
  // A state that does not fit the checkpoint's particles is never written.
  for (const auto& edit : std::vector<std::function<void(EventState&)>>{
           [](EventState& st) { st.id.pop_back(); },
           [](EventState& st) { st.cellNext.push_back(0); },
           [](EventState& st) { st.image[3][1] += 1; }}) {
    TempDir dir;
    Checkpoint bad = good;
    edit(*bad.events);
    EXPECT_THROW(WriteCheckpoint(dir / "state.h5", bad), CheckpointError);
    EXPECT_FALSE(fs::exists(dir / "state.h5"));
  }
}

TEST(Checkpoint, AFileLockedByAnotherProcessIsRefusedAsLocked) {
  TempDir dir;
  const fs::path path = dir / "state.h5";
  WriteCheckpoint(path, Sample(5, Boundary::Walls));
  // A lock of another open file description is as another process's.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Refusal(path), "checkpoint '" + path.string() +
                               "' is locked by another process (is it being written?)");
  close(fd);
  // Once the lock is released, the same file reads back whole.
  ExpectSame(Sample(5, Boundary::Walls), ReadCheckpoint(path));
}

// Written by gasbox before checkpoints were sealed: --particles 24 --radius 0.1 --box 3
// --steps 5 --dt 0.1 --checkpoint.
const fs::path kVersion1 = fs::path(GASBOX_TEST_DATA) / "checkpoint_v1.h5";

TEST(Checkpoint, FilesOfFormatVersion1AreStillRead) {
  // A stored file of version 1, read against values known from the run that wrote it.
  const Checkpoint c = ReadCheckpoint(kVersion1);
  EXPECT_EQ(c.params.N, 24u);
  EXPECT_EQ(c.params.r, 0.1);
  EXPECT_EQ(c.params.Xmax, 3);
  EXPECT_EQ(c.params.steps, 5);
  EXPECT_EQ(c.params.tracer, 15u);
  EXPECT_EQ(c.step, 5);
  EXPECT_EQ(c.time, 0.5);
  EXPECT_EQ(c.X[0].x, 0.29385509811700794);
  EXPECT_EQ(c.V[23].z, -0.2542497024445325);
  EXPECT_EQ(c.reals.at("kinetic_energy"),
            (std::vector<double>{770.2589354376546, 770.2589354376546}));
  EXPECT_EQ(c.integers.at("collisions"), (std::vector<std::int64_t>{0, 0}));
  // Their own checksum still guards their content.
  TempDir dir;
  const fs::path copy = dir / "v1.h5";
  fs::copy_file(kVersion1, copy);
  // Version-1 files have no seal. Their own checksum catches a flipped velocity byte, and the
  // message says so.
  FlipByte(copy, "particles/all/velocity/value", 3);
  EXPECT_EQ(Refusal(copy), "checkpoint '" + copy.string() +
                               "' is damaged: its checksum does not match its content");
}

// A checkpoint with the records a run keeps, as MakeCheckpoint fills them.
Checkpoint RunLike(std::uint32_t N) {
  Checkpoint c = Sample(N, Boundary::Walls);
  // Adds a thermo file path to the options and replaces the records with ones named as a run keeps
  // them.
  nlohmann::json options = nlohmann::json::parse(c.options);
  options["thermo_file"] = "/tmp/t.csv";
  c.options = options.dump();
  c.reals = {{"momentum", {0.25}},
             {"wall_momentum", {1, 2, 3, 4, 5, 6}},
             {"kinetic_energy", {770.25, 771.5}},
             {"temperature_sum", {1234.5}},
             {"virial", {-0.125}},
             {"seconds", {0.01}},
             {"running_pressure", {0.5, 0.75, 1.0}}};
  c.integers = {{"collisions", {17, 4}},
                {"running_pressure_step", {1, 2, 3}},
                {"thermo", {4096, -1234567890123}}};
  return c;
}

// The bool form of ExpectSame, for the forked child, where a gtest expectation cannot report. It
// compares every field except the event state, and both reals maps must hold the same names.
bool Identical(const Checkpoint& a, const Checkpoint& b) {
  const GasParams &p = a.params, &q = b.params;
  const auto same = [](const auto& x, const auto& y) {
    return sizeof x == sizeof y && std::memcmp(&x, &y, sizeof x) == 0;
  };
  bool equal = p.N == q.N && same(p.Xmax, q.Xmax) && same(p.Ymax, q.Ymax) && same(p.Zmax, q.Zmax) &&
               same(p.m, q.m) && same(p.r, q.r) && same(p.dt, q.dt) && p.steps == q.steps &&
               p.tracer == q.tracer && p.boundary == q.boundary && a.options == b.options &&
               a.step == b.step && same(a.time, b.time) && SameBits(a.X, b.X) &&
               SameBits(a.V, b.V) && a.integers == b.integers && a.reals.size() == b.reals.size();
  for (const auto& [name, values] : a.reals) {
    equal = equal && b.reals.contains(name) && SameBits(values, b.reals.at(name));
  }
  return equal;
}

// Written by gasbox 1.0.0 before the records moved out of observables/ (format version 2):
// --particles 32 --dynamics event --boundary periodic --init lattice --radius 0.3 --box 3
// --steps 8 --dt 0.2 --seed 7 --rng philox --velocities maxwell --checkpoint.
const fs::path kVersion2 = fs::path(GASBOX_TEST_DATA) / "checkpoint_v2.h5";

TEST(Checkpoint, FilesOfFormatVersion2AreStillReadAndWrittenAnewWhole) {
  // A version-2 file: 32 particles, periodic, with image counts among its records.
  const Checkpoint c = ReadCheckpoint(kVersion2);
  EXPECT_EQ(c.params.N, 32u);
  EXPECT_EQ(c.params.boundary, Boundary::Periodic);
  EXPECT_EQ(c.params.Zmax, 3);
  EXPECT_EQ(c.step, 8);
  EXPECT_EQ(c.X[0].z, 2.7419795209241515);
  EXPECT_EQ(c.V[31].z, -0.6273779631187106);
  EXPECT_EQ(c.integers.at("collisions"), (std::vector<std::int64_t>{25, 0}));
  const std::vector<std::int64_t> image = c.integers.at("image");
  // Three image entries per particle: 3 × 32 = 96.
  ASSERT_EQ(image.size(), 96u);
  EXPECT_EQ(image[2], -1);
  // In today's format the same content, the images now an H5MD element.
  TempDir dir;
  // Writing it anew and reading it back must give the same content, bit for bit.
  WriteCheckpoint(dir / "v3.h5", c);
  EXPECT_TRUE(Identical(ReadCheckpoint(dir / "v3.h5"), c));
}

// What reading path in a child process came to: a crash or a hang there is named, not fatal.
std::string ReadInChild(const fs::path& path, const Checkpoint& original) {
  // The child reads path and exits 0 on the original, 2 on other content, 1 on CheckpointError and
  // 3 on any other exception. _exit ends it without running the parent's gtest teardown.
  const pid_t child = fork();
  if (child == 0) {
    // SIGALRM after 60 s ends a child that hangs; the parent reports it as "hung".
    alarm(60);  // a hang ends the child, never the test
    try {
      _exit(Identical(ReadCheckpoint(path), original) ? 0 : 2);
    } catch (const CheckpointError&) {
      _exit(1);
    } catch (...) {
      _exit(3);
    }
  }
  if (child < 0) return "fork failed";
  int status = 0;
  // waitpid is retried while a signal interrupts it.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    // Any other signal, such as a crash, is reported by its name.
    return WTERMSIG(status) == SIGALRM ? "hung"
                                       : "killed by " + std::string(strsignal(WTERMSIG(status)));
  }
  switch (WEXITSTATUS(status)) {
    case 0:
      return "accepted as the original";
    case 1:
      return "refused";
    case 2:
      return "accepted as another state";
    default:
      return "threw something else";
  }
}

TEST(Checkpoint, EveryDamagedFileIsRefusedWithoutACrashOrAHang) {
  TempDir dir;
  const fs::path path = dir / "state.h5";
  // The run-like checkpoint; the untouched copy must first be read as the original.
  const Checkpoint original = RunLike(40);
  WriteCheckpoint(path, original);
  const std::string bytes = ReadFile(path);
  ASSERT_EQ(ReadInChild(path, original), "accepted as the original");
  // 400 seeds cycle through four kinds of damage by seed % 4, and each seed fixes its own
  // positions and bytes.
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    std::mt19937_64 random(seed);
    const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::string damaged = bytes, what;
    switch (seed % 4) {
      case 0:
      case 1: {  // flips: one, or a few, anywhere, the header (the first 512 bytes) as often as not
        // seed % 4 = 0 flips one byte, and 1 flips 2 to 8 bytes. Seeds with seed % 8 below 2
        // (seeds 0, 1, 8, 9, …) flip only inside the 512-byte header.
        const std::size_t flips = seed % 4 == 0 ? 1 : 2 + below(7);
        for (std::size_t k = 0; k < flips; ++k) {
          const std::size_t at = seed % 8 < 2 ? below(512) : below(bytes.size());
          // XOR with 1..255 always changes the byte, but two flips at one offset can cancel each
          // other.
          damaged[at] = static_cast<char>(damaged[at] ^ (1 + below(255)));
          what.append(" flipped byte ").append(std::to_string(at));
        }
        break;
      }
      case 2: {  // cuts: to nothing, inside the header, anywhere
        // seed % 16 = 2 cuts the file to nothing, 6 cuts inside the header, and 10 and 14 cut
        // anywhere. below(size) is less than the size, so the file always gets shorter.
        const std::size_t length = seed % 16 == 2   ? 0
                                   : seed % 16 == 6 ? below(512)
                                                    : below(bytes.size());
        damaged.resize(length);
        what.append(" cut to ").append(std::to_string(length)).append(" bytes");
        break;
      }
      default: {  // bytes appended
        // 1 to 64 random bytes appended at the end.
        const std::size_t more = 1 + below(64);
        for (std::size_t k = 0; k < more; ++k) damaged += static_cast<char>(random());
        what.append(" ").append(std::to_string(more)).append(" bytes appended");
        break;
      }
    }
    // If the flips undid each other, the file is unchanged and that seed is skipped.
    if (damaged == bytes) continue;  // flips that undid each other
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
    // The damaged file must be refused; acceptance, a crash or a hang all fail the test, with the
    // seed and the damage in the message.
    EXPECT_EQ(ReadInChild(path, original), "refused") << "seed " << seed << ":" << what;
  }
}

TEST(Checkpoint, AFailedWriteLeavesTheOlderFile) {
  // older is the file that must survive. bigger needs 20000 × 3 × 8 × 2 = 960000 bytes for
  // positions and velocities alone, far over the 100000-byte limit below.
  const Checkpoint older = Sample(20, Boundary::Periodic);
  Checkpoint bigger = Sample(20000, Boundary::Walls);
  struct Case {
    std::string name;
    std::function<void(Checkpoint&)> change;
    std::string reason;
  };
  // The first two cases are refused before anything is written. The third is a valid checkpoint
  // that fails only at the file size limit.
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
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process.
    // The old limit and handler are restored after the write.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    if (limit) {
      struct rlimit small = saved;
      small.rlim_cur = 100000;
      setrlimit(RLIMIT_FSIZE, &small);
    }
    std::string message = "(written)";
    try {
      // The write must fail with one line that names the path and the reason.
      WriteCheckpoint(path, changed);
    } catch (const CheckpointError& e) {
      message = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(message.find('\n'), std::string::npos);
    EXPECT_NE(message.find("'" + path + "'"), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    // The older file's bytes are unchanged, and no temporary file remains.
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(Temporaries(dir.path), 0);
  }
}

TEST(Checkpoint, TargetsThatCannotHoldOneAreRefused) {
  TempDir dir;
  // A FIFO at the target path.
  ASSERT_EQ(mkfifo((dir / "pipe.h5").c_str(), 0600), 0);
  const Checkpoint c = Sample(3, Boundary::Walls);
  struct Case {
    std::string path;
    std::string message;
  };
  // A FIFO cannot be sought, and a path in a missing directory cannot be created. Each has its own
  // exact message.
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
  // The refused write neither replaced nor removed the FIFO.
  EXPECT_TRUE(fs::is_fifo(dir / "pipe.h5"));
  EXPECT_EQ(Temporaries(dir.path), 0);
}

}  // namespace
}  // namespace gasbox
