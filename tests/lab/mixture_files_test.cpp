// Spheres of several sizes in files: the dumps give each sphere's radius, species and mass, and
// --init FILE takes them back.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "lab/io/FrameReader.h"

namespace gasbox {
namespace {

namespace fs = std::filesystem;
using test::Outcome;
using test::ReadFile;
using test::Sh;
using test::TempDir;

// Path of the lab program, taken from the GASBOX_LAB_EXE macro. Every command in this file starts
// with it and runs through Sh in a temporary directory, so relative names such as a.xyz are
// created there and read back as dir / name.
const std::string kLab = GASBOX_LAB_EXE;

// A dataset fixed in time, whole.
std::vector<double> H5Values(const fs::path& path, const char* name) {
  // The whole dataset is read as doubles. When the dataset is absent, H5Dopen2 returns a negative
  // id, nothing is read and the vector comes back empty, which OneSizeDumpsHaveNoSpeciesColumn
  // relies on. The file is closed in both cases.
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
  std::vector<double> v;
  if (set >= 0) {
    const hid_t space = H5Dget_space(set);
    // The vector takes one entry per point of the dataspace, so a dataset of several dimensions
    // comes back flat in HDF5's row-major order. H5Dread converts the stored type to native
    // double.
    v.resize(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
    H5Sclose(space);
    H5Dclose(set);
  }
  H5Fclose(file);
  return v;
}

// The particle lines of an XYZ file's last frame.
std::string LastAtoms(const std::string& text) {
  // The last Lattice= is taken as the comment line of the last frame, and everything after the end
  // of that line is returned. For example, for 2, Lattice=..., A 0 0 0, B 1 1 1 as lines, the
  // result starts at A. With no Lattice= at all, both searches give npos, npos + 1 wraps to 0, and
  // the whole text is returned.
  const std::size_t comment = text.rfind("Lattice=");
  return text.substr(text.find('\n', comment) + 1);
}

// Per-sphere radius, mass and species as read back from a dump, in the order the file lists the
// spheres.
struct Sizes {
  std::vector<double> r, m;
  std::vector<std::uint16_t> species;
};

Sizes SizesIn(const fs::path& path) {
  // The configuration is read through ReadConfiguration, with the second and third arguments as
  // they stand, and only the three per-sphere arrays are kept. Positions and velocities are not
  // compared through this helper.
  const Configuration c = ReadConfiguration(path.string(), -1, 1u << 20);
  return {c.radius, c.mass, c.species};
}

// Each case dumps a random start of 60 spheres and checks the sizes read back. It then starts a
// second run from that dump alone and requires the same radii, masses and species to the bit.
TEST(MixtureFiles, DumpsGiveEachSphereAndAStartFromThemTakesItBack) {
  // run is appended to the first command, and the extension of file chooses the dump format, .xyz
  // text or .h5.
  const struct {
    const char* name;
    std::string run, file;
    bool masses;  // the dump's masses differ
  } cases[] = {
      {"binary, xyz, step", " --radius 0.5,0.3 --mass 2,1", "a.xyz", true},
      {"binary, h5, event", " --radius 0.5,0.3 --dynamics event --boundary periodic", "a.h5",
       false},
      {"polydisperse, xyz, event", " --radius 0.4 --polydispersity 0.1 --dynamics event", "a.xyz",
       false},
      {"three, h5, step, walls", " --radius 0.2,0.3,0.4 --mass 1,2,3 --composition 0.2,0.3,0.5",
       "a.h5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The second run gets only the dynamics and the file, with no radii, masses, composition or
    // boundary, so every size it has must come from the dump. The dynamics is found by searching
    // run for event, so the cases naming event restart with event dynamics and the others with
    // step.
    const std::string dynamics =
        c.run.find("event") != std::string::npos ? " --dynamics event" : " --dynamics step";
    const std::string run = kLab + " --quiet --particles 60 --init random" + c.run;
    // Six steps with a dump every third step, so the file holds more than one frame.
    Outcome o = Sh(dir, run + " --steps 6 --dump-every 3 --dump " + c.file);
    ASSERT_EQ(o.status, 0) << o.err;
    const Sizes a = SizesIn(dir / c.file);
    // Each of the three arrays must hold one entry per sphere, 60 here.
    ASSERT_EQ(a.r.size(), 60u);
    ASSERT_EQ(a.species.size(), 60u);
    ASSERT_EQ(a.m.size(), 60u);
    // Every case spreads the radii, by two or three radii or by polydispersity, so the smallest
    // and largest radius read back must differ.
    EXPECT_NE(*std::min_element(a.r.begin(), a.r.end()), *std::max_element(a.r.begin(), a.r.end()));
    // Masses must differ exactly when the case gives a --mass list of different values. Without
    // one, the test expects one mass for all spheres.
    EXPECT_EQ(
        *std::min_element(a.m.begin(), a.m.end()) != *std::max_element(a.m.begin(), a.m.end()),
        c.masses);
    // Started from the last frame, with nothing but the file: the same spheres, as they were.
    const std::string b = std::string("b") + c.file.substr(1);
    // With --steps 0 the spheres do not move before the dump, so b holds the start just as it was
    // read from the file.
    o = Sh(dir, kLab + " --quiet" + dynamics + " --init " + c.file + " --steps 0 --dump " + b +
                    " --json b.json");
    ASSERT_EQ(o.status, 0) << o.err;
    const Sizes again = SizesIn(dir / b);
    // Vectors of doubles are compared with ==, so radii and masses must round-trip through writing
    // and reading with no rounding at all.
    EXPECT_EQ(again.r, a.r);
    EXPECT_EQ(again.m, a.m);
    EXPECT_EQ(again.species, a.species);
    // Beyond the sizes, an XYZ copy must repeat the last frame's particle lines as text. For HDF5,
    // only the whole species dataset is compared, through H5Values.
    if (c.file.ends_with(".xyz")) {
      EXPECT_EQ(LastAtoms(ReadFile(dir / b)), LastAtoms(ReadFile(dir / c.file)));
    } else {
      EXPECT_EQ(H5Values(dir / b, "particles/all/species"),
                H5Values(dir / c.file, "particles/all/species"));
    }
  }
}

// An extended XYZ file in the layout ASE writes, with a species column of element names and a
// radius column, is read with one lab species per distinct radius.
TEST(MixtureFiles, AseWrittenRadiiMakeSpecies) {
  TempDir dir;
  std::string text =
      "4\nLattice=\"6 0 0 0 6 0 0 0 6\" Properties=species:S:1:pos:R:3:radius:R:1 "
      "pbc=\"T T T\"\n";
  for (int i = 0; i < 4; ++i) {
    // Four Ar spheres with radii alternating 0.2, 0.3, 0.2, 0.3; for example, i = 1 writes Ar 2 1
    // 1 0.3. All share one element name, so the species can only come from the radii.
    text += "Ar " + std::to_string(1 + i) + " 1 1 " + (i % 2 ? "0.3" : "0.2") + "\n";
  }
  // The temporary stream is flushed and closed at the end of this statement, before the lab reads
  // the file.
  std::ofstream(dir / "ase.extxyz") << text;
  const Outcome o = Sh(dir, kLab + " --quiet --init ase.extxyz --steps 0 --dump b.xyz");
  ASSERT_EQ(o.status, 0) << o.err;
  const Sizes b = SizesIn(dir / "b.xyz");
  EXPECT_EQ(b.r, (std::vector<double>{0.2, 0.3, 0.2, 0.3}));
  // Radius 0.2 gets species 0 and radius 0.3 gets species 1. Here the first radius met is also the
  // smallest, so both orderings give the same numbering.
  EXPECT_EQ(b.species, (std::vector<std::uint16_t>{0, 1, 0, 1}));
}

// Spheres of one size write no species data: no species_index column in the XYZ header and no
// particles/all/species dataset in HDF5, which H5Values turns into an empty vector. The two runs
// are joined by &&, so status 0 means both succeeded.
TEST(MixtureFiles, OneSizeDumpsHaveNoSpeciesColumn) {
  TempDir dir;
  const Outcome o =
      Sh(dir, kLab +
                  " --quiet --particles 20 --radius 0.3 --steps 0 --dump a.xyz "
                  "--dump-every 1 && " +
                  kLab + " --quiet --particles 20 --radius 0.3 --steps 0 --dump a.h5");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadFile(dir / "a.xyz").find("species_index"), std::string::npos);
  EXPECT_TRUE(H5Values(dir / "a.h5", "particles/all/species").empty());
}

// Once the sizes come from a file, options that would draw sizes are refused with exit status 2
// and a stderr message that starts with the program prefix and the option's name.
TEST(MixtureFiles, SizesOfTheFileRefuseOptionsThatDrawThem) {
  TempDir dir;
  Outcome o = Sh(dir, kLab + " --quiet --particles 30 --radius 0.5,0.3 --steps 0 --dump a.xyz");
  ASSERT_EQ(o.status, 0) << o.err;
  for (const std::string& option :
       {std::string("--composition 0.5,0.5"), std::string("--polydispersity 0.1")}) {
    SCOPED_TRACE(option);
    o = Sh(dir, kLab + " --quiet --init a.xyz --steps 0 " + option);
    EXPECT_EQ(o.status, 2);
    // The substring up to the first space is the bare option name, for example --composition from
    // --composition 0.5,0.5. rfind at 0 checks that the message begins with the prefix followed by
    // that name.
    EXPECT_EQ(o.err.rfind("gasbox-lab: " + option.substr(0, option.find(' ')), 0), 0u) << o.err;
    EXPECT_FALSE(fs::exists(dir / "ck.h5"));
  }
}

// A gas split by a checkpoint is the gas run in one piece: results and dumps to the bit, the
// sizes (drawn, or a file's, which a restart cannot draw again) kept by the checkpoint.
TEST(MixtureFiles, ARunSplitByACheckpointIsTheRunInOnePiece) {
  TempDir dir;
  // Two steps of a binary gas with spread sizes write start.xyz, the file whose spheres the second
  // and third cases start from.
  const Outcome start = Sh(dir, kLab +
                                    " --quiet --dynamics event --boundary periodic --particles 200 "
                                    "--radius 0.5,0.3 --polydispersity 0.05 --packing-fraction "
                                    "0.3 --steps 2 --dump start.xyz");
  ASSERT_EQ(start.status, 0) << start.err;
  const struct {
    const char* name;
    std::string gas;
  } cases[] = {
      {"drawn sizes spread about two species",
       "--dynamics event --boundary periodic --particles 200 --radius 0.5,0.3 "
       "--polydispersity 0.05 --packing-fraction 0.3"},
      {"a file's spheres, event dynamics", "--dynamics event --init start.xyz"},
      {"a file's spheres, time steps", "--init start.xyz --dt 0.002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = kLab + " --quiet --tracer none " + c.gas;
    // Three commands joined by &&: eight steps in one piece, then four steps that write the
    // checkpoint, then four more from --restart alone. The restart is given no gas options, so its
    // sizes must come back from the checkpoint.
    const Outcome o =
        Sh(dir, run + " --steps 8 --json one.json --dump one.xyz && " + run +
                    " --steps 4 --checkpoint ck.h5 --dump two.xyz && " + kLab +
                    " --quiet --restart ck.h5 --steps 4 --json two.json --dump two.xyz");
    ASSERT_EQ(o.status, 0) << o.err;
    // Both halves of the split run dump to two.xyz, and the result must equal one.xyz byte for
    // byte, so the restart must continue the dump its first half began.
    EXPECT_EQ(ReadFile(dir / "one.xyz"), ReadFile(dir / "two.xyz"));
    // The JSON text is cut from the results key up to the timing key, and only that stretch is
    // compared. This expects results to come before timing in the text.
    const auto results = [&](const char* file) {
      const std::string text = ReadFile(dir / file);
      const std::size_t at = text.find("\"results\"");
      return text.substr(at, text.find("\"timing\"") - at);
    };
    EXPECT_EQ(results("one.json"), results("two.json"));
    // The checkpoint and the split dump are removed so that the next case's split run meets no
    // files left by this one.
    fs::remove(dir / "ck.h5");
    fs::remove(dir / "two.xyz");
  }
}

// The summary names the sizes the gas has: a file's, not sizes drawn from its spread.
TEST(MixtureFiles, TheSummaryGivesTheFilesSizes) {
  // Without --quiet, both runs print a summary to o.out. The second run starts from the first
  // run's dump and is given no radii.
  TempDir dir;
  const Outcome o = Sh(dir, kLab +
                                " --dynamics event --boundary periodic --particles 200 "
                                "--radius 0.5,0.3 --polydispersity 0.05 --packing-fraction 0.3 "
                                "--steps 0 --dump a.xyz --tracer none && " +
                                kLab + " --dynamics event --init a.xyz --steps 0 --tracer none");
  ASSERT_EQ(o.status, 0) << o.err;
  // Returns the text from sizes up to the word relative, searching from the given position, which
  // is each summary's sizes line.
  const auto sizesLine = [&](std::size_t from) {
    const std::size_t at = o.out.find("sizes ", from);
    return o.out.substr(at, o.out.find(" relative", at) - at);
  };
  // Searching from position 1 skips a gasbox-lab: header at position 0, the first run's, and finds
  // the second run's summary.
  const std::size_t second = o.out.find("gasbox-lab:", 1);
  ASSERT_NE(second, std::string::npos);
  // The run from the file must name the same sizes as the run that drew them, and must not call
  // them drawn.
  EXPECT_EQ(sizesLine(0), sizesLine(second));
  EXPECT_EQ(o.out.find("drawn", second), std::string::npos);
}

// The tables and figures of several sizes: g of each pair of species (on r/(r_i+r_j) where the
// radii spread), the MSD of each species, each pair's contact value, Z by the virial route and
// each species' D; of the sizes the gas has, also where a file gives them.
TEST(MixtureFiles, TablesAndFiguresOfSeveralSizesNameEachPairAndSpecies) {
  // For each case: the CSV header of g (checked as a prefix), the distance g is measured on, the
  // species pairs that need contact values, and the species count that sets the MSD columns and
  // diffusion keys.
  const struct {
    const char* name;
    std::string run;
    std::string rdfHeader, distance;
    std::vector<std::string> pairs;
    std::size_t species;
  } cases[] = {
      {"binary",
       " --radius 0.5,0.3 --particles 200",
       "r,g,g_error,g_0_0,g_0_0_error,g_0_1,g_0_1_error,g_1_1,g_1_1_error",
       "r",
       {"0-0", "0-1", "1-1"},
       2},
      {"polydisperse",
       " --radius 0.4 --polydispersity 0.1 --particles 200",
       "r/(r_i+r_j),g,g_error",
       "r/(r_i+r_j)",
       {"0-0"},
       1},
      {"binary from a file",
       " --init a.xyz",
       "r,g,g_error,g_0_0,g_0_0_error,g_0_1",
       "r",
       {"0-0", "0-1", "1-1"},
       2},
  };
  TempDir dir;
  // The start for the file case: 200 binary spheres in a box of side 8, dumped without taking a
  // step.
  Outcome o = Sh(dir, kLab +
                          " --quiet --particles 200 --box 8 --radius 0.5,0.3 --init random "
                          "--boundary periodic --steps 0 --dump a.xyz");
  ASSERT_EQ(o.status, 0) << o.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs 100 event-driven steps in the same box of 8, counting g at every sample.
    o = Sh(dir,
           kLab + " --quiet --box 8 --boundary periodic --dynamics event --dt 0.05" + c.run +
               " --steps 100 --rdf-every 1 --rdf g.csv --msd m.csv --msd-max 0.5 --json r.json");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string g = ReadFile(dir / "g.csv"), m = ReadFile(dir / "m.csv");
    // rfind at 0 checks only that the header begins with rdfHeader, so the file case names just
    // its first columns.
    EXPECT_EQ(g.rfind(c.rdfHeader, 0), 0u) << g.substr(0, g.find('\n'));
    // The MSD header has the all-sphere columns, then a value and an error per species; with 2
    // species it ends msd_0,msd_0_error,msd_1,msd_1_error.
    std::string msdHeader = "time,msd,msd_error,d_green_kubo,d_green_kubo_error";
    for (std::size_t k = 0; k < c.species; ++k) {
      msdHeader += ",msd_" + std::to_string(k) + ",msd_" + std::to_string(k) + "_error";
    }
    EXPECT_EQ(m.substr(0, m.find('\n')), msdHeader);
    const auto json = nlohmann::json::parse(ReadFile(dir / "r.json"));
    const auto& results = json["results"];
    EXPECT_EQ(results["rdf_distance"], c.distance);
    // The single contact_value key is a number only when g is measured on r/(r_i+r_j), the
    // polydisperse case. With distinct species the values come per pair instead.
    EXPECT_EQ(results["contact_value"].is_number(), c.distance != "r");
    for (const std::string& pair : c.pairs) {
      // Each listed pair must have a measured contact value and a BMCSL one, and both must exceed
      // 1.
      EXPECT_GT(results["contact_value_" + pair].get<double>(), 1) << pair;
      EXPECT_GT(results["contact_value_" + pair + "_bmcsl"].get<double>(), 1) << pair;
    }
    EXPECT_GT(results["virial_route_z"].get<double>(), 1);
    EXPECT_TRUE(results["error_analysis"].contains("virial_route_z"));
    // There is one diffusion_k key per species, with k from 0, and each must be positive.
    for (std::size_t k = 0; k < c.species; ++k) {
      EXPECT_GT(results["diffusion_" + std::to_string(k)].get<double>(), 0) << k;
    }
  }
}

}  // namespace
}  // namespace gasbox
