#include "lab/io/FrameReader.h"

#include <H5PLpublic.h>
#include <fcntl.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>

#include "lab/h5md/Hdf5.h"
#include "lab/h5md/Trajectory.h"
#include "lab/io/SafeFiles.h"
#include "lab/io/TextOutputs.h"

namespace gasbox {

namespace {

[[noreturn]] void Refuse(const std::string& why) { throw ConfigurationError(why); }

// No line of a configuration is near this long: a longer one is not read into memory.
constexpr std::size_t kMaxLine = 1 << 20;
// Deflate expands a byte to at most about a thousand: a frame's data cannot be larger than this
// many times the file.
constexpr std::uint64_t kMostExpansion = 1100;

std::int64_t ResolveFrame(std::int64_t frame, std::int64_t frames) {
  const std::int64_t k = frame < 0 ? frames + frame : frame;
  if (k < 0 || k >= frames) throw FrameOutOfRange{frames};
  return k;
}

void CheckCount(std::uint64_t n, std::uint32_t maxParticles) {
  if (n == 0) Refuse("its frame holds no particles");
  if (n > maxParticles) {
    Refuse("its frame holds " + std::to_string(n) + " particles, more than the available memory " +
           "holds (" + std::to_string(maxParticles) + ")");
  }
}

// --- Extended XYZ ---

// The file's lines one at a time, none longer than kMaxLine.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its end, or false at the end of the file.
  bool Next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      if (at_ == end_) {
        const ssize_t got = read(fd_, buffer_.get(), kBuffer);
        if (got < 0) Refuse(std::string("cannot be read: ") + std::strerror(errno));
        start_ += static_cast<off_t>(end_);
        at_ = end_ = 0;
        if (got == 0) {
          if (!any) return false;
          ++number_;
          return true;
        }
        end_ = static_cast<std::size_t>(got);
      }
      any = true;
      const char* from = buffer_.get() + at_;
      const void* nl = std::memchr(from, '\n', end_ - at_);
      const std::size_t take =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - from) : end_ - at_;
      if (line.size() + take > kMaxLine) {
        Refuse("line " + std::to_string(number_ + 1) + " is longer than " +
               std::to_string(kMaxLine >> 20) + " MiB");
      }
      line.append(from, take);
      at_ += take;
      if (nl) {
        ++at_;
        ++number_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
    }
  }

  // Where the next line begins, and its number less one.
  off_t Offset() const { return start_ + static_cast<off_t>(at_); }
  std::uint64_t Number() const { return number_; }

  void Seek(off_t offset, std::uint64_t number) {
    if (lseek(fd_, offset, SEEK_SET) != offset) {
      Refuse(std::string("cannot be read: ") + std::strerror(errno));
    }
    start_ = offset;
    at_ = end_ = 0;
    number_ = number;
  }

 private:
  static constexpr std::size_t kBuffer = 1 << 16;
  int fd_;
  std::unique_ptr<char[]> buffer_{new char[kBuffer]};
  std::size_t at_ = 0, end_ = 0;
  off_t start_ = 0;  // where the buffer's contents begin in the file
  std::uint64_t number_ = 0;
};

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    const std::size_t from = at;
    while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    if (at > from) fields.push_back(line.substr(from, at - from));
  }
  return fields;
}

std::optional<double> Real(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Count(const std::string& line) {
  const std::vector<std::string> f = Fields(line);
  if (f.size() != 1) return std::nullopt;
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), n);
  if (ec != std::errc{} || ptr != f[0].data() + f[0].size()) return std::nullopt;
  return n;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The comment line's key=value pairs, keys in lower case; none where the line is free text
// that does not read as pairs (a plain XYZ file's comment).
std::vector<std::pair<std::string, std::string>> KeyValues(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t at = 0;
  auto word = [&](bool isKey) -> std::optional<std::string> {
    std::string out;
    if (at < line.size() && line[at] == '"') {
      for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        out += line[at];
      }
      if (at == line.size()) return std::nullopt;
      ++at;
      return out;
    }
    if (!isKey && at < line.size() && (line[at] == '{' || line[at] == '[')) {
      const char close = line[at] == '{' ? '}' : ']';
      const std::size_t end = line.find(close, at);
      if (end == std::string::npos) return std::nullopt;
      out = line.substr(at + 1, end - at - 1);
      at = end + 1;
      for (char& c : out) c = c == ',' ? ' ' : c;
      return out;
    }
    while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at])) &&
           (!isKey || line[at] != '=')) {
      out += line[at++];
    }
    return out;
  };
  for (;;) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    if (at == line.size()) return pairs;
    const auto key = word(true);
    if (!key) return {};
    while (at < line.size() && line[at] == ' ') ++at;
    std::optional<std::string> value = std::string("T");
    if (at < line.size() && line[at] == '=') {
      ++at;
      while (at < line.size() && line[at] == ' ') ++at;
      value = word(false);
      if (!value) return {};
    }
    pairs.emplace_back(Lower(*key), *value);
  }
}

