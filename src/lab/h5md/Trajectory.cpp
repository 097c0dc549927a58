#include "lab/h5md/Trajectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>

#include "lab/io/SafeFiles.h"

namespace gasbox {

static_assert(sizeof(coord3D) == 3 * sizeof(double), "coordinates are written as double[N][3]");
static_assert(sizeof(Image) == 3 * sizeof(std::int32_t), "images are written as int32[N][3]");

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

using h5::Check;
using h5::Handle;
using h5md::EdgeMatrix;

namespace {

// Rows of a frame in one chunk: a chunk a frame up to about 1.5 MB.
constexpr hsize_t kChunkRows = 1 << 16;
// Frames in one chunk of a series of scalars.
constexpr hsize_t kScalarChunk = 256;
constexpr unsigned kDeflateLevel = 1;

// The dump is read while it grows and must open after a kill at any instant: no lock keeps
// readers out, and no metadata leaves the cache but at the flush that ends each frame, so that
// the file on disk is always the one of the last frame flushed.
h5::Handle DumpAccess() {
  h5::Handle fapl = h5::FileAccess();
  Check(H5Pset_file_locking(fapl, false, true), "file locking");
  H5AC_cache_config_t cache{};
  cache.version = H5AC__CURR_CACHE_CONFIG_VERSION;
  Check(H5Pget_mdc_config(fapl, &cache), "metadata cache");
  cache.evictions_enabled = false;
  cache.incr_mode = H5C_incr__off;
  cache.flash_incr_mode = H5C_flash_incr__off;
  cache.decr_mode = H5C_decr__off;
  Check(H5Pset_mdc_config(fapl, &cache), "metadata cache");
  return fapl;
}

// Of a frame's positions and velocities, as Append hashes them window by window.
std::uint64_t FrameHash(const coord3D* X, const coord3D* V, std::uint64_t N) {
  Fnv1a x, v;
  x.Bytes(X, N * sizeof(coord3D));
  v.Bytes(V, N * sizeof(coord3D));
  x.Value(v.hash());
  return x.hash();
}

// The file's length and the one its superblock states (format 2, as we write it, at the start),
// where the file is the shorter.
std::optional<std::pair<off_t, off_t>> ShortFile(const std::string& path) {
  unsigned char head[48];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  const bool read = fstat(fd, &st) == 0 && pread(fd, head, sizeof head, 0) == sizeof head;
  close(fd);
  static const unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  if (!read || std::memcmp(head, kSignature, 8) != 0 || head[8] != 2 || head[9] != 8) {
    return std::nullopt;
  }
  std::uint64_t stated = 0;
  for (int b = 7; b >= 0; --b) stated = stated << 8 | head[28 + b];
  if (stated <= static_cast<std::uint64_t>(st.st_size) || stated > (std::uint64_t{1} << 62)) {
    return std::nullopt;
  }
  return std::pair{st.st_size, static_cast<off_t>(stated)};
}

// The paths of the series in the order Append gives their data.
std::vector<std::string> SeriesPaths(bool periodic) {
  const std::string all = std::string(h5md::kParticles) + "/" + h5md::kAll + "/";
  const std::string position = all + h5md::kPosition + "/";
  std::vector<std::string> paths{position + h5md::kStep, position + h5md::kTime,
                                 all + h5md::kBox + "/" + h5md::kEdges + "/" + h5md::kValue,
                                 position + h5md::kValue,
                                 all + h5md::kVelocity + "/" + h5md::kValue};
  if (periodic) paths.push_back(all + h5md::kImage + "/" + h5md::kValue);
  const std::string observables = std::string(h5md::kObservables) + "/";
  paths.push_back(observables + "impulse/" + h5md::kValue);
  for (int w = 0; w < kFaces; ++w) {
    paths.push_back(observables + "impulse_" + FaceName(w) + "/" + h5md::kValue);
  }
  for (const char* name : {"pressure", "kinetic_energy", "temperature", "dt", "contacts"}) {
    paths.push_back(observables + name + "/" + h5md::kValue);
  }
  return paths;
}

}  // namespace

// One dataset growing by a frame at a time along its first dimension.
struct H5mdSeries {
  Handle set;
  std::vector<hsize_t> shape;  // of one frame
  hid_t memType;
};

namespace {

// unit: the dataset's, or none for a count.
H5mdSeries MakeSeries(hid_t group, const char* name, hid_t fileType, hid_t memType,
                      std::vector<hsize_t> frameShape, const char* unit = nullptr);

}  // namespace

H5mdTrajectory::H5mdTrajectory(const std::string& path, const std::string& shown,
                               const GasParams& p, const std::string& author, double frameInterval,
                               const ParticleSizes* sizes)
    : shown_(shown),
      N_(p.N),
      periodic_(AnyPeriodic(p.boundary)),
      edges_(EdgeMatrix(p)),
      frameInterval_(frameInterval) {
  h5::Silence();
  try {
    file_ = Check(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, DumpAccess()),
                  "creating the file");
    fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    h5md::WriteHeader(file_, author);
    Handle particles = h5::CreateGroup(file_, h5md::kParticles);
    Handle all = h5::CreateGroup(particles, h5md::kAll);
    Handle edges = h5md::WriteBox(all, p);
    {
      // Fixed in time, so compressed whole: blocks of rows for large gases.
      const hsize_t chunk = std::min<hsize_t>(std::max<hsize_t>(N_, 1), kChunkRows);
      Handle dcpl = Check(H5Pcreate(H5P_DATASET_CREATE), "dataset properties");
      Check(H5Pset_chunk(dcpl, 1, &chunk), "chunking the particle constants");
      Check(H5Pset_shuffle(dcpl), "shuffle filter");
      Check(H5Pset_deflate(dcpl, kDeflateLevel), "deflate filter");
      h5md::WriteParticleConstants(all, p, dcpl, sizes);
      if (sizes && Sized(*sizes)) h5md::WriteSpecies(all, *sizes, dcpl);
    }
    // step and time are shared by every element: hard links to position's. The order of
    // series_ is the order of Append's data.
    Handle position = h5::CreateGroup(all, h5md::kPosition);
    series_.push_back(MakeSeries(position, h5md::kStep, H5T_STD_I64LE, H5T_NATIVE_INT64, {}));
    series_.push_back(MakeSeries(position, h5md::kTime, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {},
                                 h5md::unit::kTime));
    h5md::LinkInstant(position, edges);
    series_.push_back(MakeSeries(edges, h5md::kValue, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {3, 3},
                                 h5md::unit::kLength));
    series_.push_back(MakeSeries(position, h5md::kValue, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {N_, 3},
                                 h5md::unit::kLength));
    Handle velocity = h5::CreateGroup(all, h5md::kVelocity);
    h5md::LinkInstant(position, velocity);
    series_.push_back(MakeSeries(velocity, h5md::kValue, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {N_, 3},
                                 h5md::unit::kVelocity));
    if (periodic_) {
      Handle image = h5::CreateGroup(all, h5md::kImage);
      h5md::LinkInstant(position, image);
      series_.push_back(
          MakeSeries(image, h5md::kValue, H5T_STD_I32LE, H5T_NATIVE_INT32, {N_, 3}, nullptr));
    }
    Handle observables = h5::CreateGroup(file_, h5md::kObservables);
    std::vector<std::pair<std::string, const char*>> reals{{"impulse", h5md::unit::kMomentum}};
    for (int w = 0; w < kFaces; ++w)
      reals.emplace_back("impulse_" + FaceName(w), h5md::unit::kMomentum);
    reals.insert(reals.end(), {{"pressure", h5md::unit::kPressure},
                               {"kinetic_energy", h5md::unit::kEnergy},
                               {"temperature", h5md::unit::kTemperature},
                               {"dt", h5md::unit::kTime}});
    for (const auto& [name, unit] : reals) {
      Handle element = h5::CreateGroup(observables, name.c_str());
      h5md::LinkInstant(position, element);
      series_.push_back(
          MakeSeries(element, h5md::kValue, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {}, unit));
    }
    Handle contacts = h5::CreateGroup(observables, "contacts");
    h5md::LinkInstant(position, contacts);
    series_.push_back(
        MakeSeries(contacts, h5md::kValue, H5T_STD_I64LE, H5T_NATIVE_INT64, {}, nullptr));
    // A file of no frame yet is whole too, for a restart whose first frame is far off.
    Flush("creating the file");
  } catch (const h5::Error& e) {
    Abandon();
    throw OutputError{2, "--dump cannot create " + Quote(shown_) + ": " + e.what()};
  }
}

