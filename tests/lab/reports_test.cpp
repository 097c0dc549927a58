// What the summary and the JSON say of a run beside its figures: where it came from, how its
// velocities began, how long it ran, and its figures in reduced units.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace gasbox {
namespace {

using nlohmann::json;
using test::Outcome;
using test::ReadFile;
using test::ReadJson;
using test::Sh;
using test::TempDir;

const std::string kLab = GASBOX_LAB_EXE;

// Words of a command line, as the shell hands them to the program (none quoted).
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::time_t FromIso8601(const std::string& text) {
  std::tm t{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
  if (!end || *end != '\0') return -1;
  return timegm(&t);
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// The summary's line that starts with label.
std::string LineOf(const std::string& summary, const std::string& label) {
  std::istringstream in(summary);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(label)) return line;
  }
  return "";
}

// A run in pieces, each a restart of the one before, names its command line, start and host,
// and for a restart the checkpoint with the provenance of the piece that wrote it.
TEST(Provenance, EachPieceNamesItsCommandAndTheChainItContinues) {
  struct Piece {
    std::string args;
    std::string checkpoint;  // the one it continues; empty for a fresh run
    std::int64_t step;       // the checkpoint's
  };
  const Piece pieces[] = {
      {"--particles 300 --radius 0.2 --steps 6 --threads 1 --checkpoint a.h5 --json 0.json", "", 0},
      {"--restart a.h5 --steps 4 --threads 2 --checkpoint b.h5 --json 1.json", "a.h5", 6},
      {"--restart b.h5 --steps 3 --json 2.json", "b.h5", 10},
      {"--restart " + std::string(GASBOX_TEST_DATA) +
           "/checkpoint_v3_event.h5 --steps 2 --json 3.json",
       std::string(GASBOX_TEST_DATA) + "/checkpoint_v3_event.h5", -1},
  };
  TempDir dir;
  json before;
  for (std::size_t k = 0; k < std::size(pieces); ++k) {
    const Piece& piece = pieces[k];
    SCOPED_TRACE(piece.args);
    const std::time_t from = std::time(nullptr);
    const Outcome run = Sh(dir, kLab + " --quiet " + piece.args);
    const std::time_t to = std::time(nullptr);
    ASSERT_EQ(run.status, 0) << run.err;
    const json doc = ReadJson(dir / (std::to_string(k) + ".json"));
    const json& p = doc["provenance"];
    std::vector<std::string> line = Words("--quiet " + piece.args);
    line.insert(line.begin(), kLab);
    EXPECT_EQ(p["command_line"], json(line));
    EXPECT_EQ(p["gasbox"], GASBOX_VERSION);
    const std::time_t started = FromIso8601(p["started"].get<std::string>());
    EXPECT_GE(started, from);
    EXPECT_LE(started, to);
    EXPECT_EQ(p["host"], HostName());
    EXPECT_EQ(p["threads"], doc["parameters"]["threads"]);
    EXPECT_EQ(p["ranks"], 1);
    if (piece.checkpoint.empty()) {
      EXPECT_TRUE(p["restart"].is_null());
    } else {
      EXPECT_EQ(p["restart"]["checkpoint"], piece.checkpoint);
      // A checkpoint of an earlier version keeps no provenance.
      EXPECT_EQ(p["restart"]["provenance"], piece.step < 0 ? json() : before);
      if (piece.step >= 0) {
        EXPECT_EQ(p["restart"]["step"], piece.step);
      }
    }
    before = p;
  }
}

// Provenance is no part of the run: equal runs differ in it alone beside their timing.
TEST(Provenance, EqualRunsStillHaveEqualResults) {
  TempDir dir;
  const std::string gas = kLab + " --quiet --particles 400 --radius 0.2 --steps 8 --json ";
  ASSERT_EQ(Sh(dir, gas + "a.json --threads 1").status, 0);
  ASSERT_EQ(Sh(dir, "sleep 1; " + gas + "b.json --threads 2").status, 0);
  json a = ReadJson(dir / "a.json"), b = ReadJson(dir / "b.json");
  EXPECT_NE(a["provenance"], b["provenance"]);
  EXPECT_EQ(a["results"], b["results"]);
}

// A start from a file that holds velocities is named by them; one without has them drawn, as
// --velocities says; a restart names them as the run it continues did.
TEST(StartVelocities, AFileThatHoldsThemIsNamed) {
  TempDir dir;
  ASSERT_EQ(Sh(dir, kLab + " --quiet --particles 60 --radius 0.2 --steps 2 --dump d.xyz").status,
            0);
  ASSERT_EQ(Sh(dir, kLab + " --quiet --particles 60 --radius 0.2 --steps 2 --dump d.h5").status, 0);
  std::ofstream(dir / "bare.xyz") << "2\nLattice=\"5 0 0 0 5 0 0 0 5\" "
                                  << "Properties=species:S:1:pos:R:3\nX 1 1 1\nX 3 3 3\n";
  struct Case {
    std::string args;
    std::string named;
  };
  const Case cases[] = {
      {"--init d.xyz", "file"},
      {"--init d.h5", "file"},
      {"--init d.xyz --temperature 3", "file"},
      {"--init bare.xyz", "uniform"},
      {"--init bare.xyz --velocities maxwell", "maxwell"},
      {"--velocities maxwell", "maxwell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome first =
        Sh(dir, kLab + " --steps 2 --json a.json --checkpoint ck.h5 --progress-every 0 " + c.args);
    ASSERT_EQ(first.status, 0) << first.err;
    const Outcome again = Sh(dir, kLab + " --restart ck.h5 --steps 1 --json b.json --quiet");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(first.out.find(", " + c.named + "; seed"), std::string::npos) << first.out;
    EXPECT_NE(again.out.find(", " + c.named + "; seed"), std::string::npos) << again.out;
    EXPECT_EQ(ReadJson(dir / "a.json")["parameters"]["velocities"], c.named);
    EXPECT_EQ(ReadJson(dir / "b.json")["parameters"]["velocities"], c.named);
  }
}

// The run time is this process's; a restart sets the whole run's beside it, and its pace is
// that of its own samples.
TEST(RunTime, IsThisProcessesWithTheWholeRunsBesideIt) {
  TempDir dir;
  const std::string gas = kLab + " --particles 3000 --radius 0.05 --threads 1";
  const Outcome first = Sh(dir, gas + " --steps 200 --checkpoint ck.h5 --json a.json --quiet");
  const Outcome second = Sh(dir, kLab + " --restart ck.h5 --steps 100 --json b.json --quiet");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  const json a = ReadJson(dir / "a.json")["timing"], b = ReadJson(dir / "b.json")["timing"];
  const double seconds = b["seconds"], total = b["total_seconds"];
  EXPECT_EQ(a["seconds"], a["total_seconds"]);
  EXPECT_GT(seconds, 0);
  EXPECT_NEAR(total, a["total_seconds"].get<double>() + seconds, 1e-12 * total);
  EXPECT_NEAR(b["particle_steps_per_second"].get<double>(), 100 * 3000 / seconds,
              1e-12 * 3e5 / seconds);
  EXPECT_EQ(LineOf(first.out, "run time").find("restart"), std::string::npos) << first.out;
  std::ostringstream shown;
  shown << "run time            " << seconds << " s (" << total
        << " s with the pieces before the restart), ";
  EXPECT_EQ(LineOf(second.out, "run time").rfind(shown.str(), 0), 0u) << second.out;
}

// Every figure of the results in reduced units: sigma the diameter (of several sizes their mean
// by number), m the mass (likewise), kT at the measured temperature, times in sigma sqrt(m/kT).
TEST(ReducedUnits, EachFigureIsScaledByItsDimension) {
  struct Case {
    std::string name;
    std::string args;
    std::vector<std::string> present;  // figures the run must have, to be checked
  };
  const Case cases[] = {
      {"time steps in walls",
       "--particles 800 --radius 0.2 --mass 3 --steps 40",
       {"pressure", "wall_pressure", "collision_rate"}},
      {"events in a periodic box",
       "--dynamics event --boundary periodic --particles 256 --init lattice --packing-fraction "
       "0.3 --mass 2 --velocities maxwell --temperature 1.5 --dt 0.05 --steps 400 --msd m.csv "
       "--transport --transport-window 0.5 --pressure-tensor",
       {"virial_pressure", "diffusion", "shear_viscosity", "thermal_conductivity",
        "pressure_tensor"}},
      {"two sizes and masses",
       "--particles 600 --radius 0.3,0.1 --composition 0.25,0.75 --mass 4,1 --steps 30",
       {"pressure"}},
      {"spread radii",
       "--dynamics event --particles 300 --radius 0.3 --polydispersity 0.1 --steps 30",
       {"pressure", "mean_free_time"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Outcome run = Sh(dir, kLab + " --quiet --json r.json " + c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    const json doc = ReadJson(dir / "r.json");
    const json& results = doc["results"];
    const json& reduced = results["reduced"];
    const json& parameters = doc["parameters"];
    ASSERT_TRUE(reduced.is_object()) << reduced;
    double sigma = 2 * parameters["radius"].get<double>(), m = parameters["mass"];
    if (parameters.contains("species")) {
      sigma = 2 * results["radii"]["mean"].get<double>();
      m = 0;
      for (const json& s : parameters["species"]) {
        m += s["mass"].get<double>() * s["fraction"].get<double>();
      }
    }
    const double kT = 1.38 * results["temperature"].get<double>();
    const double tau = sigma * std::sqrt(m / kT);
    const std::vector<double> box = parameters["box"];
    const double N = parameters["particles"];
    const auto near = [](double got, double want) {
      EXPECT_NEAR(got, want, 1e-12 * std::abs(want));
    };
    near(reduced["sigma"], sigma);
    near(reduced["mass"], m);
    near(reduced["kT"], kT);
    near(reduced["time_unit"], tau);
    near(reduced["density"], N * sigma * sigma * sigma / (box[0] * box[1] * box[2]));
    near(reduced["dt"], parameters["dt"].get<double>() / tau);
    near(reduced["time"], results["time"].get<double>() / tau);
    for (const std::string& name : c.present) {
      ASSERT_FALSE(results[name].is_null()) << name;
    }
    // Each figure's unit, in the model's units.
    const double pressure = kT / (sigma * sigma * sigma);
    const std::pair<std::string, double> units[] = {
        {"pressure", pressure},
        {"virial_pressure", pressure},
        {"ideal_pressure", pressure},
        {"compressibility", 1},
        {"collision_rate", 1 / tau},
        {"mean_free_time", tau},
        {"diffusion", sigma * std::sqrt(kT / m)},
        {"diffusion_green_kubo", sigma * std::sqrt(kT / m)},
        {"shear_viscosity", std::sqrt(m * kT) / (sigma * sigma)},
        {"bulk_viscosity", std::sqrt(m * kT) / (sigma * sigma)},
        {"thermal_conductivity", 1.38 / (sigma * sigma) * std::sqrt(kT / m)},
    };
    for (const auto& [name, unit] : units) {
      for (const std::string& key : {name, name + "_error"}) {
        if (!results.contains(key)) continue;
        SCOPED_TRACE(key);
        if (results[key].is_null()) {
          EXPECT_TRUE(reduced[key].is_null());
        } else {
          near(reduced[key], results[key].get<double>() / unit);
        }
      }
    }
    for (const char* object : {"wall_pressure", "pressure_tensor"}) {
      if (!results.contains(object)) continue;
      for (const auto& [key, value] : results[object].items()) {
        if (value.is_null()) continue;
        near(reduced[object][key], value.get<double>() / pressure);
      }
    }
  }
}

TEST(ReducedUnits, PointsHaveNone) {
  TempDir dir;
  ASSERT_EQ(Sh(dir, kLab + " --quiet --particles 100 --steps 3 --json r.json").status, 0);
  EXPECT_TRUE(ReadJson(dir / "r.json")["results"]["reduced"].is_null());
}

}  // namespace
}  // namespace gasbox
