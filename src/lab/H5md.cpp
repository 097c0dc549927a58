/*
 * Writes an H5MD trajectory through HDF5. The h5 helpers wrap each identifier in a Handle that
 * closes it with the call its kind needs, and Check turns a negative HDF5 return into an Error
 * carrying the deepest reason on the error stack. H5mdTrajectory's constructor writes the header,
 * box and particle ids, then creates 15 extendible series in a fixed order. Append writes one
 * frame into each series by index in that same order, and Close flushes, closes the series, then
 * the file. On any failure the file is abandoned: its descriptor is pointed at memory so closing
 * it cannot fail.
 */
#include "lab/H5md.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "lab/SafeFiles.h"

namespace gasbox {

// Append hands X.data() to HDF5 as a contiguous N×3 block of doubles, so coord3D must hold exactly
// three doubles with no padding.
static_assert(sizeof(coord3D) == 3 * sizeof(double), "coordinates are written as double[N][3]");

// Only the name's tail is lowered; the suffixes are already lowercase, so "RUN.H5" and "a.Hdf5"
// match and ".h5" alone matches too.
bool IsH5mdName(std::string_view name) {
  auto endsWith = [&](std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  };
  return endsWith(".h5") || endsWith(".hdf5");
}

namespace h5 {

// The static runs H5dont_atexit once per process, while automatic error printing is switched off
// on every call.
void Silence() {
  // A file whose close failed (a full disk) stays half-closed inside HDF5, which would crash
  // trying to close it again at exit. Only possible before HDF5's first call in the process.
  static const bool noExitCleanup = H5dont_atexit() >= 0;
  (void)noExitCleanup;
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

namespace {

// The downward walk visits entries from the API call toward the deepest, and each non-empty
// description overwrites the last, so the deepest one wins. A description holding "error message =
// 'No space left on device'" yields "No space left on device" and stops the walk. Without a
// closing quote, the rest of the description is kept.
herr_t KeepDeepest(unsigned, const H5E_error2_t* e, void* data) {
  auto* reason = static_cast<std::string*>(data);
  const std::string desc = e->desc ? e->desc : "";
  // A failed system call names its errno text: the reason a user can act on.
  const std::string marker = "error message = '";
  if (const std::size_t at = desc.find(marker); at != std::string::npos) {
    const std::size_t from = at + marker.size();
    *reason = desc.substr(from, desc.find('\'', from) - from);
    return 1;  // stop: nothing deeper says more
  }
  if (!desc.empty()) *reason = desc;
  return 0;
}

}  // namespace

std::string LastReason() {
  std::string reason;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, KeepDeepest, &reason);
  return Printable(reason, 200);  // it may quote a file name
}

// The target's own identifier is closed before it takes over the other's; a self-move changes
// nothing.
Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    Reset();
    id_ = other.id_;
    other.id_ = H5I_INVALID_HID;
  }
  return *this;
}

// Returns true for an empty handle. Otherwise it picks the close call from H5Iget_type, and any
// unlisted kind just drops a reference.
bool Handle::Reset() {
  if (id_ < 0) return true;
  const hid_t id = id_;
  herr_t status = -1;
  switch (H5Iget_type(id)) {
    case H5I_BADID:  // closed with its file
      status = 0;
      break;
    case H5I_FILE:
      status = H5Fclose(id);
      break;
    case H5I_GROUP:
      status = H5Gclose(id);
      break;
    case H5I_DATASET:
      status = H5Dclose(id);
      break;
    case H5I_DATASPACE:
      status = H5Sclose(id);
      break;
    case H5I_DATATYPE:
      status = H5Tclose(id);
      break;
    case H5I_ATTR:
      status = H5Aclose(id);
      break;
    case H5I_GENPROP_LST:
      status = H5Pclose(id);
      break;
    default:
      status = H5Idec_ref(id);
  }
  // Never closed twice: HDF5 crashes closing again a file whose close failed.
  id_ = H5I_INVALID_HID;
  return status >= 0;
}