// The columns the comment's Properties gives: where each one we read begins, and how many
// there are in all.
struct Columns {
  std::size_t total = 0;
  std::optional<std::size_t> pos, vel, momenta, masses, radius, species;
};

Columns ReadProperties(const std::string& properties) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = properties.find(':', from)) != std::string::npos; from = at + 1) {
    parts.push_back(properties.substr(from, at - from));
  }
  parts.push_back(properties.substr(from));
  if (parts.size() % 3 != 0) Refuse("Properties is not name:type:columns triples");
  Columns c;
  for (std::size_t k = 0; k < parts.size(); k += 3) {
    const std::string name = Lower(parts[k]), type = parts[k + 1];
    const auto cols = Count(parts[k + 2]);
    if (type.size() != 1 || std::string("SRIL").find(type[0]) == std::string::npos || !cols ||
        *cols == 0 || *cols > 1000) {
      Refuse("Properties has a column " + Quote(parts[k], 40) + " of type " + Quote(type, 8) +
             " and count " + Quote(parts[k + 2], 20) + ", not one ASE reads");
    }
    auto take = [&](std::optional<std::size_t>& slot, std::uint64_t want) {
      if (type != "R" || *cols != want) {
        Refuse("Properties has " + name + " as " + type + ":" + parts[k + 2] +
               ", not R:" + std::to_string(want));
      }
      slot = c.total;
    };
    if (name == "pos") take(c.pos, 3);
    if (name == "vel" || name == "velo") take(c.vel, 3);
    if (name == "momenta") take(c.momenta, 3);
    if (name == "masses") take(c.masses, 1);
    if (name == "radius") take(c.radius, 1);
    if (name == kXyzSpeciesColumn) {
      if (type != "I" || *cols != 1) {
        Refuse("Properties has " + name + " as " + type + ":" + parts[k + 2] + ", not I:1");
      }
      c.species = c.total;
    }
    c.total += *cols;
  }
  if (!c.pos) Refuse("Properties has no pos:R:3 column");
  return c;
}

bool Truth(const std::string& word) {
  const std::string w = Lower(word);
  if (w == "t" || w == "true" || w == "1") return true;
  if (w == "f" || w == "false" || w == "0") return false;
  Refuse("pbc holds " + Quote(word, 20) + ", neither T nor F");
}

// The comment's box and boundary.
void ReadComment(const std::vector<std::pair<std::string, std::string>>& pairs, Configuration& c,
                 Columns& columns) {
  std::string properties = "species:S:1:pos:R:3";
  for (const auto& [key, value] : pairs) {
    if (key == "properties") properties = value;
    if (key == "lattice") {
      const std::vector<std::string> f = Fields(value);
      std::vector<double> v;
      for (const std::string& item : f) v.push_back(Real(item).value_or(NAN));
      const bool nine = v.size() == 9;
      for (std::size_t k = 0; nine && k < 9; ++k) {
        if (!std::isfinite(v[k])) Refuse("Lattice holds " + Quote(f[k], 30) + ", not a number");
      }
      if (!nine) Refuse("Lattice is not nine numbers");
      if (v[1] != 0 || v[2] != 0 || v[3] != 0 || v[5] != 0 || v[6] != 0 || v[7] != 0 ||
          !(v[0] > 0 && v[4] > 0 && v[8] > 0)) {
        Refuse("Lattice " + Quote(value, 120) +
               " is not a box along x, y and z: gasbox takes only an orthorhombic cell, "
               "\"a 0 0 0 b 0 0 0 c\" with a, b, c positive (not a triclinic or rotated one)");
      }
      c.box = {v[0], v[4], v[8]};
    }
    if (key == "pbc") {
      const std::vector<std::string> f = Fields(value);
      if (f.size() != 3) Refuse("pbc is not three of T and F");
      Boundaries b;
      for (int k = 0; k < 3; ++k) b[k] = Truth(f[k]) ? Boundary::Periodic : Boundary::Walls;
      c.boundary = b;
    }
  }
  columns = ReadProperties(properties);
}

// A sphere's species as a file gives it: a whole number below the most species a gas has.
std::uint16_t SpeciesIndex(double v, const std::string& where) {
  if (!(v >= 0 && v < static_cast<double>(kMostSpecies) && v == std::floor(v))) {
    Refuse(where + " has the species " + Exact(v) + "; species are whole numbers from 0 to " +
           std::to_string(kMostSpecies - 1));
  }
  return static_cast<std::uint16_t>(v);
}

