// --init FILE: a start read from a frame of an extended XYZ or H5MD file, ours or another
// writer's, and the files it refuses.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "lab/io/FrameReader.h"
#include "lab/io/TextOutputs.h"
#include "lab/options/OptionCheck.h"

namespace gasbox {
namespace {

namespace fs = std::filesystem;
using test::Outcome;
using test::ReadFile;
using test::SameBits;
using test::Sh;
using test::TempDir;

// The lab executable's path is fixed at build time, and each program test below runs it through
// the shell inside its own temporary directory.
const std::string kLab = GASBOX_LAB_EXE;

void Write(const fs::path& path, const std::string& text) {
  // The temporary stream writes the text and closes at the end of the statement, so the file is
  // complete before any reader opens it. Binary mode keeps every byte as given, and opening an
  // existing path truncates it, so one path can be reused across cases.
  std::ofstream(path, std::ios::binary) << text;
}

// Lays out the centres as x, y, z for each particle in turn, so a whole configuration compares
// exactly against a flat list of expected numbers.
std::vector<double> Flat(const std::vector<coord3D>& v) {
  std::vector<double> out;
  for (const coord3D& x : v) out.insert(out.end(), {x.x, x.y, x.z});
  return out;
}

// --- Extended XYZ ---

struct XyzCase {
  // Shown by SCOPED_TRACE, so a failing check names the case it came from.
  std::string name;
  std::string text;
  // Expected box sides; std::nullopt where the text gives no Lattice and the reader must report
  // that no box was found.
  std::optional<std::array<double, 3>> box;
  // Expected boundary; std::nullopt where the text has no pbc key, as in the case from another
  // program.
  std::optional<Boundaries> boundary;
  // Expected positions and velocities, flattened as Flat lays them out. V is empty where the file
  // has no velocity column.
  std::vector<double> X, V;
  // True where V holds momenta that no masses column has divided. The "momenta without masses"
  // case expects its raw momenta 3 4 5 back with this flag set.
  bool momenta;
};

// In the first case, masses 2 and 4 divide the momenta: (4,-2,6)/2 gives (2,-1,3) and (1,2,-8)/4
// gives (0.25,0.5,-2). Because that division is already done, momenta is false. The fourth case
// writes "+1.5", which must read as 1.5. The fifth case takes a "velo" column as velocities.
TEST(InitFile, ReadsExtendedXyzOfOursAseAndOthers) {
  const std::vector<XyzCase> cases = {
      {"ASE, momenta and masses",
       "2\nLattice=\"4.0 0.0 0.0 0.0 5.0 0.0 0.0 0.0 6.0\" "
       "Properties=species:S:1:pos:R:3:masses:R:1:momenta:R:3 pbc=\"T T T\"\n"
       "Ar 1.0 2.0 3.0 2.0 4.0 -2.0 6.0\n"
       "Ar 1.5 2.5 3.5 4.0 1.0 2.0 -8.0\n",
       std::array<double, 3>{4, 5, 6},
       Boundary::Periodic,
       {1, 2, 3, 1.5, 2.5, 3.5},
       {2, -1, 3, 0.25, 0.5, -2},
       false},
      {"ASE, momenta without masses",
       "1\nProperties=species:S:1:pos:R:3:momenta:R:3 Lattice=\"2 0 0 0 2 0 0 0 2\" pbc=\"F F F\"\n"
       "H 1 1 1 3 4 5\n",
       std::array<double, 3>{2, 2, 2},
       Boundary::Walls,
       {1, 1, 1},
       {3, 4, 5},
       true},
      {"a slit: periodic along x and y, walls across z",
       "1\nLattice=\"4 0 0 0 5 0 0 0 6\" Properties=species:S:1:pos:R:3 pbc=\"T T F\"\n"
       "H 1 2 3\n",
       std::array<double, 3>{4, 5, 6},
       Boundaries(Boundary::Periodic, Boundary::Periodic, Boundary::Walls),
       {1, 2, 3},
       {},
       false},
      {"another program: a Lattice and positions alone, no pbc",
       "2\nLattice=\"3 0 0 0 3 0 0 0 3\" origin=\"0 0 0\" comment=\"made elsewhere\"\n"
       "C 0.5 0.5 0.5\nC +1.5 1.5 1.5\n",
       std::array<double, 3>{3, 3, 3},
       std::nullopt,
       {0.5, 0.5, 0.5, 1.5, 1.5, 1.5},
       {},
       false},
      {"plain XYZ: free text, no box, velo column",
       "1\nProperties=species:S:1:pos:R:3:velo:R:3\nO 1 2 3 -1 -2 -3\n",
       std::nullopt,
       std::nullopt,
       {1, 2, 3},
       {-1, -2, -3},
       false},
  };
  TempDir dir;
  for (const XyzCase& c : cases) {
    SCOPED_TRACE(c.name);
    Write(dir / "c.xyz", c.text);
    // Frame -1 asks for the last frame. The third argument is given generously here; the
    // "many.xyz" check further down shows it can make the reader refuse a file.
    const Configuration read = ReadConfiguration(dir / "c.xyz", -1, 1000);
    // Each of these texts holds a single frame.
    EXPECT_EQ(read.frames, 1);
    EXPECT_EQ(read.box, c.box);
    EXPECT_EQ(read.boundary, c.boundary);
    EXPECT_EQ(Flat(read.X), c.X);
    EXPECT_EQ(Flat(read.V), c.V);
    EXPECT_EQ(read.momenta, c.momenta);
  }
}

// Runs each boundary form through one write-and-read cycle: all periodic, all walls, and two mixed
// ones.
TEST(InitFile, ReadsOurXyzDumpToTheBit) {
  constexpr Boundary W = Boundary::Walls, P = Boundary::Periodic;
  for (const Boundaries& boundary :
       {Boundaries(P), Boundaries(W), Boundaries(P, P, W), Boundaries(W, P, W)}) {
    SCOPED_TRACE(WordOf(boundary));
    GasParams p;
    p.N = 3;
    p.Xmax = 7;
    p.Ymax = 8.5;
    p.Zmax = 9;
    p.r = 0.1;
    p.boundary = boundary;
    // These values are awkward to write as text. 1/3 and 2/7 have no short decimal form,
    // 6.999999999999999 sits just below Xmax = 7, and 1e300 and -1e-300 test the range. The text
    // must carry enough digits for them to read back bit for bit.
    const std::vector<coord3D> X{{0.1, 1.0 / 3, 2}, {6.999999999999999, 1e-17, 4}, {3, 4, 5}};
    const std::vector<coord3D> V{{-0.3, 0.1, 2.0 / 7}, {1e300, -1e-300, 0}, {5, 6, 7}};
    std::ostringstream text;
    // The first frame passes X as its velocities too, so the reader can only pass the later checks
    // if it takes the second frame.
    WriteXyzFrame(text, p, 0, X, X);
    WriteXyzFrame(text, p, 5, X, V);
    TempDir dir;
    Write(dir / "ours.xyz", text.str());
    const Configuration c = ReadConfiguration(dir / "ours.xyz", -1, 1000);
    EXPECT_EQ(c.frames, 2);
    // The second frame was written with 5 as its frame argument, but the reader reports it as
    // frame 1. This shows frames are counted by their position in the file.
    EXPECT_EQ(c.frame, 1);
    EXPECT_EQ(c.box, (std::array<double, 3>{7, 8.5, 9}));
    EXPECT_EQ(c.boundary, boundary);
    // SameBits compares bit patterns, so a value that rounds differently fails here even when
    // EXPECT_EQ would pass.
    EXPECT_TRUE(SameBits(c.X, X));
    EXPECT_TRUE(SameBits(c.V, V));
    // Our dump writes velocities, not momenta, so the flag stays off.
    EXPECT_FALSE(c.momenta);
  }
}

// Frame f puts its one particle at x = f + 1, so the x that is read shows which frame was taken.
TEST(InitFile, PicksTheFrameAskedFor) {
  std::string text;
  for (int f = 0; f < 4; ++f) {
    text += "1\nLattice=\"9 0 0 0 9 0 0 0 9\"\nH " + std::to_string(f + 1) + " 1 1\n";
  }
  TempDir dir;
  // The two trailing newlines must not count as a fifth frame. The check for frames == 4 below
  // would fail if they did.
  Write(dir / "m.xyz", text + "\n\n");  // blank lines may end the file
  const struct {
    std::int64_t asked, frame;
  } cases[] = {{0, 0}, {1, 1}, {3, 3}, {-1, 3}, {-4, 0}, {-2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const Configuration read = ReadConfiguration(dir / "m.xyz", c.asked, 10);
    EXPECT_EQ(read.frames, 4);
    EXPECT_EQ(read.frame, c.frame);
    EXPECT_EQ(read.X[0].x, c.frame + 1);
  }
  // Valid indices run from -4 to 3. 4 and 100 are past the end, and -5 is before the start. Each
  // must throw FrameOutOfRange carrying the count of 4.
  for (std::int64_t asked : {4, 100, -5}) {
    try {
      ReadConfiguration(dir / "m.xyz", asked, 10);
      // Reached only if no exception was thrown. The index is streamed so the report names which
      // one was wrongly accepted.
      ADD_FAILURE() << asked;
    } catch (const FrameOutOfRange& e) {
      EXPECT_EQ(e.frames, 4);
    }
  }
}

// Each case is checked only for a fragment of its message, so the rest of the wording can change
// without breaking the test.
TEST(InitFile, RefusesXyzThatIsNoConfiguration) {
  const std::string lattice = "Lattice=\"9 0 0 0 9 0 0 0 9\"";
  const struct {
    std::string text, why;
  } cases[] = {
      {"", "is empty"},
      {"{\"particles\": 3}\n", "is not a configuration"},
      {"hello\nworld\n", "is not a configuration"},
      {"2\n" + lattice + "\nH 1 1 1\n", "cut short"},
      {"1\n" + lattice + "\nH 1 1\n", "has 3 columns where Properties gives 4"},
      {"1\n" + lattice + "\nH 1 x 1\n", "column 3 is not a number: 'x'"},
      {"1\nLattice=\"9 0 0 1 9 0 0 0 9\"\nH 1 1 1\n", "not a box along x, y and z"},
      {"1\nLattice=\"9 0 0 0 -9 0 0 0 9\"\nH 1 1 1\n", "not a box along x, y and z"},
      {"1\nLattice=\"9 0 0 0 9 0 0 0\"\nH 1 1 1\n", "not nine numbers"},
      {"1\n" + lattice + " pbc=\"T F\"\nH 1 1 1\n", "pbc is not three of T and F"},
      {"1\n" + lattice + " pbc=\"T F X\"\nH 1 1 1\n", "neither T nor F"},
      {"1\n" + lattice + " Properties=species:S:1:pos:I:3\nH 1 1 1\n", "not R:3"},
      {"1\n" + lattice + " Properties=species:S:1\nH\n", "no pos:R:3"},
      {"1\n" + lattice +
           " Properties=species:S:1:pos:R:3:masses:R:1:momenta:R:3\nH 1 1 1 0 1 1 1\n",
       "mass 0"},
      {"1\n" + lattice + "\nH 1 nan 1\n", "position is not finite"},
      {"1\n" + lattice + " Properties=pos:R:3:vel:R:3\n1 1 1 inf 0 0\n", "velocity is not finite"},
      {"0\n" + lattice + "\n", "no particles"},
      {"1\n" + lattice + "\nH 1 1 1\nzwei\n", "not the particle count of frame 1"},
      {"1\n" + std::string(3 << 20, 'x') + "\nH 1 1 1\n", "longer than 1 MiB"},
  };
  // Every case overwrites the same bad.xyz, because Write truncates the file.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Write(dir / "bad.xyz", c.text);
    try {
      ReadConfiguration(dir / "bad.xyz", -1, 1000);
      ADD_FAILURE() << "read";
    } catch (const ConfigurationError& e) {
      // The full message is printed on failure, so a changed wording shows what was produced
      // instead.
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  // The frame claims 5 particles. With a third argument of 4 it must be refused, even though the
  // five blank lines would also cut it short.
  Write(dir / "many.xyz", "5\n" + lattice + "\n" + std::string(5, '\n'));
  EXPECT_THROW(ReadConfiguration(dir / "many.xyz", -1, 4), ConfigurationError);
  // none.xyz is never created, and dir.path is a directory. Both must raise ConfigurationError
  // rather than some other exception.
  EXPECT_THROW(ReadConfiguration(dir / "none.xyz", -1, 4), ConfigurationError);
  EXPECT_THROW(ReadConfiguration(dir.path, -1, 4), ConfigurationError);
}

// --- H5MD by another writer ---

struct H5File {
  // The handle comes from H5Fcreate. These tests use it without checking it for failure.
  hid_t id;
  explicit H5File(const fs::path& path) {
    // H5F_ACC_TRUNC replaces any file already at the path. The refusal loop depends on this, since
    // it rebuilds bad.h5 for every case.
    id = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  }
  // Closing at the end of scope writes the file to disk. This is why each file is built inside its
  // own braces before ReadConfiguration opens it.
  ~H5File() { H5Fclose(id); }
};

// Creates a group at a slash-separated path, creating missing parents on the way. The caller owns
// the returned handle and must close it, as the external-link case does.
hid_t Group(hid_t parent, const std::string& path) {
  hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
  // Without this link property, creating "particles/all/position" would fail when "particles" does
  // not yet exist.
  H5Pset_create_intermediate_group(lcpl, 1);
  const hid_t g = H5Gcreate2(parent, path.c_str(), lcpl, H5P_DEFAULT, H5P_DEFAULT);
  H5Pclose(lcpl);
  return g;
}

// A dataset of doubles, stored as fileType, chunked a frame a chunk and deflated where asked.
void Data(hid_t parent, const std::string& path, const std::vector<hsize_t>& dims,
          const std::vector<double>& values, hid_t fileType = H5T_IEEE_F64LE,
          bool deflated = false) {
  const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  if (deflated) {
    std::vector<hsize_t> chunk = dims;
    // Chunks one frame deep keep each frame's data in its own compressed piece.
    chunk[0] = 1;
    H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
    // Shuffle is set before deflate, so it runs first on write, and deflate at level 6 compresses
    // the reordered bytes.
    H5Pset_shuffle(dcpl);
    H5Pset_deflate(dcpl, 6);
  }
  hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
  H5Pset_create_intermediate_group(lcpl, 1);
  const hid_t set = H5Dcreate2(parent, path.c_str(), fileType, space, lcpl, dcpl, H5P_DEFAULT);
  // The memory and file spaces are both H5S_ALL, so values must hold exactly the product of dims.
  EXPECT_GE(H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
  H5Dclose(set);
  H5Pclose(lcpl);
  H5Pclose(dcpl);
  H5Sclose(space);
}

// A dataset of doubles of which only the first frames are written: chunked as given, or
// contiguous where chunk is empty.
void PartlyWritten(hid_t parent, const std::string& path, const std::vector<hsize_t>& dims,
                   const std::vector<hsize_t>& chunk, hsize_t written) {
  const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  if (!chunk.empty()) H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
  hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
  H5Pset_create_intermediate_group(lcpl, 1);
  const hid_t set =
      H5Dcreate2(parent, path.c_str(), H5T_IEEE_F64LE, space, lcpl, dcpl, H5P_DEFAULT);
  if (written > 0) {
    // The selection covers frames 0 to written-1 in full, and starts at the first frame.
    std::vector<hsize_t> start(dims.size(), 0), count = dims;
    count[0] = written;
    H5Sselect_hyperslab(space, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr);
    // The element count assumes dims has three entries, like the [frames, N, 3] position arrays.
    // For example, {3, 20, 3} with two frames written gives n = 2 × 20 × 3 = 120.
    const hsize_t n = written * dims[1] * dims[2];
    // A one-dimensional memory space of n elements matches the n elements the hyperslab selects,
    // so H5Dwrite accepts the pair.
    const hid_t memory = H5Screate_simple(1, &n, nullptr);
    // 1.5 is an arbitrary marker value. These tests only look at which frames are missing, never
    // at this value.
    const std::vector<double> values(n, 1.5);
    EXPECT_GE(H5Dwrite(set, H5T_NATIVE_DOUBLE, memory, space, H5P_DEFAULT, values.data()), 0);
    H5Sclose(memory);
  }
  H5Dclose(set);
  H5Pclose(lcpl);
  H5Pclose(dcpl);
  H5Sclose(space);
}

// Texts, fixed-length (padded with spaces) or variable-length.
void Texts(hid_t parent, const std::string& object, const char* name,
           const std::vector<std::string>& values, bool fixed) {
  const hid_t o = H5Oopen(parent, object.c_str(), H5P_DEFAULT);
  const hid_t type = H5Tcopy(H5T_C_S1);
  const hsize_t n = values.size();
  // A single text becomes a scalar attribute, as with a unit. Several texts become a
  // one-dimensional array, as with a boundary's three entries.
  const hid_t space = values.size() == 1 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr);
  if (fixed) {
    // Each text takes exactly 10 bytes, filled out with spaces. A reader has to strip that padding
    // to match "periodic" or "nm".
    H5Tset_size(type, 10);
    H5Tset_strpad(type, H5T_STR_SPACEPAD);
    std::string buffer;
    // The buffer is the texts end to end, with entry i at byte 10 × i, as the fixed type lays them
    // out.
    for (const std::string& v : values) buffer += v + std::string(10 - v.size(), ' ');
    const hid_t a = H5Acreate2(o, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, type, buffer.data());
    H5Aclose(a);
  } else {
    H5Tset_size(type, H5T_VARIABLE);
    std::vector<const char*> texts;
    // These pointers refer into values, which outlives H5Awrite. HDF5 copies the strings during
    // the write.
    for (const std::string& v : values) texts.push_back(v.c_str());
    const hid_t a = H5Acreate2(o, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, type, texts.data());
    H5Aclose(a);
  }
  H5Sclose(space);
  H5Tclose(type);
  H5Oclose(o);
}

// Frame f, component k holds 1 + f + 0.125k. With n = 4 this gives frame 0 values 1 to 2.375 and
// frame 1 values 2 to 3.375, so each frame's values are distinct.
std::vector<double> Frames(int frames, int n) {
  std::vector<double> v;
  for (int f = 0; f < frames; ++f) {
    for (int k = 0; k < 3 * n; ++k) v.push_back(1 + f + 0.125 * k);
  }
  return v;
}

TEST(InitFile, ReadsH5mdOfOtherWriters) {
  TempDir dir;
  {
    // A time-independent box of edges [3], one group of another name, float positions deflated.
    H5File f(dir / "fixed.h5");
    // The single group is named "atoms", not "all". The reader must accept the only group under
    // /particles whatever its name.
    Data(f.id, "particles/atoms/position/value", {2, 4, 3}, Frames(2, 4), H5T_IEEE_F32LE, true);
    // Edges stored as three numbers with no value array describe one box for all frames.
    Data(f.id, "particles/atoms/box/edges", {3}, {10, 11, 12});
    Texts(f.id, "particles/atoms/box", "boundary", {"periodic", "periodic", "periodic"}, false);
  }
  const Configuration fixed = ReadConfiguration(dir / "fixed.h5", 0, 100);
  EXPECT_EQ(fixed.frames, 2);
  EXPECT_EQ(fixed.box, (std::array<double, 3>{10, 11, 12}));
  EXPECT_EQ(fixed.boundary, Boundary::Periodic);
  const std::vector<double> two = Frames(2, 4);
  // Frame 0 is the first 12 numbers: 4 particles times 3 coordinates.
  EXPECT_EQ(Flat(fixed.X), std::vector<double>(two.begin(), two.begin() + 12));
  // The file has no velocity group, so V stays empty.
  EXPECT_TRUE(fixed.V.empty());
  {
    // Time-dependent edges [frames, 3, 3], fixed-length texts, our units, and a group beside
    // "all" that is not read.
    H5File f(dir / "timed.h5");
    Data(f.id, "particles/all/position/value", {3, 2, 3}, Frames(3, 2), H5T_IEEE_F64LE, true);
    Data(f.id, "particles/all/velocity/value", {3, 2, 3}, Frames(3, 2));
    // A second group next to "all". Unlike the refused case with groups "a" and "b", this one must
    // be ignored without an error.
    Data(f.id, "particles/other/position/value", {1, 1, 3}, {0, 0, 0});
    // Each frame's edges form a diagonal 3×3 matrix. Frame 1 has 8, 9 and 10 on the diagonal,
    // which gives the box expected below.
    Data(f.id, "particles/all/box/edges/value", {3, 3, 3},
         {5, 0, 0, 0, 6, 0, 0, 0, 7, 8, 0, 0, 0, 9, 0, 0, 0, 10, 11, 0, 0, 0, 12, 0, 0, 0, 13});
    // "none" on the z axis must read as walls, and "periodic" on x and y as periodic.
    Texts(f.id, "particles/all/box", "boundary", {"periodic", "periodic", "none"}, true);
    // The units "nm" and "nm ps-1" are accepted here. The refusal test shows "angstrom" is not.
    Texts(f.id, "particles/all/position/value", "unit", {"nm"}, true);
    Texts(f.id, "particles/all/velocity/value", "unit", {"nm ps-1"}, false);
    Texts(f.id, "particles/all/box/edges/value", "unit", {"nm"}, false);
  }
  // -2 of 3 frames selects frame 1.
  const Configuration timed = ReadConfiguration(dir / "timed.h5", -2, 100);
  EXPECT_EQ(timed.frames, 3);
  EXPECT_EQ(timed.frame, 1);
  EXPECT_EQ(timed.box, (std::array<double, 3>{8, 9, 10}));
  EXPECT_EQ(timed.boundary, Boundaries(Boundary::Periodic, Boundary::Periodic, Boundary::Walls));
  const std::vector<double> all = Frames(3, 2);
  // Frame 1 of Frames(3, 2) is elements 6 to 11, the values 2 to 2.625. Velocities were written
  // from the same numbers, so they must match too.
  EXPECT_EQ(Flat(timed.X), std::vector<double>(all.begin() + 6, all.begin() + 12));
  EXPECT_EQ(Flat(timed.V), std::vector<double>(all.begin() + 6, all.begin() + 12));
  // Valid indices for three frames run from -3 to 2, so 3 is one past the end.
  EXPECT_THROW(ReadConfiguration(dir / "timed.h5", 3, 100), FrameOutOfRange);
}

TEST(InitFile, RefusesH5mdItCannotTake) {
  TempDir dir;
  {
    H5File other(dir / "other.h5");
    // The target that the external-link case points to.
    Data(other.id, "value", {1, 1, 3}, {1, 1, 1});
  }
  using Make = void (*)(hid_t);
  const struct {
    const char* name;
    Make make;
    std::string why;
  } cases[] = {
      {"no particles", [](hid_t f) { Data(f, "observables/x", {1}, {1}); },
       "without a /particles group"},
      {"several groups",
       [](hid_t f) {
         Data(f, "particles/a/position/value", {1, 1, 3}, {1, 1, 1});
         Data(f, "particles/b/position/value", {1, 1, 3}, {1, 1, 1});
       },
       "several groups ('a', 'b')"},
      {"external link",
       [](hid_t f) {
         // The parent group is closed at once; only its existence matters, so the link can be
         // placed inside it.
         H5Gclose(Group(f, "particles/all/position"));
         // The link resolves to a dataset in other.h5, which exists with a valid shape. The reader
         // must refuse it for pointing to another file, not for anything about the data.
         H5Lcreate_external("other.h5", "value", f, "particles/all/position/value", H5P_DEFAULT,
                            H5P_DEFAULT);
       },
       "link to another file"},
      {"another unit",
       [](hid_t f) {
         Data(f, "particles/all/position/value", {1, 1, 3}, {1, 1, 1});
         Texts(f, "particles/all/position/value", "unit", {"angstrom"}, false);
       },
       "'angstrom'"},
      {"triclinic edges",
       [](hid_t f) {
         Data(f, "particles/all/position/value", {1, 1, 3}, {1, 1, 1});
         // A 3×3 edge matrix with 1 off the diagonal describes a slanted box.
         Data(f, "particles/all/box/edges", {3, 3}, {5, 1, 0, 0, 5, 0, 0, 0, 5});
       },
       "not a box along x, y and z"},
      {"unknown boundary",
       [](hid_t f) {
         Data(f, "particles/all/position/value", {1, 1, 3}, {1, 1, 1});
         Data(f, "particles/all/box/edges", {3}, {5, 5, 5});
         Texts(f, "particles/all/box", "boundary", {"periodic", "none", "reflecting"}, false);
       },
       "neither \"periodic\" nor \"none\" on the z axis"},
      {"wrong shape",
       [](hid_t f) {
         // The last dimension is 2 instead of 3.
         Data(f, "particles/all/position/value", {1, 2, 2}, {1, 1, 1, 1});
       },
       "not [frames, N, 3]"},
      {"velocities of fewer frames",
       [](hid_t f) {
         Data(f, "particles/all/position/value", {2, 1, 3}, {1, 1, 1, 2, 2, 2});
         // One velocity frame for two position frames.
         Data(f, "particles/all/velocity/value", {1, 1, 3}, {1, 1, 1});
       },
       "1 frames where the positions have 2"},
      {"NaN",
       [](hid_t f) {
         Data(f, "particles/all/position/value", {1, 1, 3}, {1, NAN, 1});
       },
       "position is not finite"},
      // Unwritten data reads as the fill value: zeros a reader would take for centres.
      {"unwritten chunks",
       [](hid_t f) {
         // No frame is written, so none of the five chunks of 10 particles is ever stored.
         PartlyWritten(f, "particles/all/position/value", {1, 50, 3}, {1, 10, 3}, 0);
       },
       "frame 0 of particles/all/position/value was never written"},
      {"last frame unwritten",
       [](hid_t f) {
         // Frames 0 and 1 are written and frame 2 is not. The last frame is checked because frame
         // -1 asks for it.
         PartlyWritten(f, "particles/all/position/value", {3, 20, 3}, {1, 10, 3}, 2);
       },
       "frame 2 of particles/all/position/value was never written"},
      {"contiguous, never written",
       [](hid_t f) {
         // An empty chunk list gives contiguous storage, so unwritten data has to be detected
         // there as well.
         PartlyWritten(f, "particles/all/position/value", {1, 20, 3}, {}, 0);
       },
       "frame 0 of particles/all/position/value was never written"},
      {"velocities never written",
       [](hid_t f) {
         // The positions are complete and only the velocity dataset is empty. The message must
         // name the velocity path.
         PartlyWritten(f, "particles/all/position/value", {1, 20, 3}, {1, 10, 3}, 1);
         PartlyWritten(f, "particles/all/velocity/value", {1, 20, 3}, {1, 10, 3}, 0);
       },
       "frame 0 of particles/all/velocity/value was never written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The handle closes at the brace, so the file is complete on disk before it is read.
      H5File f(dir / "bad.h5");
      c.make(f.id);
    }
    try {
      ReadConfiguration(dir / "bad.h5", -1, 100);
      ADD_FAILURE() << "read";
    } catch (const ConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  // A text file with an .h5 name. Its content has to be recognised, not the extension.
  Write(dir / "text.h5", "2\nnot hdf5\n");
  EXPECT_THROW(ReadConfiguration(dir / "text.h5", -1, 100), ConfigurationError);
  // A small file cannot hold the frame of 4e7 particles it claims, however compressed.
  {
    H5File f(dir / "tiny.h5");
    // The claim is 4e7 × 3 doubles, 960,000,000 bytes in 400 unwritten chunks, yet the file itself
    // stays small.
    PartlyWritten(f.id, "particles/all/position/value", {1, 40000000, 3}, {1, 100000, 3}, 0);
  }
  try {
    // The third argument of 1e8 is above 4e7, so the error below cannot come from the particle
    // count alone.
    ReadConfiguration(dir / "tiny.h5", -1, 100000000);
    ADD_FAILURE() << "read";
  } catch (const ConfigurationError& e) {
    EXPECT_NE(std::string(e.what()).find("claims more data than the file holds"), std::string::npos)
        << e.what();
  }
}

// --- Options ---

TEST(InitFile, FileGivesParticlesBoxAndBoundaryUnlessGiven) {
  TempDir dir;
  // The first Lattice row reads 4 5 0, with 5 off the diagonal. The last entry of the refused list
  // below expects this file to be rejected.
  Write(dir / "c.xyz",
        "3\nLattice=\"4 5 0 0 0 0 0 0 6\" pbc=\"T T T\"\nH 1 1 1\nH 2 2 2\nH 3 3 3\n");
  Write(dir / "d.xyz",
        "3\nLattice=\"4 0 0 0 5 0 0 0 6\" pbc=\"T T T\"\nH 1 1 1\nH 2 2 2\nH 3 3 3\n");
  const std::string d = (dir / "d.xyz").string();
  auto parsed = test::Parse({"--init", d, "--dynamics", "event", "--packing-fraction", "0.01"});
  // On failure, the early-exit message explains why the options were rejected.
  ASSERT_TRUE(std::holds_alternative<RunOptions>(parsed)) << std::get<EarlyExit>(parsed).message;
  const RunOptions& o = std::get<RunOptions>(parsed);
  // With no --particles, --box or --boundary given, the count of 3, the sides 4 and 6, and the
  // periodic boundary all come from the file.
  EXPECT_EQ(o.params.N, 3u);
  EXPECT_EQ(o.params.Xmax, 4);
  EXPECT_EQ(o.params.Zmax, 6);
  EXPECT_EQ(o.params.boundary, Boundary::Periodic);
  // The radius is the run's: here from the file's particles and box.
  EXPECT_NEAR(PackingFraction(o.params, 3), 0.01, 1e-12);
  const auto given =
      std::get<RunOptions>(test::Parse({"--init", d, "--dynamics", "event", "--boundary", "walls",
                                        "--box", "7", "--particles", "3"}));
  // Given options win over the file. --boundary walls replaces pbc "T T T", and --box 7 replaces
  // the file's 5 along y.
  EXPECT_EQ(given.params.boundary, Boundary::Walls);
  EXPECT_EQ(given.params.Ymax, 7);
  // Time steps take the file's periodic box as well.
  const auto stepped = test::Parse({"--init", d, "--radius", "0.1"});
  ASSERT_TRUE(std::holds_alternative<RunOptions>(stepped)) << std::get<EarlyExit>(stepped).message;
  EXPECT_EQ(std::get<RunOptions>(stepped).params.boundary, Boundary::Periodic);
  // Spheres of one radius bring it, unless another is asked for; several radii need one.
  Write(dir / "r.xyz",
        "2\nLattice=\"4 0 0 0 5 0 0 0 6\" Properties=species:S:1:pos:R:3:radius:R:1\n"
        "H 1 1 1 0.25\nH 2 2 2 0.25\n");
  Write(dir / "mixed.xyz",
        "2\nLattice=\"4 0 0 0 5 0 0 0 6\" Properties=species:S:1:pos:R:3:radius:R:1\n"
        "H 1 1 1 0.25\nH 2 2 2 0.5\n");
  const std::string r = (dir / "r.xyz").string(), mixed = (dir / "mixed.xyz").string();
  EXPECT_EQ(std::get<RunOptions>(test::Parse({"--init", r})).params.r, 0.25);
  // An explicit --radius replaces the file's 0.25, and for the mixed file it replaces both of its
  // radii.
  EXPECT_EQ(std::get<RunOptions>(test::Parse({"--init", r, "--radius", "0.1"})).params.r, 0.1);
  EXPECT_EQ(std::get<RunOptions>(test::Parse({"--init", mixed, "--radius", "0.1"})).params.r, 0.1);
  // Radii that differ make spheres of several sizes, the largest the gas's radius.
  const GasParams sized = std::get<RunOptions>(test::Parse({"--init", mixed})).params;
  // The mixed radii 0.25 and 0.5 make two species. The gas radius is the larger one, and the first
  // species keeps 0.25.
  EXPECT_EQ(sized.r, 0.5);
  ASSERT_EQ(sized.mix.species.size(), 2u);
  EXPECT_EQ(sized.mix.species[0].r, 0.25);
  // With one radius in the file, asking for a packing fraction still yields it for the file's 2
  // particles.
  EXPECT_NEAR(
      PackingFraction(
          std::get<RunOptions>(test::Parse({"--init", r, "--packing-fraction", "0.01"})).params, 2),
      0.01, 1e-12);
  const struct {
    std::vector<std::string> args;
    std::string said;
  } refused[] = {
      {{"--init", mixed, "--box", "0.9"}, "holds spheres up to radius 0.5, not below half"},
      {{"--init", r, "--box", "0.4"}, "holds spheres of radius 0.25, not below half the shortest"},
      {{"--init", d, "--particles", "4"}, "--particles must be left out or 3"},
      {{"--init", (dir / "c.xyz").string()}, "not a box along x, y and z"},
      {{"--init", d, "--dynamics", "event", "--init-frame", "1"},
       "--init-frame must be from -1 to 0"},
      {{"--init-frame", "0"}, "--init-frame must be used with --init FILE"},
      {{"--init", ""}, "--init must be"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.said);
    const auto p = test::Parse(r.args);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(p));
    // Each option refusal ends with status 2.
    EXPECT_EQ(std::get<EarlyExit>(p).status, 2);
    EXPECT_NE(std::get<EarlyExit>(p).message.find(r.said), std::string::npos)
        << std::get<EarlyExit>(p).message;
  }
}

// --- The program ---

// Positions and velocities of one frame of our H5MD dump.
std::vector<double> H5Frame(const fs::path& path, const char* element, hsize_t frame) {
  // The file is opened read-only, and each handle is closed before returning. The dump can
  // therefore be read more than once in the same test.
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t set = H5Dopen2(file, element, H5P_DEFAULT);
  const hid_t space = H5Dget_space(set);
  hsize_t dims[3];
  H5Sget_simple_extent_dims(space, dims, nullptr);
  // The selection is one whole frame, [frame, 0..N-1, 0..2]. The dataset must be three-dimensional
  // with a last dimension of 3.
  const hsize_t start[3] = {frame, 0, 0}, count[3] = {1, dims[1], 3};
  H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
  std::vector<double> v(dims[1] * 3);
  // A memory space shaped like count holds the N × 3 values of that one frame in order.
  const hid_t mem = H5Screate_simple(3, count, nullptr);
  EXPECT_GE(H5Dread(set, H5T_NATIVE_DOUBLE, mem, space, H5P_DEFAULT, v.data()), 0);
  H5Sclose(mem);
  H5Sclose(space);
  H5Dclose(set);
  H5Fclose(file);
  return v;
}

// The CSV's rows as their fields, header first.
std::vector<std::vector<std::string>> Rows(const fs::path& path) {
  // Lines are split on every comma, without handling quotes. The tests read only our thermo CSV,
  // which holds numbers and a header.
  std::istringstream in(ReadFile(path));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream l(line);
    for (std::string f; std::getline(l, f, ',');) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

TEST(InitFile, StartsFromOurDumpsLastFrameToTheBit) {
  const struct {
    const char* name;
    std::string run;
  } cases[] = {
      {"step", " --radius 0.3 --particles 60"},
      {"event, periodic", " --radius 0.3 --particles 60 --dynamics event --boundary periodic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // c.run adds the dynamics, radius and count for each case onto the common --quiet prefix.
    const std::string run = kLab + " --quiet" + c.run;
    Outcome o = Sh(dir, run + " --steps 8 --dump a.h5 --thermo a.csv");
    ASSERT_EQ(o.status, 0) << o.err;
    // The file's particles, box, boundary and radius.
    const std::string again = kLab + " --quiet --dynamics " +
                              (c.run.find("event") != std::string::npos ? "event" : "step");
    o = Sh(dir, again + " --init a.h5 --steps 3 --dump b.h5 --thermo b.csv");
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* element : {"particles/all/position/value", "particles/all/velocity/value"}) {
      // --init without --init-frame starts from the last frame, which is frame 8 of a.h5. The
      // first frame of b.h5 must equal it bit for bit in both positions and velocities.
      EXPECT_TRUE(SameBits(H5Frame(dir / "b.h5", element, 0), H5Frame(dir / "a.h5", element, 8)))
          << element;
    }
    // From frame 5 the run goes on as the first did: the same states and thermo figures.
    o = Sh(dir, again + " --init a.h5 --init-frame 5 --steps 3 --dump c.h5 --thermo c.csv");
    ASSERT_EQ(o.status, 0) << o.err;
    // Only the step case checks that the continued run matches the original.
    if (c.run.find("event") == std::string::npos) {
      EXPECT_TRUE(SameBits(H5Frame(dir / "c.h5", "particles/all/position/value", 3),
                           H5Frame(dir / "a.h5", "particles/all/position/value", 8)));
      // Three steps give a header and three data rows in c.csv.
      const auto a = Rows(dir / "a.csv"), rows = Rows(dir / "c.csv");
      ASSERT_EQ(rows.size(), 4u);
      for (std::size_t column : {3, 10, 11, 12}) {  // impulse_x_low, energy, temperature, contacts
        // The first data row of c.csv must match the sixth data row of a.csv in each listed
        // column. The header cell a[0][column] names the column on failure.
        EXPECT_EQ(rows[1][column], a[6][column]) << a[0][column];
      }
    }
  }
}

TEST(InitFile, StartsFromOurXyzDumpAndACheckpoint) {
  TempDir dir;
  const std::string run = kLab + " --quiet --radius 0.2 --particles 40 --dynamics event";
  // With --dump-every 4 over 4 steps, a.xyz holds two frames. The checkpoint comes from the same
  // run.
  Outcome o = Sh(dir, run + " --steps 4 --dump a.xyz --dump-every 4 --checkpoint cp.h5");
  ASSERT_EQ(o.status, 0) << o.err;
  o = Sh(dir, run + " --init a.xyz --steps 0 --dump b.xyz && " + run +
                  " --init cp.h5 --steps 0 --dump c.xyz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string a = ReadFile(dir / "a.xyz");
  // The first frame starts at byte 0 with "40\n" and no newline before it, so the first "\n40\n"
  // found is the start of the second and last frame.
  const std::string last = a.substr(a.find("\n40\n") + 1);
  // Drops the count and comment lines and keeps the atom lines from the first line starting "X ".
  // This lets the comparison ignore the comment line.
  auto atoms = [](const std::string& frame) { return frame.substr(frame.find("\nX ") + 1); };
  EXPECT_EQ(atoms(ReadFile(dir / "b.xyz")), atoms(last));
  EXPECT_EQ(atoms(ReadFile(dir / "c.xyz")), atoms(last));
}

TEST(InitFile, RestartOfARunFromAFileReadsNoFile) {
  TempDir dir;
  Write(dir / "s.xyz",
        "4\nLattice=\"6 0 0 0 6 0 0 0 6\" Properties=species:S:1:pos:R:3:vel:R:3\n"
        "A 1 1 1 0.5 0 0\nA 4 1 1 -0.5 0.1 0\nA 1 4 1 0 0 0.3\nA 4 4 4 0.2 -0.2 -0.1\n");
  // Time steps restart to the bit.
  const std::string run = kLab + " --quiet --radius 0.3 --dt 0.1 --init s.xyz";
  const std::string files = " --dump d.xyz --thermo t.csv";
  // The whole run is 60 steps. The split run does 40 steps, then moves s.xyz away, then does 20
  // more from the checkpoint. The restart appends to the same d.xyz and t.csv.
  const Outcome o =
      Sh(dir, run + " --steps 60 --dump whole.xyz --thermo whole.csv && " + run + files +
                  " --steps 40 --checkpoint cp.h5 --json a.json && " + "mv s.xyz gone && " + kLab +
                  " --quiet --restart cp.h5 --steps 20" + files + " --json b.json");
  ASSERT_EQ(o.status, 0) << o.err;
  // The split run's outputs must equal the whole run's byte for byte, and t.csv must reach a row
  // for step 60.
  EXPECT_EQ(ReadFile(dir / "whole.xyz"), ReadFile(dir / "d.xyz"));
  EXPECT_EQ(ReadFile(dir / "whole.csv"), ReadFile(dir / "t.csv"));
  EXPECT_NE(ReadFile(dir / "t.csv").find("\n60,"), std::string::npos);
  const nlohmann::json a = test::ReadJson(dir / "a.json"), b = test::ReadJson(dir / "b.json");
  EXPECT_EQ(a["parameters"]["init"], "file");
  EXPECT_EQ(a["parameters"]["init_file"], "s.xyz");
  EXPECT_EQ(a["parameters"]["init_frame"], 0);
  // The restart still records s.xyz as its init file, although s.xyz no longer exists by then. Its
  // state therefore came from the checkpoint.
  EXPECT_EQ(b["parameters"]["init_file"], "s.xyz");
}

TEST(InitFile, VelocitiesAreTheFilesScaledToATemperatureOrDrawn) {
  TempDir dir;
  Write(dir / "v.xyz",
        "2\nLattice=\"5 0 0 0 5 0 0 0 5\" Properties=species:S:1:pos:R:3:momenta:R:3\n"
        "A 1 1 1 2 0 0\nA 3 3 3 -2 0 0\n");
  // p.xyz gives 20 particles on a line along x, from 0.5 to 8.1 in steps of 0.4, with no velocity
  // column.
  Write(dir / "p.xyz", "20\nLattice=\"10 0 0 0 10 0 0 0 10\"\n");
  for (int i = 0; i < 20; ++i) {
    // Append mode adds each atom line after the count and Lattice lines written just above.
    std::ofstream(dir / "p.xyz", std::ios::app) << "A " << 0.5 + 0.4 * i << " 5 5\n";
  }
  const Outcome o =
      Sh(dir, kLab + " --quiet --steps 0 --mass 2 --init v.xyz --dump v0.xyz --json v0.json && " +
                  kLab + " --quiet --steps 0 --init v.xyz --temperature 3 --json v1.json && " +
                  kLab + " --quiet --steps 0 --particles 20 --init p.xyz --dump p.xyz.out && " +
                  kLab + " --quiet --steps 0 --particles 20 --init classic --dump c.xyz");
  ASSERT_EQ(o.status, 0) << o.err;
  // Momenta over --mass, no drift removed.
  EXPECT_NE(ReadFile(dir / "v0.xyz").find("X 1 1 1 1 0 0 "), std::string::npos)
      << ReadFile(dir / "v0.xyz");
  // --temperature 3 rescales the file's velocities so that the starting temperature equals 3 to
  // within 1e-12.
  EXPECT_NEAR(test::ReadJson(dir / "v1.json")["results"]["initial_temperature"].get<double>(), 3,
              1e-12);
  // Velocities whose energy overflows keep their proportions, scaled without squaring them.
  Write(dir / "huge.xyz",
        "2\nLattice=\"5 0 0 0 5 0 0 0 5\" Properties=species:S:1:pos:R:3:vel:R:3\n"
        "A 1 1 1 1e300 -1e300 0\nA 3 3 3 -1e300 1e300 0\n");
  const Outcome huge =
      Sh(dir, kLab + " --quiet --steps 0 --init huge.xyz --temperature 15 --json h.json");
  ASSERT_EQ(huge.status, 0) << huge.err;
  const nlohmann::json h = test::ReadJson(dir / "h.json")["results"];
  EXPECT_NEAR(h["initial_temperature"].get<double>(), 15, 1e-12);
  // The expected energy is the product shown, 62.1.
  EXPECT_NEAR(h["kinetic_energy_start"].get<double>(), 3 * 1.38 * 15, 1e-9);
  // Without velocities in the file, those a classic start of the run would draw.
  auto velocities = [](const std::string& text) {
    std::vector<std::string> v;
    // Fields five to seven of each atom line, from the first "X " line on, are the velocity
    // components.
    std::istringstream in(text.substr(text.find("\nX ") + 1));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string s, x, y, z, vx, vy, vz;
      f >> s >> x >> y >> z >> vx >> vy >> vz;
      v.push_back(vx + " " + vy + " " + vz);
    }
    return v;
  };
  // The file supplies no velocities, so the run draws the same velocities as a classic start with
  // the same count. The positions still come from p.xyz, as the first one shows.
  EXPECT_EQ(velocities(ReadFile(dir / "p.xyz.out")), velocities(ReadFile(dir / "c.xyz")));
  EXPECT_NE(ReadFile(dir / "p.xyz.out").find("X 0.5 5 5 "), std::string::npos);
}

TEST(InitFile, PeriodicCentresAreWrappedIntoTheBox) {
  TempDir dir;
  // The box is 4 wide and periodic, so x = -0.5 wraps to 3.5 and z = 5 wraps to 1.
  Write(dir / "w.xyz",
        "2\nLattice=\"4 0 0 0 4 0 0 0 4\" pbc=\"T T T\" Properties=species:S:1:pos:R:3:vel:R:3\n"
        "A -0.5 1 5 1 0 0\nA 1 1 1 -1 0 0\n");
  const Outcome o = Sh(dir, kLab +
                                " --quiet --steps 0 --dynamics event --radius 0.1 --init w.xyz "
                                "--dump d.xyz");
  ASSERT_EQ(o.status, 0) << o.err;
  // Wrapping changes only the position. The velocity (1, 0, 0) is dumped unchanged.
  EXPECT_NE(ReadFile(dir / "d.xyz").find("X 3.5 1 1 1 0 0"), std::string::npos)
      << ReadFile(dir / "d.xyz");
}

// Every refusal: status 2, one line naming the option and the file, and no output written.
TEST(InitFile, ProgramRefusesWithOneLineAndWritesNothing) {
  TempDir dir;
  const std::string lattice = "Lattice=\"5 0 0 0 5 0 0 0 5\"";
  Write(dir / "notes.txt", "these are notes\n");
  Write(dir / "x.json", "{\"particles\": 2}\n");
  Write(dir / "empty.xyz", "");
  // The Lattice has 1 off the diagonal, so its box is not aligned with x, y and z.
  Write(dir / "tri.xyz", "1\nLattice=\"5 0 0 0 5 0 1 0 5\"\nA 1 1 1\n");
  // Two frames, which give the valid --init-frame range of -2 to 1 checked below.
  Write(dir / "two.xyz", "1\n" + lattice + "\nA 1 1 1\n1\n" + lattice + "\nA 2 2 2\n");
  // Particles 0 and 2 are 0.5 apart, which is below 2 × 0.3, so with --radius 0.3 they overlap.
  Write(dir / "near.xyz", "3\n" + lattice + "\nA 1 1 1\nA 3 3 3\nA 1.5 1 1\n");
  Write(dir / "out.xyz", "2\n" + lattice + "\nA 1 1 1\nA 1 5.5 1\n");
  Write(dir / "nan.xyz", "1\n" + lattice + "\nA 1 NaN 1\n");
  const std::string vel = " Properties=species:S:1:pos:R:3:vel:R:3\n";
  Write(dir / "fast.xyz", "2\n" + lattice + vel + "A 1 1 1 1e17 0 0\nA 3 3 3 -1e17 0 0\n");
  // 1e300 squared overflows, so the kinetic energy comes out as inf.
  Write(dir / "huge.xyz", "2\n" + lattice + vel + "A 1 1 1 1e300 1e300 0\nA 3 3 3 0 0 0\n");
  // The radius 1.2 is not below a quarter of the side 4, which is 1, in a periodic box.
  Write(dir / "big.xyz",
        "2\nLattice=\"4 0 0 0 4 0 0 0 4\" pbc=\"T T T\" "
        "Properties=species:S:1:pos:R:3:radius:R:1\nA 1 1 1 1.2\nA 3 3 3 1.2\n");
  // Particle 1 sits at x = -3, outside the walls of the 5-wide box. Particle 0's speed of 1000 is
  // not what is expected to be reported.
  Write(dir / "far.xyz",
        "3\n" + lattice + vel + "A 1 1 1 1000 0 0\nA -3 3 3 0 0 0\nA 2 2 2 0 0 0\n");
  {
    H5File f(dir / "np.h5");
    Data(f.id, "observables/x", {1}, {1});
  }
  const struct {
    std::string args, said;
  } cases[] = {
      {"--init notes.txt", "--init 'notes.txt': it is not a configuration"},
      {"--init x.json", "--init 'x.json': it is not a configuration"},
      {"--init empty.xyz", "--init 'empty.xyz': it is empty"},
      {"--init missing.xyz",
       "--init must be 'classic', 'random', 'lattice', 'grow', or an extended XYZ or H5MD file; "
       "got "
       "'missing.xyz', which cannot be read"},
      {"--init np.h5", "--init 'np.h5': it is not a configuration: an HDF5 file without"},
      {"--init tri.xyz", "--init 'tri.xyz': Lattice"},
      {"--init two.xyz --init-frame 2", "--init-frame must be from -2 to 1 for the 2 frames"},
      {"--init two.xyz --init-frame=-3", "--init-frame must be from -2 to 1"},
      {"--init near.xyz --radius 0.3 --dynamics event",
       "particles 0 and 2 of --init 'near.xyz' do"},
      {"--init out.xyz", "--init 'out.xyz': particle 1 is outside the walls: y = 5.5"},
      {"--init out.xyz --radius 0.2 --dynamics event", "particle 1 is outside the walls"},
      {"--init nan.xyz", "--init 'nan.xyz': particle 0's position is not finite"},
      // The file's velocities are held to the bounds drawn ones are.
      {"--init fast.xyz --dynamics event",
       "--init 'fast.xyz': particle 0 moves at 1e+17, which gives it about 3e+14 free flights"},
      {"--init fast.xyz --dynamics event --temperature 1e32", "particle 0 moves at"},
      {"--init huge.xyz", "--init 'huge.xyz': the kinetic energy of its velocities is inf"},
      {"--init big.xyz --dynamics event",
       "the radius of --init 'big.xyz', 1.2, must be below a quarter of the shortest box side (1) "
       "in a periodic box: give --radius"},
      {"--init far.xyz", "--init 'far.xyz': particle 1 is outside the walls: x = -3"},
      {"--init two.xyz --particles 2", "--particles must be left out or 1"},
      {"--init-frame 1", "--init-frame must be used with --init FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // --json and --dump are added to every case so the test can check that a refusal writes
    // neither.
    const Outcome o = Sh(dir, kLab + " --quiet " + c.args + " --json r.json --dump r.h5");
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
    // Exactly one newline in stderr means one line of error.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    // Nothing goes to stdout on refusal.
    EXPECT_TRUE(o.out.empty());
    EXPECT_FALSE(fs::exists(dir / "r.json"));
    EXPECT_FALSE(fs::exists(dir / "r.h5"));
  }
  // A file named like a word is named as a path.
  fs::copy(dir / "two.xyz", dir / "lattice");
  const Outcome o = Sh(dir, kLab + " --quiet --steps 0 --init ./lattice --json j.json");
  ASSERT_EQ(o.status, 0) << o.err;
  // init_file records the path exactly as it was given, with the leading "./" kept.
  EXPECT_EQ(test::ReadJson(dir / "j.json")["parameters"]["init_file"], "./lattice");
}

TEST(InitFile, ConfigFileMayNameIt) {
  TempDir dir;
  Write(dir / "s.xyz", "1\nLattice=\"5 0 0 0 5 0 0 0 5\"\nA 1 1 1\n");
  // A config file's init key names the file just as --init does, so the particle count of 1 comes
  // from s.xyz.
  Write(dir / "run.toml", "init = \"s.xyz\"\nsteps = 0\n");
  const Outcome o = Sh(dir, kLab + " --quiet --config run.toml --json j.json");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(test::ReadJson(dir / "j.json")["parameters"]["particles"], 1);
}

}  // namespace
}  // namespace gasbox