H5mdTrajectory::H5mdTrajectory(const std::string& path, const std::string& shown,
                               const GasParams& p, double frameInterval, const H5mdMark& mark)
    : shown_(shown),
      N_(p.N),
      periodic_(AnyPeriodic(p.boundary)),
      edges_(EdgeMatrix(p)),
      frameInterval_(frameInterval),
      frames_(mark.frames) {
  h5::Silence();
  const std::string refused = "--dump cannot continue the checkpointed run's file " + Quote(shown);
  // A kill between HDF5's writing the file's new length and the data that fills it leaves a file
  // shorter than it says: what is missing is beyond every frame the checkpoint counts, and
  // reads as zeros while the frames are checked. A file refused gets its own length back.
  const std::optional<std::pair<off_t, off_t>> short_ = ShortFile(path);
  auto length = [&](off_t to) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool done = fd >= 0 && ftruncate(fd, to) == 0;
    if (fd >= 0) close(fd);
    return done;
  };
  if (short_ && !length(short_->second)) {
    throw OutputError{2, refused + ": " + std::strerror(errno)};
  }
  try {
    // Checked read-only first: a file refused is left as it was, to the byte.
    for (const unsigned access : {H5F_ACC_RDONLY, H5F_ACC_RDWR}) {
      series_.clear();
      if (file_.valid() && !file_.Reset()) Check(herr_t{-1}, "closing the file");
      file_ = Check(H5Fopen(path.c_str(), access, DumpAccess()), "opening the file");
      OpenSeries(mark.frames, refused);
      if (access == H5F_ACC_RDONLY) Verify(mark, refused);
    }
    fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } catch (const h5::Error& e) {
    Abandon();
    if (short_) length(short_->first);
    throw OutputError{2, refused + ": " + e.what()};
  } catch (const OutputError&) {
    Abandon();
    if (short_) length(short_->first);
    throw;
  }
}

