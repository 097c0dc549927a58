// Temporary stand-in until the H5MD side is merged; deleted before hand-over.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lab/Checkpoint.h"

namespace gasbox {

// Writes the checkpoint as one JSON object to a sibling file named path plus ".stubtmp", then
// renames it over path, so path is replaced only once the whole text has flushed. A failed flush
// or rename throws CheckpointError.
void WriteCheckpoint(const std::string& path, const Checkpoint& c) {
  nlohmann::json j;
  j["N"] = c.params.N;
  j["box"] = {c.params.Xmax, c.params.Ymax, c.params.Zmax};
  j["m"] = c.params.m;
  j["r"] = c.params.r;
  j["dt"] = c.params.dt;
  j["time"] = c.params.time;
  j["periodic"] = c.params.boundary == Boundary::Periodic;
  j["options"] = c.options;
  j["step"] = c.step;
  std::vector<double> x;
  // Vectors are flattened into x, y, z triples, so two particles give six doubles.
  for (const auto& v : c.X) x.insert(x.end(), {v.x, v.y, v.z});
  j["X"] = x;
  x.clear();
  for (const auto& v : c.V) x.insert(x.end(), {v.x, v.y, v.z});
  j["V"] = x;
  j["reals"] = c.reals;
  j["integers"] = c.integers;
  const std::string temp = path + ".stubtmp";
  {
    std::ofstream out(temp);
    out << j.dump();
    if (!out.flush()) throw CheckpointError("cannot write " + path);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) throw CheckpointError("cannot write " + path);
}

// Reads back what WriteCheckpoint wrote. The non-throwing parse turns malformed JSON or an
// unreadable file into a non-object, which becomes CheckpointError.
Checkpoint ReadCheckpoint(const std::string& path) {
  std::ifstream in(path);
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) throw CheckpointError(path + " is not a checkpoint");
  Checkpoint c;
  c.params.N = j["N"];
  c.params.Xmax = j["box"][0];
  c.params.Ymax = j["box"][1];
  c.params.Zmax = j["box"][2];
  c.params.m = j["m"];
  c.params.r = j["r"];
  c.params.dt = j["dt"];
  c.params.time = j["time"];
  c.params.boundary = j["periodic"].get<bool>() ? Boundary::Periodic : Boundary::Walls;
  c.options = j["options"];
  c.step = j["step"];
  // Time is recomputed from step and dt: step 200 at dt 0.005 gives 1.0.
  c.time = static_cast<double>(c.step) * c.params.dt;
  const std::vector<double> x = j["X"], v = j["V"];
  // Triples are rebuilt in order, and one or two trailing values that do not complete a triple are
  // dropped.
  for (std::size_t k = 0; k + 2 < x.size(); k += 3) c.X.push_back({x[k], x[k + 1], x[k + 2]});
  for (std::size_t k = 0; k + 2 < v.size(); k += 3) c.V.push_back({v[k], v[k + 1], v[k + 2]});
  c.reals = j["reals"].get<std::map<std::string, std::vector<double>>>();
  c.integers = j["integers"].get<std::map<std::string, std::vector<std::int64_t>>>();
  return c;
}

}  // namespace gasbox