// For a driver that exposes a file descriptor, dup3 makes that descriptor number refer to an
// in-memory file, so the real file is closed then and later writes go to memory. If memfd_create
// or dup3 fails, the handle is still reset.
void Abandon(Handle& file) noexcept {
  if (!file.valid()) return;
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) >= 0 && handle) {
    const int scratch = memfd_create("gasbox-abandoned", MFD_CLOEXEC);
    if (scratch >= 0) {
      dup3(scratch, *static_cast<int*>(handle), O_CLOEXEC);
      close(scratch);
    }
  }
  file.Reset();
}

namespace {

// Appends the reason after a colon, e.g. "creating the file: No space left on device", or returns
// what alone when HDF5 gave none.
std::string WithReason(const std::string& what) {
  const std::string reason = LastReason();
  return reason.empty() ? what : what + ": " + reason;
}

}  // namespace

// On success the identifier's ownership passes to the returned Handle, so the caller must not
// close it separately.
Handle Check(hid_t id, const std::string& what) {
  if (id < 0) throw Error(WithReason(what));
  return Handle(id);
}

void Check(herr_t status, const std::string& what) {
  if (status < 0) throw Error(WithReason(what));
}

// Each setting is checked, so a library that rejects file locking makes creation throw rather than
// silently go on without it.
Handle FileAccess() {
  Handle fapl = Check(H5Pcreate(H5P_FILE_ACCESS), "file access properties");
  Check(H5Pset_libver_bounds(fapl, H5F_LIBVER_V18, H5F_LIBVER_V18), "file format bounds");
  Check(H5Pset_file_locking(fapl, true, true), "file locking");
  Check(H5Pset_fclose_degree(fapl, H5F_CLOSE_STRONG), "file close degree");
  return fapl;
}

Handle CreateGroup(hid_t parent, const char* name) {
  return Check(H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
               std::string("creating group ") + name);
}

// The handles close when the function returns, the dataset before its dataspace, whether the write
// succeeds or throws.
void WriteDataset(hid_t parent, const std::string& name, hid_t fileType, hid_t memType,
                  const std::vector<hsize_t>& dims, const void* data, hid_t create) {
  Handle space = dims.empty()
                     ? Check(H5Screate(H5S_SCALAR), "dataspace")
                     : Check(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr),
                             "dataspace");
  Handle set =
      Check(H5Dcreate2(parent, name.c_str(), fileType, space, H5P_DEFAULT, create, H5P_DEFAULT),
            "creating " + name);
  Check(H5Dwrite(set, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "writing " + name);
}

// Variable-length strings are stored as char pointers, which is why callers pass the address of a
// pointer rather than the text.
Handle Utf8String() {
  Handle type = Check(H5Tcopy(H5T_C_S1), "string type");
  Check(H5Tset_size(type, H5T_VARIABLE), "string type");
  Check(H5Tset_cset(type, H5T_CSET_UTF8), "string type");
  return type;
}

namespace {

// String attributes pass the same type as both file and memory type; numeric ones pair a fixed
// little-endian file type with the native memory type, and HDF5 converts between them.
void WriteAttribute(hid_t object, const char* name, hid_t fileType, hid_t memType, hid_t space,
                    const void* data) {
  const std::string what = std::string("writing attribute ") + name;
  Handle attr = Check(H5Acreate2(object, name, fileType, space, H5P_DEFAULT, H5P_DEFAULT), what);
  Check(H5Awrite(attr, memType, data), what);
}

Handle Vector(hsize_t n) { return Check(H5Screate_simple(1, &n, nullptr), "dataspace"); }

Handle Scalar() { return Check(H5Screate(H5S_SCALAR), "dataspace"); }

}  // namespace

// text points into value, which outlives the write.
void StringAttribute(hid_t object, const char* name, const std::string& value) {
  const Handle type = Utf8String();
  const char* text = value.c_str();
  WriteAttribute(object, name, type, type, Scalar(), &text);
}

// texts points into values; an empty list gives a zero-length attribute.
void StringsAttribute(hid_t object, const char* name, const std::vector<std::string>& values) {
  const Handle type = Utf8String();
  std::vector<const char*> texts;
  for (const std::string& v : values) texts.push_back(v.c_str());
  WriteAttribute(object, name, type, type, Vector(values.size()), texts.data());
}