void H5mdTrajectory::OpenSeries(std::int64_t frames, const std::string& refused) {
  const std::vector<std::string> paths = SeriesPaths(periodic_);
  for (std::size_t k = 0; k < paths.size(); ++k) {
    H5mdSeries s;
    s.set = Check(H5Dopen2(file_, paths[k].c_str(), H5P_DEFAULT), "opening " + paths[k]);
    s.memType = k == 0 || k + 1 == paths.size() ? H5T_NATIVE_INT64
                : periodic_ && k == 5           ? H5T_NATIVE_INT32
                                                : H5T_NATIVE_DOUBLE;
    if (k == 2) s.shape = {3, 3};
    if (k == 3 || k == 4 || (periodic_ && k == 5)) s.shape = {N_, 3};
    // Every series must hold the checkpoint's frames, each of the shape this gas writes.
    Handle space = Check(H5Dget_space(s.set), "dataspace");
    std::vector<hsize_t> dims(s.shape.size() + 1);
    if (H5Sget_simple_extent_ndims(space) != static_cast<int>(dims.size()) ||
        H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0 ||
        dims[0] < static_cast<hsize_t>(frames) ||
        !std::equal(s.shape.begin(), s.shape.end(), dims.begin() + 1)) {
      throw OutputError{2, refused + ": " + paths[k] + " does not hold the " +
                               std::to_string(frames) + " frames the checkpoint records"};
    }
    series_.push_back(std::move(s));
  }
}