// Widens the range of radii the file gives by r.
void TakeRadius(Configuration& c, double r) {
  if (!(std::isfinite(r) && r >= 0)) Refuse("a sphere has the radius " + Exact(r));
  if (!c.radii) c.radii = std::array<double, 2>{r, r};
  (*c.radii)[0] = std::min((*c.radii)[0], r);
  (*c.radii)[1] = std::max((*c.radii)[1], r);
}

Configuration ReadXyz(int fd, std::int64_t frame, std::uint32_t maxParticles) {
  LineReader in(fd);
  // Where each frame begins: the chosen one is read in a second pass.
  std::vector<std::pair<off_t, std::uint64_t>> starts;
  std::string line;
  for (;;) {
    const off_t offset = in.Offset();
    const std::uint64_t number = in.Number();
    if (!in.Next(line)) break;
    if (Fields(line).empty()) {
      // Blank lines may end the file.
      while (in.Next(line)) {
        if (!Fields(line).empty()) {
          Refuse("line " + std::to_string(in.Number()) + " follows a blank line; a frame " +
                 "begins with its particle count");
        }
      }
      break;
    }
    const auto n = Count(line);
    if (!n) {
      Refuse(starts.empty()
                 ? "it is not a configuration: neither H5MD (no HDF5 signature) nor "
                   "extended XYZ (its first line is not a particle count)"
                 : "line " + std::to_string(in.Number()) + " is not the particle count of frame " +
                       std::to_string(starts.size()));
    }
    starts.emplace_back(offset, number);
    for (std::uint64_t k = 0; k <= *n; ++k) {
      if (!in.Next(line)) {
        Refuse("frame " + std::to_string(starts.size() - 1) + " is cut short: it has " +
               std::to_string(k == 0 ? 0 : k - 1) + " of its " + std::to_string(*n) +
               " particle lines" + (k == 0 ? " and no comment line" : ""));
      }
    }
  }
  if (starts.empty()) Refuse("it is empty");
  Configuration c;
  c.frames = static_cast<std::int64_t>(starts.size());
  c.frame = ResolveFrame(frame, c.frames);
  in.Seek(starts[c.frame].first, starts[c.frame].second);
  in.Next(line);
  const std::uint64_t n = *Count(line);
  CheckCount(n, maxParticles);
  in.Next(line);
  Columns columns;
  ReadComment(KeyValues(line), c, columns);
  std::vector<double> masses;
  const bool anyV = columns.vel || columns.momenta;
  for (std::uint64_t i = 0; i < n; ++i) {
    in.Next(line);
    const std::vector<std::string> f = Fields(line);
    const std::string where = "line " + std::to_string(in.Number());
    if (f.size() != columns.total) {
      Refuse(where + " has " + std::to_string(f.size()) + " columns where Properties gives " +
             std::to_string(columns.total));
    }
    auto number = [&](std::size_t k) {
      const auto v = Real(f[k]);
      if (!v)
        Refuse(where + " column " + std::to_string(k + 1) + " is not a number: " + Quote(f[k], 40));
      return *v;
    };
    auto vector = [&](std::size_t k) { return coord3D{number(k), number(k + 1), number(k + 2)}; };
    c.X.push_back(vector(*columns.pos));
    if (anyV) c.V.push_back(vector(columns.vel ? *columns.vel : *columns.momenta));
    if (columns.masses) masses.push_back(number(*columns.masses));
    if (columns.radius) {
      c.radius.push_back(number(*columns.radius));
      TakeRadius(c, c.radius.back());
    }
    if (columns.species) c.species.push_back(SpeciesIndex(number(*columns.species), where));
  }
  c.mass = masses;
  if (!columns.vel && columns.momenta) {
    c.momenta = !columns.masses;
    for (std::size_t i = 0; i < masses.size(); ++i) {
      if (!(std::isfinite(masses[i]) && masses[i] > 0)) {
        Refuse("particle " + std::to_string(i) + " has the mass " + Exact(masses[i]) +
               "; masses are positive");
      }
      // Divided, as ASE reads its velocities.
      c.V[i] = {c.V[i].x / masses[i], c.V[i].y / masses[i], c.V[i].z / masses[i]};
    }
  }
  return c;
}

// --- H5MD ---

herr_t CollectName(hid_t, const char* name, const H5L_info_t*, void* data) {
  try {
    static_cast<std::vector<std::string>*>(data)->emplace_back(name);
    return 0;
  } catch (...) {
    return -1;
  }
}