void Int32sAttribute(hid_t object, const char* name, const std::vector<std::int32_t>& values) {
  WriteAttribute(object, name, H5T_STD_I32LE, H5T_NATIVE_INT32, Vector(values.size()),
                 values.data());
}

void Int32Attribute(hid_t object, const char* name, std::int32_t value) {
  WriteAttribute(object, name, H5T_STD_I32LE, H5T_NATIVE_INT32, Scalar(), &value);
}

void Int64Attribute(hid_t object, const char* name, std::int64_t value) {
  WriteAttribute(object, name, H5T_STD_I64LE, H5T_NATIVE_INT64, Scalar(), &value);
}

void UInt64Attribute(hid_t object, const char* name, std::uint64_t value) {
  WriteAttribute(object, name, H5T_STD_U64LE, H5T_NATIVE_UINT64, Scalar(), &value);
}

void DoubleAttribute(hid_t object, const char* name, double value) {
  WriteAttribute(object, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, Scalar(), &value);
}

// When getpwuid finds no entry or an empty name, the author is written as "unknown". The author
// group's handle closes at the end of its statement.
void WriteH5mdHeader(hid_t file) {
  Handle h5md = CreateGroup(file, "h5md");
  Int32sAttribute(h5md, "version", {1, 1});
  const struct passwd* user = getpwuid(geteuid());
  StringAttribute(CreateGroup(h5md, "author"), "name",
                  user && user->pw_name && *user->pw_name ? user->pw_name : "unknown");
  Handle creator = CreateGroup(h5md, "creator");
  StringAttribute(creator, "name", "gasbox");
  StringAttribute(creator, "version", kGasboxVersion);
}

// Every axis gets the same kind. Edges are written via a path relative to particleGroup, so box
// must already exist.
void WriteBox(hid_t particleGroup, const GasParams& p) {
  Handle box = CreateGroup(particleGroup, "box");
  Int32Attribute(box, "dimension", 3);
  const std::string kind = p.boundary == Boundary::Periodic ? "periodic" : "none";
  StringsAttribute(box, "boundary", {kind, kind, kind});
  const double edges[3] = {p.Xmax, p.Ymax, p.Zmax};
  WriteDataset(particleGroup, "box/edges", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {3}, edges);
}

}  // namespace h5

using h5::Check;
using h5::Handle;

namespace {

// Rows of a frame in one chunk: a chunk a frame up to about 1.5 MB.
constexpr hsize_t kChunkRows = 1 << 16;
// Frames in one chunk of a series of scalars.
constexpr hsize_t kScalarChunk = 1024;
// The lowest deflate level: the fastest compression, applied after the shuffle filter.
constexpr unsigned kDeflateLevel = 1;

// Same order as row.impulse[0..5], which Append pairs with these series by position.
const char* const kImpulseNames[6] = {"impulse_x_low",  "impulse_x_high", "impulse_y_low",
                                      "impulse_y_high", "impulse_z_low",  "impulse_z_high"};

}  // namespace

// One dataset growing by a frame at a time along its first dimension.
struct H5mdSeries {
  // The extendible dataset; frames go along its first dimension.
  Handle set;
  std::vector<hsize_t> shape;  // of one frame
  // Memory type of each frame's data as handed to Append.
  hid_t memType;
};

namespace {

H5mdSeries MakeSeries(hid_t group, const char* name, hid_t fileType, hid_t memType,
                      std::vector<hsize_t> frameShape);

}  // namespace