void H5mdTrajectory::Verify(const H5mdMark& mark, const std::string& refused) {
  if (mark.frames > 0) {
    std::vector<std::int64_t> steps(static_cast<std::size_t>(mark.frames));
    Handle space = Check(H5Dget_space(series_[0].set), "dataspace");
    const hsize_t start = 0, count = steps.size();
    Check(H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, nullptr, &count, nullptr), "steps");
    Handle mem = Check(H5Screate_simple(1, &count, nullptr), "dataspace");
    Check(H5Dread(series_[0].set, H5T_NATIVE_INT64, mem, space, H5P_DEFAULT, steps.data()),
          "reading the steps");
    for (std::int64_t step : steps) steps_.Value(step);
    std::vector<coord3D> X(N_), V(N_);
    for (const auto& [k, to] : {std::pair{std::size_t{3}, &X}, std::pair{std::size_t{4}, &V}}) {
      Handle frame = Check(H5Dget_space(series_[k].set), "dataspace");
      const hsize_t at[3] = {static_cast<hsize_t>(mark.frames - 1), 0, 0}, rows[3] = {1, N_, 3};
      Check(H5Sselect_hyperslab(frame, H5S_SELECT_SET, at, nullptr, rows, nullptr), "a frame");
      Handle memFrame = Check(H5Screate_simple(3, rows, nullptr), "dataspace");
      Check(H5Dread(series_[k].set, H5T_NATIVE_DOUBLE, memFrame, frame, H5P_DEFAULT, to->data()),
            "reading the last frame");
    }
    last_ = FrameHash(X.data(), V.data(), N_);
  }
  if (steps_.hash() != mark.steps || last_ != mark.last) {
    throw OutputError{2, refused + ": its frames are no longer those the checkpoint records"};
  }
}

H5mdTrajectory::~H5mdTrajectory() { Abandon(); }

void H5mdTrajectory::Cut() {
  if (!file_.valid()) return;
  try {
    for (H5mdSeries& s : series_) {
      std::vector<hsize_t> size{static_cast<hsize_t>(frames_)};
      size.insert(size.end(), s.shape.begin(), s.shape.end());
      Check(H5Dset_extent(s.set, size.data()), "dropping the frames after the checkpoint");
    }
    Flush("dropping the frames after the checkpoint");
  } catch (const h5::Error& e) {
    Fail(e);
  }
}

