#pragma once

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "measure/Observable.h"
#include "model/GasParams.h"
#include "model/Mixture.h"
#include "model/Vectors.h"
#include "model/WallStep.h"

namespace gasbox {

// One row of the thermo file.
struct ThermoRow {
  std::int64_t step;
  double time;
  WallImpulse impulse;  // in this step
  double pressure;      // running, over the steps so far
  double kinetic;
  double temperature;  // per particle
  std::uint64_t contacts;
  // This sample's own pressures, for an error analysis of one's own, and the running virial
  // pressure; NaN where the run has none (walls in a periodic box, the virial with time steps).
  double samplePressure = NAN;
  double sampleVirialPressure = NAN;
  double virialPressure = NAN;
};

// The thermo file's columns: those of every version, and since 1.2 the sample's own pressures.
enum class ThermoColumns { Classic, WithSamples };

// The header line of the columns, newline included.
const std::string& ThermoHeader(ThermoColumns columns = ThermoColumns::WithSamples);
void WriteThermoHeader(std::ostream& out, ThermoColumns columns = ThermoColumns::WithSamples);
void WriteThermoRow(std::ostream& out, const ThermoRow& row,
                    ThermoColumns columns = ThermoColumns::WithSamples);

// The extended XYZ column of each sphere's species (from 0), where the gas has several sizes.
inline constexpr const char* kXyzSpeciesColumn = "species_index";

// One extended XYZ frame. sizes: each particle's radius, species and mass, where the gas has
// several sizes (their columns then hold each one's).
void WriteXyzFrame(std::ostream& out, const GasParams& p, std::int64_t step,
                   const std::vector<coord3D>& X, const std::vector<coord3D>& V,
                   const ParticleSizes* sizes = nullptr);
// The same in pieces: the header of a frame of `count` particles, then their lines, a run of
// them at a time, the first of them particle `first`.
void WriteXyzHeader(std::ostream& out, const GasParams& p, std::int64_t step, std::uint64_t count,
                    const ParticleSizes* sizes = nullptr);
void WriteXyzLines(std::ostream& out, const GasParams& p, const coord3D* X, const coord3D* V,
                   std::uint64_t rows, const ParticleSizes* sizes = nullptr,
                   std::uint64_t first = 0);

// An observable's table as CSV: the columns' names, then a row an entry; a cell not finite is
// left empty unless its column is written always.
void WriteTable(std::ostream& out, const Table& table);

// Shortest text that reads back as the same double.
std::string Exact(double v);

}  // namespace gasbox