// The ids' chunk is at least one row, since chunk sizes must be positive, and at most kChunkRows:
// N = 0 gives 1, and N = 100000 gives 65536. The order of the series_ pushes is the order Append
// relies on. On failure whatever was opened is abandoned and the error is rethrown as status 2.
H5mdTrajectory::H5mdTrajectory(const std::string& path, const std::string& shown,
                               const GasParams& p)
    : shown_(shown), N_(p.N) {
  h5::Silence();
  try {
    file_ = Check(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, h5::FileAccess()),
                  "creating the file");
    h5::WriteH5mdHeader(file_);
    Handle particles = h5::CreateGroup(file_, "particles");
    Handle all = h5::CreateGroup(particles, "all");
    h5::WriteBox(all, p);
    {
      // Particle numbers, fixed in time: the order of the rows of every frame.
      const hsize_t n = N_, chunk = std::min<hsize_t>(std::max<hsize_t>(n, 1), kChunkRows);
      Handle dcpl = Check(H5Pcreate(H5P_DATASET_CREATE), "dataset properties");
      Check(H5Pset_chunk(dcpl, 1, &chunk), "chunking particles/all/id");
      Check(H5Pset_shuffle(dcpl), "shuffle filter");
      Check(H5Pset_deflate(dcpl, kDeflateLevel), "deflate filter");
      std::vector<std::int64_t> ids(N_);
      for (std::uint32_t i = 0; i < N_; ++i) ids[i] = i;
      h5::WriteDataset(file_, "particles/all/id", H5T_STD_I64LE, H5T_NATIVE_INT64, {n}, ids.data(),
                       dcpl);
    }
    // step and time are shared by every element: hard links to position's.
    Handle position = h5::CreateGroup(all, "position");
    // An empty frame shape makes a one-dimensional series chunked 1024 frames at a time.
    series_.push_back(MakeSeries(position, "step", H5T_STD_I64LE, H5T_NATIVE_INT64, {}));
    series_.push_back(MakeSeries(position, "time", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {}));
    // Must run only after step and time exist under position, since it links to those names.
    auto linkStepAndTime = [&](hid_t group) {
      for (const char* name : {"step", "time"}) {
        Check(H5Lcreate_hard(position, name, group, name, H5P_DEFAULT, H5P_DEFAULT),
              std::string("linking ") + name);
      }
    };
    series_.push_back(MakeSeries(position, "value", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {N_, 3}));
    Handle velocity = h5::CreateGroup(all, "velocity");
    linkStepAndTime(velocity);
    series_.push_back(MakeSeries(velocity, "value", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {N_, 3}));
    Handle observables = h5::CreateGroup(file_, "observables");
    // "impulse" is the series holding the sum of the six wall impulses; the six follow in
    // kImpulseNames order.
    std::vector<const char*> names{"impulse"};
    names.insert(names.end(), std::begin(kImpulseNames), std::end(kImpulseNames));
    names.insert(names.end(), {"pressure", "kinetic_energy", "temperature"});
    for (const char* name : names) {
      Handle element = h5::CreateGroup(observables, name);
      linkStepAndTime(element);
      series_.push_back(MakeSeries(element, "value", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {}));
    }
    Handle contacts = h5::CreateGroup(observables, "contacts");
    linkStepAndTime(contacts);
    series_.push_back(MakeSeries(contacts, "value", H5T_STD_I64LE, H5T_NATIVE_INT64, {}));
  } catch (const h5::Error& e) {
    Abandon();
    throw OutputError{2, "--dump cannot create " + Quote(shown_) + ": " + e.what()};
  }
}

// After a successful Close file_ is no longer valid, so this only abandons a file left open by an
// exception or by skipping Close.
H5mdTrajectory::~H5mdTrajectory() { Abandon(); }

// The series are cleared first, so their datasets close before the file is abandoned.
void H5mdTrajectory::Abandon() noexcept {
  series_.clear();
  h5::Abandon(file_);
}

namespace {

// Creates a series with zero frames and an unlimited first dimension. Frame shape {1000, 3} gives
// dims {0, 1000, 3} and chunk {1, 1000, 3}; 100000 rows give chunk {1, 65536, 3}, that is 65536 ×
// 3 × 8 bytes, about 1.5 MB.
H5mdSeries MakeSeries(hid_t group, const char* name, hid_t fileType, hid_t memType,
                      std::vector<hsize_t> frameShape) {
  const std::string what = std::string("creating ") + name;
  std::vector<hsize_t> dims{0}, maxDims{H5S_UNLIMITED}, chunk{kScalarChunk};
  for (hsize_t d : frameShape) {
    dims.push_back(d);
    maxDims.push_back(d);
  }
  if (!frameShape.empty()) {
    // A frame a chunk, cut into blocks of rows for large gases.
    chunk = {1, std::min(std::max<hsize_t>(frameShape[0], 1), kChunkRows)};
    for (std::size_t d = 1; d < frameShape.size(); ++d) chunk.push_back(frameShape[d]);
  }
  Handle space =
      Check(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), maxDims.data()), what);
  Handle dcpl = Check(H5Pcreate(H5P_DATASET_CREATE), what);
  Check(H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data()), what);
  Check(H5Pset_shuffle(dcpl), what);
  Check(H5Pset_deflate(dcpl, kDeflateLevel), what);
  Handle set =
      Check(H5Dcreate2(group, name, fileType, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), what);
  return {std::move(set), std::move(frameShape), memType};
}