void H5mdTrajectory::Abandon() noexcept {
  const bool open = file_.valid();
  series_.clear();
  h5::Abandon(file_);
  // The file stays as the last flush left it; the space held for the next frame goes.
  if (open && fd_ >= 0 && flushed_ > 0) {
    [[maybe_unused]] const int cut = ftruncate(fd_, static_cast<off_t>(flushed_));
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

namespace {

H5mdSeries MakeSeries(hid_t group, const char* name, hid_t fileType, hid_t memType,
                      std::vector<hsize_t> frameShape, const char* unit) {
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
  // A chunk of scalars takes a frame at a time, rewritten each time: uncompressed it keeps its
  // place and size, so a write cut short changes none of the frames already flushed.
  if (!frameShape.empty()) {
    Check(H5Pset_shuffle(dcpl), what);
    Check(H5Pset_deflate(dcpl, kDeflateLevel), what);
  }
  Handle set =
      Check(H5Dcreate2(group, name, fileType, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), what);
  if (unit) h5md::WriteUnit(set, unit);
  return {std::move(set), std::move(frameShape), memType};
}

// Rows [first, first + rows) of a frame of a series (of a scalar series, the frame), which is
// extended to hold the frame.
void WriteRows(const H5mdSeries& s, hsize_t frame, hsize_t first, hsize_t rows, const void* data) {
  std::vector<hsize_t> size{frame + 1}, start{frame}, count{1};
  for (std::size_t d = 0; d < s.shape.size(); ++d) {
    size.push_back(s.shape[d]);
    start.push_back(d == 0 ? first : 0);
    count.push_back(d == 0 ? rows : s.shape[d]);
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

void AppendTo(const H5mdSeries& s, hsize_t frame, const void* data) {
  WriteRows(s, frame, 0, s.shape.empty() ? 1 : s.shape[0], data);
}

}  // namespace

void H5mdTrajectory::Fail(const h5::Error& e) {
  Abandon();
  throw OutputError{1, "writing " + Quote(shown_) + " failed: " + e.what()};
}

void H5mdTrajectory::Append(const ThermoRow& row, const std::vector<coord3D>& X,
                            const std::vector<coord3D>& V, std::span<const Image> image) {
  Append(
      row, [&](const Rows& write) { write(0, X.size(), X.data(), V.data()); }, image);
}

void H5mdTrajectory::Append(const ThermoRow& row, const std::function<void(const Rows&)>& windows,
                            std::span<const Image> image) {
  if (!file_.valid()) return;
  double impulse = 0;
  for (double w : row.impulse) impulse += w;
  const std::int64_t contacts = static_cast<std::int64_t>(row.contacts);
  // Positions and velocities (kPositions, kPositions + 1) come by windows.
  constexpr std::size_t kPositions = 3;
  std::vector<const void*> data{&row.step, &row.time, edges_.data(), nullptr, nullptr};
  if (periodic_) {
    // A start not yet run has crossed nothing.
    if (image.size() != N_) noImage_.resize(N_);
    data.push_back(image.size() == N_ ? image.data() : noImage_.data());
  }
  data.insert(data.end(), {&impulse, &row.impulse[0], &row.impulse[1], &row.impulse[2],
                           &row.impulse[3], &row.impulse[4], &row.impulse[5], &row.pressure,
                           &row.kinetic, &row.temperature, &frameInterval_, &contacts});
  try {
    if (data.size() != series_.size()) Check(herr_t{-1}, "matching the frame to its datasets");
    const auto frame = static_cast<hsize_t>(frames_);
    // A failed write is thrown once every window is in: the windows may come from other ranks,
    // which must not be left waiting for a frame abandoned half way.
    std::optional<h5::Error> failed;
    Fnv1a x, v;
    // Readers count the frames by the positions: they grow last, once the rest of the frame is
    // on disk, so that a kill during a flush leaves no frame that counts with a part missing.
    auto write = [&](std::size_t series, Fnv1a& hash, bool positions) {
      windows([&](std::uint64_t first, std::uint64_t rows, const coord3D* X, const coord3D* V) {
        if (failed) return;
        const coord3D* data = positions ? X : V;
        hash.Bytes(data, rows * sizeof(coord3D));
        try {
          WriteRows(series_[series], frame, first, rows, data);
        } catch (const h5::Error& e) {
          failed = e;
        }
      });
      if (failed) throw *failed;
    };
    write(kPositions + 1, v, false);
    for (std::size_t k = 0; k < series_.size(); ++k) {
      if (k != kPositions && k != kPositions + 1) AppendTo(series_[k], frame, data[k]);
    }
    Flush("writing a frame");
    write(kPositions, x, true);
    // The frame is on disk, and the file complete with it, before the run goes on.
    Flush("writing a frame");
    steps_.Value(row.step);
    x.Value(v.hash());
    last_ = x.hash();
  } catch (const h5::Error& e) {
    Fail(e);
  }
  ++frames_;
}

void H5mdTrajectory::Flush(const char* what) {
  Check(H5Fflush(file_, H5F_SCOPE_LOCAL), what);
  // A flush writes the file's new length into its superblock with the data that fills it, in
  // pieces: the disk space the next frame can take is held now, while the file is whole, so
  // that neither a kill nor a full disk or a file size limit in the next flush leaves a file
  // shorter than it says. A refusal here is the write failure, at a whole file.
  hsize_t size = 0;
  Check(H5Fget_filesize(file_, &size), what);
  flushed_ = size;
  const hsize_t frame = 2 * (hsize_t{N_} * sizeof(coord3D) + (1 << 16)) + hsize_t{N_} * 12;
  if (fd_ >= 0) {
    const int error =
        posix_fallocate(fd_, static_cast<off_t>(size), static_cast<off_t>(frame + (1 << 20)));
    if (error != 0 && error != EOPNOTSUPP)
      throw h5::Error(std::string(what) + ": " + std::strerror(error));
  }
}

void H5mdTrajectory::Close() {
  if (!file_.valid()) return;
  try {
    // Everything HDF5 still caches goes out first: a full disk shows here, before any close.
    Check(H5Fflush(file_, H5F_SCOPE_LOCAL), "writing the last frames");
    // What was kept beyond the data goes, before HDF5 closes the file as it knows it.
    hsize_t size = 0;
    Check(H5Fget_filesize(file_, &size), "writing the last frames");
    if (fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      Check(herr_t{-1}, "writing the last frames");
    }
    for (H5mdSeries& s : series_) {
      if (!s.set.Reset()) Check(herr_t{-1}, "closing the file");
    }
    series_.clear();
    if (!file_.Reset()) Check(herr_t{-1}, "closing the file");
  } catch (const h5::Error& e) {
    Fail(e);
  }
}

}  // namespace gasbox