class H5mdFile {
 public:
  H5mdFile(const std::string& path, std::uint64_t size) : size_(size) {
    h5::Silence();
    // Filters come only from the library itself: no plugin is loaded for a file.
    H5PLset_loading_state(0);
    lapl_ = h5::NoExternalLinks();
    h5::Handle fapl = h5::Check(H5Pcreate(H5P_FILE_ACCESS), "file access properties");
    h5::Check(H5Pset_fclose_degree(fapl, H5F_CLOSE_STRONG), "file access properties");
    h5::Check(H5Pset_file_locking(fapl, false, true), "file access properties");
    file_ = h5::Handle(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl));
    if (!file_.valid()) {
      const std::string reason = h5::LastReason();
      Refuse("it cannot be opened as HDF5" + (reason.empty() ? "" : ": " + reason));
    }
  }

  // Whether path exists, every link on the way a hard or soft one.
  bool Exists(const std::string& path) const {
    for (std::size_t at = path.find('/');; at = path.find('/', at + 1)) {
      const std::string prefix = path.substr(0, at);
      if (H5Lexists(file_, prefix.c_str(), lapl_) <= 0) return false;
      H5L_info_t info;
      h5::Check(H5Lget_info(file_, prefix.c_str(), &info, lapl_), "reading the link " + prefix);
      if (info.type != H5L_TYPE_HARD && info.type != H5L_TYPE_SOFT) {
        Refuse(Printable(prefix, 80) + " is a link to another file, which gasbox does not follow");
      }
      if (at == std::string::npos) return true;
    }
  }

  h5::Handle Open(const std::string& path) const {
    if (!Exists(path)) Refuse("it has no " + Printable(path, 80));
    return h5::Check(H5Oopen(file_, path.c_str(), lapl_), "opening " + path);
  }

  std::vector<std::string> Groups(const std::string& path) const {
    h5::Handle group = Open(path);
    std::vector<std::string> names, groups;
    h5::Check(H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, nullptr, CollectName, &names),
              "listing " + path);
    for (const std::string& name : names) {
      const std::string child = path + "/" + name;
      if (Exists(child) && H5Iget_type(Open(child)) == H5I_GROUP) groups.push_back(name);
    }
    return groups;
  }

  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_;
  h5::Handle lapl_;
  h5::Handle file_;
};

// Texts of an attribute, fixed- or variable-length, trimmed of padding.
std::vector<std::string> TextAttribute(hid_t object, const std::string& where, const char* name) {
  const std::string shown = where + " attribute " + name;
  h5::Handle attr = h5::Check(H5Aopen(object, name, H5P_DEFAULT), "opening " + shown);
  h5::Handle type = h5::Check(H5Aget_type(attr), "type of " + shown);
  h5::Handle space = h5::Check(H5Aget_space(attr), "dataspace of " + shown);
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  if (H5Tget_class(type) != H5T_STRING || n < 1 || n > 16) Refuse(shown + " is not a few texts");
  if (H5Tis_variable_str(type) <= 0) {
    const std::size_t size = H5Tget_size(type);
    if (size == 0 || size > 4096) Refuse(shown + " is not a few texts");
  }
  std::vector<std::string> texts = h5::ReadTexts(attr, type, static_cast<std::size_t>(n), shown);
  for (std::string& t : texts) {
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  }
  return texts;
}

// A unit, where the writer gave one, must be ours: nothing is converted.
void CheckUnit(hid_t object, const std::string& where, const std::string& ours) {
  if (H5Aexists(object, "unit") <= 0) return;
  const std::vector<std::string> unit = TextAttribute(object, where, "unit");
  if (unit.size() != 1 || unit[0] != ours) {
    Refuse(where + " is in " + Quote(unit.empty() ? "" : unit[0], 40) + "; gasbox reads only " +
           Quote(ours) + " (or no unit) and converts none");
  }
}

// A dataset of numbers kept in this file, through the library's own filters.
std::vector<hsize_t> CheckDataset(hid_t set, const std::string& where) {
  if (H5Iget_type(set) != H5I_DATASET) Refuse(where + " is not a dataset");
  h5::Handle type = h5::Check(H5Dget_type(set), "type of " + where);
  const H5T_class_t cls = H5Tget_class(type);
  if (cls != H5T_FLOAT && cls != H5T_INTEGER) Refuse(where + " does not hold numbers");
  h5::Handle create = h5::Check(H5Dget_create_plist(set), "properties of " + where);
  const H5D_layout_t layout = H5Pget_layout(create);
  if ((layout != H5D_CONTIGUOUS && layout != H5D_COMPACT && layout != H5D_CHUNKED) ||
      H5Pget_external_count(create) != 0) {
    Refuse(where + " keeps its data in other files, which gasbox does not read");
  }
  const int filters = H5Pget_nfilters(create);
  for (int k = 0; k < filters; ++k) {
    unsigned flags = 0, config = 0;
    std::size_t elements = 0;
    const H5Z_filter_t id = H5Pget_filter2(create, static_cast<unsigned>(k), &flags, &elements,
                                           nullptr, 0, nullptr, &config);
    if (id != H5Z_FILTER_DEFLATE && id != H5Z_FILTER_SHUFFLE && id != H5Z_FILTER_FLETCHER32) {
      Refuse(where + " is compressed by a filter gasbox does not read (HDF5 filter " +
             std::to_string(id) + "); deflate and shuffle are read");
    }
  }
  h5::Handle space = h5::Check(H5Dget_space(set), "dataspace of " + where);
  const int rank = H5Sget_simple_extent_ndims(space);
  if (rank < 0 || rank > 3) Refuse(where + " has " + std::to_string(rank) + " dimensions");
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0) {
    h5::Check(herr_t{-1}, "dataspace of " + where);
  }
  return dims;
}