// Grows the dataset to frame + 1 frames, then writes one frame at index frame. For frame 5 of
// shape {N, 3}: size {6, N, 3}, start {5, 0, 0}, count {1, N, 3}. Frames must therefore come in
// order from 0.
void AppendTo(const H5mdSeries& s, hsize_t frame, const void* data) {
  std::vector<hsize_t> size{frame + 1}, start{frame}, count{1};
  for (hsize_t d : s.shape) {
    size.push_back(d);
    start.push_back(0);
    count.push_back(d);
  }
  const int rank = static_cast<int>(size.size());
  Check(H5Dset_extent(s.set, size.data()), "extending a dataset");
  Handle fileSpace = Check(H5Dget_space(s.set), "dataspace");
  Check(
      H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr),
      "selecting a frame");
  Handle memSpace = Check(H5Screate_simple(rank, count.data(), nullptr), "dataspace");
  Check(H5Dwrite(s.set, s.memType, memSpace, fileSpace, H5P_DEFAULT, data), "writing a frame");
}

}  // namespace

// Abandons the file before throwing, so later Append and Close calls return at once.
void H5mdTrajectory::Fail(const h5::Error& e) {
  Abandon();
  throw OutputError{1, "writing " + Quote(shown_) + " failed: " + e.what()};
}

// Returns silently once the file is closed or abandoned. X and V must each hold N_ entries, since
// each frame is read as N_ × 3 doubles.
void H5mdTrajectory::Append(const ThermoRow& row, const std::vector<coord3D>& X,
                            const std::vector<coord3D>& V) {
  if (!file_.valid()) return;
  double impulse = 0;
  for (double w : row.impulse) impulse += w;
  // Converted so the pointer matches the NATIVE_INT64 memory type of the contacts series.
  const std::int64_t contacts = static_cast<std::int64_t>(row.contacts);
  // Entry k feeds series_[k]; this order must match the constructor's pushes.
  const void* data[] = {&row.step,       &row.time,        X.data(),        V.data(),
                        &impulse,        &row.impulse[0],  &row.impulse[1], &row.impulse[2],
                        &row.impulse[3], &row.impulse[4],  &row.impulse[5], &row.pressure,
                        &row.kinetic,    &row.temperature, &contacts};
  static_assert(std::size(data) == 15);
  try {
    for (std::size_t k = 0; k < series_.size(); ++k) {
      AppendTo(series_[k], static_cast<hsize_t>(frames_), data[k]);
    }
  } catch (const h5::Error& e) {
    Fail(e);
  }
  // Reached only when every series took the frame, because Fail always throws.
  ++frames_;
}

// Once the file is closed, file_ is invalid, so a second Close or the destructor does nothing.
void H5mdTrajectory::Close() {
  if (!file_.valid()) return;
  try {
    // Everything HDF5 still caches goes out first: a full disk shows here, before any close.
    Check(H5Fflush(file_, H5F_SCOPE_LOCAL), "writing the last frames");
    for (H5mdSeries& s : series_) {
      // Check with -1 always throws, turning a failed close into an Error carrying HDF5's reason.
      if (!s.set.Reset()) Check(herr_t{-1}, "closing the file");
    }
    series_.clear();
    if (!file_.Reset()) Check(herr_t{-1}, "closing the file");
  } catch (const h5::Error& e) {
    Fail(e);
  }
}

}  // namespace gasbox
