#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "GasParams.h"
#include "Vectors.h"
#include "WallStep.h"

namespace gasbox {

// A failure to create or write an output; status 2 before the run starts, 1 during it.
struct OutputError {
  int status;
  std::string message;
};

// An output written under a hidden temporary name beside its target and renamed over it only
// when complete, so a failed or interrupted run never leaves a partial file behind.
class OutputFile {
 public:
  // Creates the temporary file now, so an unwritable target is reported before the run.
  OutputFile(std::string option, std::string target);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  std::ostream& stream() { return stream_; }
  const std::string& tempPath() const { return temp_; }
  const std::string& target() const { return target_; }
  // Throws OutputError (status 1) once the stream has failed.
  void Check();
  void Commit();

 private:
  std::string option_;
  std::string target_;
  std::string temp_;
  std::ofstream stream_;
  bool committed_ = false;
};

// One row of the thermo file.
struct ThermoRow {
  std::int64_t step;
  double time;
  WallImpulse impulse;  // in this step
  double pressure;      // running, over the steps so far
  double kinetic;
  double temperature;  // per particle
  std::uint64_t contacts;
};

void WriteThermoHeader(std::ostream& out);
void WriteThermoRow(std::ostream& out, const ThermoRow& row);

// One extended XYZ frame.
void WriteXyzFrame(std::ostream& out, const GasParams& p, std::int64_t step,
                   const std::vector<coord3D>& X, const std::vector<coord3D>& V);

// Shortest text that reads back as the same double.
std::string Exact(double v);

}  // namespace gasbox