std::string Shape(const std::vector<hsize_t>& dims) {
  std::string s = "[";
  for (std::size_t d = 0; d < dims.size(); ++d) s += (d ? ", " : "") + std::to_string(dims[d]);
  return s + "]";
}

// An element's values: a dataset, or a group holding it as value; time-dependent where it has
// one more dimension than a frame.
struct Element {
  h5::Handle set;
  std::string where;
  std::vector<hsize_t> dims;
  bool timed = false;
  hsize_t frames = 1;
};

Element OpenElement(const H5mdFile& f, const std::string& path, std::size_t frameRank,
                    const std::string& unit) {
  Element e;
  h5::Handle object = f.Open(path);
  e.where = path;
  if (H5Iget_type(object) == H5I_GROUP) {
    CheckUnit(object, path, unit);
    e.where = path + "/value";
    e.set = f.Open(e.where);
  } else {
    e.set = std::move(object);
  }
  e.dims = CheckDataset(e.set, e.where);
  CheckUnit(e.set, e.where, unit);
  e.timed = e.dims.size() == frameRank + 1;
  if (!e.timed && e.dims.size() != frameRank) {
    Refuse(e.where + " has the shape " + Shape(e.dims) + ", neither a frame nor frames of one");
  }
  if (e.timed) e.frames = e.dims[0];
  return e;
}

// Data never written reads as the fill value, which no writer meant as a configuration: the
// chunks of the part read (or a contiguous dataset) must be stored, and hold at least what
// deflate could expand to its values.
void CheckWritten(const Element& e, hsize_t frame, const std::vector<hsize_t>& start,
                  const std::vector<hsize_t>& size) {
  const std::string part = (e.timed ? "frame " + std::to_string(frame) + " of " : "") + e.where;
  const std::string unwritten =
      part + " was never written (its values would be the fill value, not a configuration)";
  h5::Handle create = h5::Check(H5Dget_create_plist(e.set), "properties of " + e.where);
  h5::Handle type = h5::Check(H5Dget_type(e.set), "type of " + e.where);
  hsize_t values = 1;
  for (const hsize_t n : size) values *= n;
  const double bytes = static_cast<double>(values) * static_cast<double>(H5Tget_size(type));
  const H5D_layout_t layout = H5Pget_layout(create);
  if (layout == H5D_COMPACT || values == 0) return;
  if (layout != H5D_CHUNKED) {
    if (static_cast<double>(H5Dget_storage_size(e.set)) < bytes) Refuse(unwritten);
    return;
  }
  const std::size_t rank = e.dims.size();
  std::vector<hsize_t> chunk(rank), first(rank), count(rank), at(rank), offset(rank);
  if (H5Pget_chunk(create, static_cast<int>(rank), chunk.data()) != static_cast<int>(rank)) {
    h5::Check(herr_t{-1}, "chunks of " + e.where);
  }
  hsize_t covering = 1;
  for (std::size_t d = 0; d < rank; ++d) {
    first[d] = start[d] / chunk[d];
    count[d] = (start[d] + size[d] - 1) / chunk[d] - first[d] + 1;
    covering *= count[d];
  }
  // Each stored chunk takes bytes of the file: more chunks than it stores cannot all be there.
  hsize_t stored = 0;
  h5::Handle space = h5::Check(H5Dget_space(e.set), "dataspace of " + e.where);
  h5::Check(H5Dget_num_chunks(e.set, space, &stored), "chunks of " + e.where);
  if (covering > stored) Refuse(unwritten);
  double held = 0;
  for (hsize_t k = 0; k < covering; ++k) {
    hsize_t rest = k;
    for (std::size_t d = rank; d-- > 0;) {
      at[d] = first[d] + rest % count[d];
      rest /= count[d];
      offset[d] = at[d] * chunk[d];
    }
    unsigned mask = 0;
    haddr_t address = HADDR_UNDEF;
    hsize_t chunkBytes = 0;
    h5::Check(H5Dget_chunk_info_by_coord(e.set, offset.data(), &mask, &address, &chunkBytes),
              "chunks of " + e.where);
    if (address == HADDR_UNDEF) Refuse(unwritten);
    held += static_cast<double>(chunkBytes);
  }
  if (bytes > held * kMostExpansion) Refuse(part + " claims more data than its chunks hold");
}

