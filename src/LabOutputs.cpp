/*
 * An output is written under a hidden temporary name in the target's directory, and Commit
 * flushes, closes and renames it over the target; the destructor removes any temporary that was
 * never committed. Construction creates the temporary straight away, so a bad target fails before
 * any work is done. The caller writes through stream(), may call Check at any point, and must call
 * Commit last. The rest of the code formats text: Exact gives the shortest text that reads back as
 * the same double, and the thermo CSV rows and extended XYZ frames are built from it.
 */
#include "LabOutputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace gasbox {

namespace {

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

OutputFile::OutputFile(std::string option, std::string target)
    : option_(std::move(option)), target_(std::move(target)) {
  // For a target "out/run.csv" the pattern becomes "out/.run.csv.tmp-XXXXXX". A bare "run.csv" has
  // an empty parent, so it uses "." and becomes "./.run.csv.tmp-XXXXXX".
  const std::filesystem::path path(target_);
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string hidden = ".";
  hidden.append(path.filename().string()).append(".tmp-XXXXXX");
  std::string pattern = (dir / hidden).string();
  // This check runs before mkstemp, so nothing is created for a directory target or for a path
  // with no file name, such as one ending in a slash.
  if (path.filename().empty() || std::filesystem::is_directory(path)) {
    throw OutputError{2, option_ + " must name a file that can be created; " + Quoted(target_) +
                             " is a directory"};
  }
  // mkstemp replaces the six X characters in the buffer itself, which is why pattern is passed
  // mutably and then stored as temp_.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    throw OutputError{2, option_ + " must name a file that can be created; " + Quoted(target_) +
                             ": " + std::strerror(errno)};
  }
  // mkstemp makes the file private; give it the permissions a plain create would.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  temp_ = pattern;
  // The file already exists and is empty; trunc reopens it for the stream without creating it a
  // second time.
  stream_.open(temp_, std::ios::binary | std::ios::trunc);
  if (!stream_) {
    // Removed here because the destructor does not run when the constructor throws.
    std::remove(temp_.c_str());
    throw OutputError{2, option_ + " must name a file that can be created; " + Quoted(target_)};
  }
}

// Any exit without Commit, including an exception thrown by Check or by rename, lands here and
// leaves the target as it was.
OutputFile::~OutputFile() {
  if (!committed_) {
    stream_.close();
    std::remove(temp_.c_str());
  }
}

void OutputFile::Check() {
  if (!stream_) throw OutputError{1, "writing " + Quoted(target_) + " failed"};
}

// The flush and the close are each checked, so buffered write errors surface before the rename.
// The temporary is in the target's directory, so rename replaces the target in one step.
// committed_ is set only after the rename succeeds, so on failure the destructor still removes the
// temporary.
void OutputFile::Commit() {
  stream_.flush();
  Check();
  stream_.close();
  Check();
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    throw OutputError{1, "writing " + Quoted(target_) + " failed: " + std::strerror(errno)};
  }
  committed_ = true;
}

// The shortest text of a double is at most 24 characters, so 32 is enough. If to_chars reports an
// error, the result is empty.
std::string Exact(double v) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, ec == std::errc{} ? end : buffer);
}

void WriteThermoHeader(std::ostream& out) {
  out << "step,time,impulse,impulse_x_low,impulse_x_high,impulse_y_low,impulse_y_high,"
         "impulse_z_low,impulse_z_high,pressure,kinetic_energy,temperature,contacts\n";
}

// The total impulse is the sum of the per-wall entries and is written ahead of them, matching the
// header's column order.
void WriteThermoRow(std::ostream& out, const ThermoRow& row) {
  double total = 0;
  for (double w : row.impulse) total += w;
  out << row.step << ',' << Exact(row.time) << ',' << Exact(total);
  for (double w : row.impulse) out << ',' << Exact(w);
  out << ',' << Exact(row.pressure) << ',' << Exact(row.kinetic) << ',' << Exact(row.temperature)
      << ',' << row.contacts << '\n';
}

void WriteXyzFrame(std::ostream& out, const GasParams& p, std::int64_t step,
                   const std::vector<coord3D>& X, const std::vector<coord3D>& V) {
  // The box is written as a diagonal lattice, and the frame time is step times dt.
  out << X.size() << '\n'
      << "Lattice=\"" << Exact(p.Xmax) << " 0 0 0 " << Exact(p.Ymax) << " 0 0 0 " << Exact(p.Zmax)
      << "\" Properties=species:S:1:pos:R:3:vel:R:3 Time="
      << Exact(static_cast<double>(step) * p.dt) << " Step=" << step << " pbc=\"F F F\"\n";
  // Formatted into one buffer a particle: the dump of millions of particles is bound by this.
  char line[8 * 32];
  // The buffer holds 256 bytes. That covers 'X', six values of at most 24 characters each with
  // their spaces, and the newline. V must have at least as many entries as X.
  for (std::size_t i = 0; i < X.size(); ++i) {
    char* at = line;
    *at++ = 'X';
    for (double v : {X[i].x, X[i].y, X[i].z, V[i].x, V[i].y, V[i].z}) {
      *at++ = ' ';
      at = std::to_chars(at, line + sizeof line, v).ptr;
    }
    *at++ = '\n';
    out.write(line, at - line);
  }
}

}  // namespace gasbox
