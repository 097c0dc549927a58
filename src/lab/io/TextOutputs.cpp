#include "lab/io/TextOutputs.h"

#include <charconv>
#include <cmath>

namespace gasbox {

std::string Exact(double v) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, ec == std::errc{} ? end : buffer);
}

namespace {

// A real column's number as pandas and other readers keep its type: 2 is written "2.0", or a
// column of whole values would read as integers.
std::string Real(double v) {
  std::string text = Exact(v);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

const std::string& ThermoHeader(ThermoColumns columns) {
  static const std::string classic = [] {
    std::string header = "step,time,impulse";
    for (int w = 0; w < kFaces; ++w) header += ",impulse_" + FaceName(w);
    return header + ",pressure,kinetic_energy,temperature,contacts\n";
  }();
  static const std::string samples = classic.substr(0, classic.size() - 1) +
                                     ",sample_pressure,sample_virial_pressure,virial_pressure\n";
  return columns == ThermoColumns::Classic ? classic : samples;
}

void WriteThermoHeader(std::ostream& out, ThermoColumns columns) { out << ThermoHeader(columns); }

void WriteThermoRow(std::ostream& out, const ThermoRow& row, ThermoColumns columns) {
  double total = 0;
  for (double w : row.impulse) total += w;
  out << row.step << ',' << Real(row.time) << ',' << Real(total);
  for (double w : row.impulse) out << ',' << Real(w);
  // The running pressure is empty where the run has none: a periodic box of time steps.
  out << ',';
  if (!std::isnan(row.pressure)) out << Real(row.pressure);
  out << ',' << Real(row.kinetic) << ',' << Real(row.temperature) << ',' << row.contacts;
  if (columns == ThermoColumns::WithSamples) {
    // Empty where the run has no such figure: pandas reads NaN, and the column stays real.
    for (double v : {row.samplePressure, row.sampleVirialPressure, row.virialPressure}) {
      out << ',';
      if (!std::isnan(v)) out << Real(v);
    }
  }
  out << '\n';
}

void WriteXyzHeader(std::ostream& out, const GasParams& p, std::int64_t step, std::uint64_t count,
                    const ParticleSizes* sizes) {
  const Box box = BoxOf(p);
  // ASE reads "species" as the element symbol, so a sphere's species number is a column of its
  // own, after those a gas of one size has.
  out << count << '\n'
      << "Lattice=\"" << Exact(box.L[0]) << " 0 0 0 " << Exact(box.L[1]) << " 0 0 0 "
      << Exact(box.L[2])
      << "\" Properties=species:S:1:pos:R:3:vel:R:3:radius:R:1:masses:R:1:momenta:R:3";
  if (sizes && Sized(*sizes)) out << ':' << kXyzSpeciesColumn << ":I:1";
  out << " Time=" << Exact(static_cast<double>(step) * p.dt) << " Step=" << step << " pbc=\"";
  for (int a = 0; a < 3; ++a)
    out << (a > 0 ? " " : "") << (IsPeriodic(box.boundary, a) ? 'T' : 'F');
  out << "\"\n";
}

namespace {

// The lines of spheres of several sizes: each one's radius and mass, and its species last.
void WriteSizedXyzLines(std::ostream& out, const GasParams& p, const coord3D* X, const coord3D* V,
                        std::uint64_t rows, const ParticleSizes& z, std::uint64_t first) {
  char line[16 * 32];
  for (std::uint64_t k = 0; k < rows; ++k) {
    const std::uint64_t i = first + k;
    const double m = MassOf(z, static_cast<std::uint32_t>(i), p.m);
    char* at = line;
    *at++ = 'X';
    for (double v : {X[k].x, X[k].y, X[k].z, V[k].x, V[k].y, V[k].z, z.r[i], m, m * V[k].x,
                     m * V[k].y, m * V[k].z}) {
      *at++ = ' ';
      at = std::to_chars(at, line + sizeof line, v).ptr;
    }
    *at++ = ' ';
    at = std::to_chars(at, line + sizeof line, z.species[i]).ptr;
    *at++ = '\n';
    out.write(line, at - line);
  }
}

}  // namespace

void WriteXyzLines(std::ostream& out, const GasParams& p, const coord3D* X, const coord3D* V,
                   std::uint64_t rows, const ParticleSizes* sizes, std::uint64_t first) {
  if (sizes && Sized(*sizes)) {
    WriteSizedXyzLines(out, p, X, V, rows, *sizes, first);
    return;
  }
  // Formatted into one buffer a particle: the dump of millions of particles is bound by this.
  // After position and velocity, what ASE and OVITO read: the radius, the mass, and the momentum
  // (ASE's velocities are momenta over masses).
  char line[16 * 32];
  const double m = p.m;
  for (std::uint64_t i = 0; i < rows; ++i) {
    char* at = line;
    *at++ = 'X';
    for (double v : {X[i].x, X[i].y, X[i].z, V[i].x, V[i].y, V[i].z, p.r, m, m * V[i].x, m * V[i].y,
                     m * V[i].z}) {
      *at++ = ' ';
      at = std::to_chars(at, line + sizeof line, v).ptr;
    }
    *at++ = '\n';
    out.write(line, at - line);
  }
}

void WriteXyzFrame(std::ostream& out, const GasParams& p, std::int64_t step,
                   const std::vector<coord3D>& X, const std::vector<coord3D>& V,
                   const ParticleSizes* sizes) {
  WriteXyzHeader(out, p, step, X.size(), sizes);
  WriteXyzLines(out, p, X.data(), V.data(), X.size(), sizes);
}

void WriteTable(std::ostream& out, const Table& table) {
  for (std::size_t c = 0; c < table.size(); ++c) out << (c ? "," : "") << table[c].name;
  out << '\n';
  const std::size_t rows = table.empty() ? 0 : table.front().values.size();
  for (std::size_t k = 0; k < rows; ++k) {
    for (std::size_t c = 0; c < table.size(); ++c) {
      if (c) out << ',';
      const double v = table[c].values[k];
      if (table[c].always || std::isfinite(v)) out << Exact(v);
    }
    out << '\n';
  }
}

}  // namespace gasbox