// One frame of an element, count values of it, as doubles.
std::vector<double> ReadFrame(const Element& e, hsize_t frame, std::uint64_t count) {
  std::vector<hsize_t> start(e.dims.size(), 0), size = e.dims;
  if (e.timed) {
    start[0] = frame;
    size[0] = 1;
  }
  CheckWritten(e, frame, start, size);
  std::vector<double> values(count);
  h5::Handle fileSpace = h5::Check(H5Dget_space(e.set), "dataspace of " + e.where);
  h5::Check(
      H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start.data(), nullptr, size.data(), nullptr),
      "selecting a frame of " + e.where);
  const hsize_t n = count;
  h5::Handle memSpace = h5::Check(H5Screate_simple(1, &n, nullptr), "dataspace");
  h5::Check(H5Dread(e.set, H5T_NATIVE_DOUBLE, memSpace, fileSpace, H5P_DEFAULT, values.data()),
            "reading " + e.where);
  return values;
}

std::vector<coord3D> Triples(const std::vector<double>& v) {
  std::vector<coord3D> out(v.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {v[3 * i], v[3 * i + 1], v[3 * i + 2]};
  return out;
}

void ReadBox(const H5mdFile& f, const std::string& group, std::int64_t frame, hsize_t frames,
             Configuration& c) {
  const std::string where = group + "/box";
  if (!f.Exists(where)) return;
  h5::Handle box = f.Open(where);
  if (H5Iget_type(box) != H5I_GROUP) Refuse(where + " is not a group");
  if (H5Aexists(box, "boundary") > 0) {
    const std::vector<std::string> b = TextAttribute(box, where, "boundary");
    if (b.size() != 3) Refuse(where + " boundary is not one for each of three axes");
    Boundaries read;
    for (int k = 0; k < 3; ++k) {
      if (b[k] == "periodic") {
        read[k] = Boundary::Periodic;
      } else if (b[k] == "none") {
        read[k] = Boundary::Walls;
      } else {
        Refuse(where + " boundary is neither \"periodic\" nor \"none\" on the " + "xyz"[k] +
               " axis");
      }
    }
    c.boundary = read;
  }
  const std::string path = where + "/edges";
  if (!f.Exists(path)) return;
  // Edges [3] and [frames, 3] look alike: a time-dependent box is a group.
  h5::Handle object = f.Open(path);
  Element e;
  e.timed = H5Iget_type(object) == H5I_GROUP;
  e.where = path;
  if (e.timed) {
    CheckUnit(object, path, "nm");
    e.where = path + "/value";
    e.set = f.Open(e.where);
  } else {
    e.set = std::move(object);
  }
  e.dims = CheckDataset(e.set, e.where);
  CheckUnit(e.set, e.where, "nm");
  if (e.timed && e.dims.empty()) Refuse(e.where + " holds no frames");
  if (e.timed) e.frames = e.dims[0];
  const std::vector<hsize_t> frameShape(e.dims.begin() + (e.timed ? 1 : 0), e.dims.end());
  if (frameShape != std::vector<hsize_t>{3} && frameShape != std::vector<hsize_t>{3, 3}) {
    Refuse(e.where + " has the shape " + Shape(e.dims) + ", not [3] or [3, 3] a frame");
  }
  if (e.timed && e.frames != frames) {
    Refuse(e.where + " has " + std::to_string(e.frames) + " frames where the positions have " +
           std::to_string(frames));
  }
  const std::vector<double> v =
      ReadFrame(e, e.timed ? static_cast<hsize_t>(frame) : 0, frameShape.size() == 1 ? 3 : 9);
  std::array<double, 3> L{};
  if (frameShape.size() == 1) {
    L = {v[0], v[1], v[2]};
  } else {
    if (v[1] != 0 || v[2] != 0 || v[3] != 0 || v[5] != 0 || v[6] != 0 || v[7] != 0) {
      Refuse(e.where + " is not a box along x, y and z: gasbox takes only a diagonal one");
    }
    L = {v[0], v[4], v[8]};
  }
  for (double side : L) {
    if (!(std::isfinite(side) && side > 0)) {
      Refuse(e.where + " holds the side " + Exact(side) + "; sides are positive");
    }
  }
  c.box = L;
}

Configuration ReadH5md(const std::string& path, std::uint64_t size, std::int64_t frame,
                       std::uint32_t maxParticles) {
  const H5mdFile f(path, size);
  if (!f.Exists("particles") || H5Iget_type(f.Open("particles")) != H5I_GROUP) {
    Refuse("it is not a configuration: an HDF5 file without a /particles group");
  }
  const std::vector<std::string> groups = f.Groups("particles");
  std::string chosen;
  if (groups.size() == 1) {
    chosen = groups[0];
  } else if (std::find(groups.begin(), groups.end(), "all") != groups.end()) {
    chosen = "all";
  } else if (groups.empty()) {
    Refuse("it has no particle group under /particles");
  } else {
    std::string names;
    for (const std::string& g : groups) names += (names.empty() ? "" : ", ") + Quote(g, 40);
    Refuse("/particles holds several groups (" + names + ") and none is \"all\"");
  }
  const std::string group = "particles/" + chosen;
  const Element position = OpenElement(f, group + "/position", 2, "nm");
  Configuration c;
  c.frames = static_cast<std::int64_t>(std::min<hsize_t>(
      position.frames, static_cast<hsize_t>(std::numeric_limits<std::int64_t>::max())));
  if (c.frames == 0) Refuse(position.where + " holds no frames");
  c.frame = ResolveFrame(frame, c.frames);
  const std::vector<hsize_t> one(position.dims.end() - 2, position.dims.end());
  if (one[1] != 3)
    Refuse(position.where + " has the shape " + Shape(position.dims) + ", not [frames, N, 3]");
  CheckCount(one[0], maxParticles);
  const std::uint64_t n = one[0];
  // A file cannot hold a frame far larger than itself, however well compressed.
  if (n * 3 * sizeof(double) / kMostExpansion > size) {
    Refuse(position.where + " claims more data than the file holds");
  }
  c.X = Triples(ReadFrame(position, static_cast<hsize_t>(c.frame), n * 3));
  if (f.Exists(group + "/velocity")) {
    const Element velocity = OpenElement(f, group + "/velocity", 2, "nm ps-1");
    const std::vector<hsize_t> shape(velocity.dims.end() - 2, velocity.dims.end());
    if (shape != one) {
      Refuse(velocity.where + " has the shape " + Shape(velocity.dims) +
             ", unlike the positions' " + Shape(position.dims));
    }
    if (velocity.timed && velocity.frames != position.frames) {
      Refuse(velocity.where + " has " + std::to_string(velocity.frames) +
             " frames where the positions have " + std::to_string(position.frames));
    }
    c.V = Triples(ReadFrame(velocity, velocity.timed ? static_cast<hsize_t>(c.frame) : 0, n * 3));
  }
  if (f.Exists(group + "/radius")) {
    const Element radius = OpenElement(f, group + "/radius", 1, "nm");
    if (radius.dims.back() != n) {
      Refuse(radius.where + " has the shape " + Shape(radius.dims) + ", not one radius a particle");
    }
    if (radius.timed && radius.frames != position.frames) {
      Refuse(radius.where + " has " + std::to_string(radius.frames) +
             " frames where the positions have " + std::to_string(position.frames));
    }
    c.radius = ReadFrame(radius, radius.timed ? static_cast<hsize_t>(c.frame) : 0, n);
    for (double r : c.radius) TakeRadius(c, r);
  }
  // Fixed in time or a frame of each: each particle's mass and species.
  const auto perParticle = [&](const std::string& name, const std::string& unit) {
    const Element e = OpenElement(f, group + "/" + name, 1, unit);
    if (e.dims.back() != n) {
      Refuse(e.where + " has the shape " + Shape(e.dims) + ", not one value a particle");
    }
    if (e.timed && e.frames != position.frames) {
      Refuse(e.where + " has " + std::to_string(e.frames) + " frames where the positions have " +
             std::to_string(position.frames));
    }
    return ReadFrame(e, e.timed ? static_cast<hsize_t>(c.frame) : 0, n);
  };
  if (f.Exists(group + "/species")) {
    // Another writer's species (atomic numbers, say) that are not ours are left unread.
    for (double v : perParticle("species", "")) {
      if (!(v >= 0 && v < static_cast<double>(kMostSpecies) && v == std::floor(v))) {
        c.species.clear();
        break;
      }
      c.species.push_back(static_cast<std::uint16_t>(v));
    }
  }
  // Masses are taken only with sizes of the file's own; one size keeps the run's --mass.
  const bool sized = !c.species.empty() || (c.radii && (*c.radii)[0] != (*c.radii)[1]);
  if (sized && f.Exists(group + "/mass")) c.mass = perParticle("mass", "1e-29 kg");
  ReadBox(f, group, position.timed ? c.frame : 0, position.frames, c);
  return c;
}

// HDF5 looks for its signature at 0, 512, 1024, ... : a user block may come first.
bool HasHdf5Signature(int fd, std::uint64_t size) {
  static const unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  for (std::uint64_t at = 0; at + 8 <= size; at = at == 0 ? 512 : 2 * at) {
    unsigned char head[8];
    if (pread(fd, head, 8, static_cast<off_t>(at)) != 8) return false;
    if (std::memcmp(head, kSignature, 8) == 0) return true;
  }
  return false;
}

void CheckFinite(const Configuration& c) {
  auto finite = [](const coord3D& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
  };
  for (std::size_t i = 0; i < c.X.size(); ++i) {
    if (!finite(c.X[i])) Refuse("particle " + std::to_string(i) + "'s position is not finite");
  }
  for (std::size_t i = 0; i < c.V.size(); ++i) {
    if (!finite(c.V[i])) {
      Refuse("particle " + std::to_string(i) + "'s " + (c.momenta ? "momentum" : "velocity") +
             " is not finite");
    }
  }
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

Configuration ReadConfiguration(const std::string& path, std::int64_t frame,
                                std::uint32_t maxParticles) {
  // Opened without blocking and checked before reading: a FIFO or a device is no configuration.
  const Fd fd{open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) Refuse(std::string("cannot be read: ") + std::strerror(errno));
  struct stat st;
  if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) Refuse("it is not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) Refuse("it is empty");
  Configuration c;
  if (HasHdf5Signature(fd.fd, size)) {
    try {
      c = ReadH5md(path, size, frame, maxParticles);
    } catch (const h5::Error& e) {
      Refuse(std::string("it cannot be read as H5MD: ") + e.what());
    }
  } else if (IsH5mdName(path)) {
    Refuse("it is not an HDF5 file (no HDF5 signature)");
  } else {
    c = ReadXyz(fd.fd, frame, maxParticles);
  }
  CheckFinite(c);
  return c;
}

}  // namespace gasbox

namespace gasbox {

bool HoldsSizes(const Configuration& c) {
  if (!c.radius.empty() && c.radii && (*c.radii)[0] != (*c.radii)[1]) return true;
  return !c.radius.empty() && !c.species.empty() &&
         std::any_of(c.species.begin(), c.species.end(),
                     [&](std::uint16_t k) { return k != c.species[0]; });
}

namespace {

// Each sphere's species: the file's, or one a distinct radius (smallest first) where there are
// few enough, else all one.
std::vector<std::uint16_t> SpeciesIn(const Configuration& c) {
  if (!c.species.empty()) return c.species;
  std::vector<double> distinct = c.radius;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::uint16_t> of(c.radius.size(), 0);
  if (distinct.size() > kMostSpecies) return of;
  for (std::size_t i = 0; i < of.size(); ++i) {
    of[i] = static_cast<std::uint16_t>(
        std::lower_bound(distinct.begin(), distinct.end(), c.radius[i]) - distinct.begin());
  }
  return of;
}

}  // namespace

Mixture MixtureOf(const Configuration& c, double m) {
  Mixture mix;
  const std::vector<std::uint16_t> of = SpeciesIn(c);
  const std::size_t kinds = *std::max_element(of.begin(), of.end()) + std::size_t{1};
  std::vector<double> radii(kinds, 0), masses(kinds, 0), squares(kinds, 0);
  std::vector<std::uint32_t> counts(kinds, 0);
  for (std::size_t i = 0; i < of.size(); ++i) {
    ++counts[of[i]];
    radii[of[i]] += c.radius[i];
    masses[of[i]] += c.mass.empty() ? m : c.mass[i];
  }
  for (std::size_t k = 0; k < kinds; ++k) radii[k] /= std::max<double>(counts[k], 1);
  // The spread of the radii about each species' mean, relative to it, over all spheres.
  for (std::size_t i = 0; i < of.size(); ++i) {
    const double d = (c.radius[i] - radii[of[i]]) / radii[of[i]];
    squares[of[i]] += d * d;
  }
  double spread = 0;
  for (std::size_t k = 0; k < kinds; ++k) {
    const double n = std::max<double>(counts[k], 1);
    Species sp{radii[k], counts[k] ? masses[k] / n : m, counts[k]};
    spread += squares[k];
    mix.species.push_back(sp);
    mix.composition.push_back(static_cast<double>(counts[k]) / static_cast<double>(of.size()));
  }
  mix.polydispersity = std::sqrt(spread / static_cast<double>(of.size()));
  mix.volume = 0;
  for (double r : c.radius) mix.volume += r * r * r;
  mix.volume *= 4.0 / 3 * std::numbers::pi;
  return mix;
}

ParticleSizes SizesOf(const Configuration& c, const Mixture& mix, bool fileMasses) {
  ParticleSizes z;
  z.species = SpeciesIn(c);
  z.r = c.radius;
  bool differ = false;
  for (const Species& sp : mix.species) differ |= sp.m != mix.species[0].m;
  if (fileMasses && !c.mass.empty()) {
    differ = std::any_of(c.mass.begin(), c.mass.end(), [&](double v) { return v != c.mass[0]; });
    if (differ) z.m = c.mass;
  } else if (differ) {
    z.m.resize(z.r.size());
    for (std::size_t i = 0; i < z.m.size(); ++i) z.m[i] = mix.species[z.species[i]].m;
  }
  return z;
}

}  // namespace gasbox
