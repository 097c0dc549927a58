#include "lab/io/Gsd.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

#include "lab/h5md/Layout.h"
#include "lab/io/SafeFiles.h"
#include "model/Box.h"

namespace gasbox {

bool IsGsdName(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".gsd";
}

namespace {

constexpr std::uint64_t kMagic = 0x65DF65DF65DF65DFull;
constexpr std::uint32_t Version(std::uint32_t major, std::uint32_t minor) {
  return major << 16 | minor;
}

// The type ids of GSD's chunks.
enum : std::uint8_t { kUint32 = 3, kUint64 = 4, kInt8 = 5, kInt32 = 7, kFloat = 9 };

struct Header {
  std::uint64_t magic;
  std::uint64_t indexLocation;
  std::uint64_t indexAllocated;  // entries
  std::uint64_t namelistLocation;
  std::uint64_t namelistAllocated;  // 64-byte segments
  std::uint32_t schemaVersion;
  std::uint32_t gsdVersion;
  char application[64];
  char schema[64];
  char reserved[80];
};
static_assert(sizeof(Header) == 256);
static_assert(sizeof(GsdTrajectory::Entry) == 32);
static_assert(offsetof(Header, indexAllocated) == offsetof(Header, indexLocation) + 8);

// The chunks' names; an entry's id is its name's place here, and a frame's entries go in this
// order, as the index is sorted by frame and then by id.
enum Chunk : std::uint16_t {
  kBox,
  kStep,
  kN,
  kDiameter,
  kImage,
  kMass,
  kPosition,
  kTypeid,
  kTypes,
  kVelocity,
  kChunks
};
constexpr const char* kNames[kChunks] = {
    "configuration/box", "configuration/step", "particles/N",        "particles/diameter",
    "particles/image",   "particles/mass",     "particles/position", "particles/typeid",
    "particles/types",   "particles/velocity"};

// Room for this many index entries at first; doubled when full.
constexpr std::uint64_t kFirstIndexRoom = 256;

// The type of a gas of one species, named as the text dump names its particles; several
// species are named by their numbers, as the summary and the other dumps number them.
constexpr char kType[] = "X";

std::vector<std::string> TypeNames(const GasParams& p) {
  if (p.mix.species.size() < 2) return {kType};
  std::vector<std::string> names;
  for (std::size_t k = 0; k < p.mix.species.size(); ++k) names.push_back(std::to_string(k));
  return names;
}

}  // namespace

GsdTrajectory::GsdTrajectory(int fd, const std::string& shown, const GasParams& p,
                             const ParticleSizes* sizes)
    : fd_(fd), shown_(shown), p_(p), periodic_(AnyPeriodic(p.boundary)) {
  if (p.N > std::numeric_limits<std::uint32_t>::max()) {
    throw OutputError{2, "--dump " + Quote(shown) + ": GSD counts at most 4294967295 particles"};
  }
  if (sizes && Sized(*sizes)) sizes_ = *sizes;
  std::string names;
  for (const char* name : kNames) names.append(name).push_back('\0');
  names.resize((names.size() / 64 + 1) * 64, '\0');  // an empty name ends the list
  Header h{};
  h.magic = kMagic;
  h.namelistLocation = sizeof(Header);
  h.namelistAllocated = names.size() / 64;
  h.indexLocation = h.namelistLocation + names.size();
  h.indexAllocated = kFirstIndexRoom;
  h.schemaVersion = Version(1, 4);
  h.gsdVersion = Version(2, 0);
  const std::string application = std::string("gasbox ") + kGasboxVersion;
  std::strncpy(h.application, application.c_str(), sizeof h.application - 1);
  std::strncpy(h.schema, "hoomd", sizeof h.schema - 1);
  indexAt_ = static_cast<std::int64_t>(h.indexLocation);
  indexRoom_ = kFirstIndexRoom;
  end_ = indexAt_ + static_cast<std::int64_t>(kFirstIndexRoom * sizeof(Entry));
  const std::vector<Entry> room(kFirstIndexRoom, Entry{});
  try {
    Write(&h, sizeof h, 0);
    Write(names.data(), names.size(), static_cast<std::int64_t>(h.namelistLocation));
    Write(room.data(), room.size() * sizeof(Entry), indexAt_);
  } catch (OutputError& e) {
    e.status = 2;  // before the run
    throw;
  }
}

void GsdTrajectory::Fail(int error) {
  throw OutputError{1,
                    "writing " + Quote(shown_) + " failed: " + std::strerror(error ? error : EIO)};
}

void GsdTrajectory::Write(const void* data, std::size_t bytes, std::int64_t at) {
  const char* from = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = pwrite(fd_, from, bytes, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(n < 0 ? errno : EIO);
    from += n;
    bytes -= static_cast<std::size_t>(n);
    at += n;
  }
}

void GsdTrajectory::Append(std::int64_t step, const std::function<void(const Rows&)>& windows,
                           std::span<const Image> image) {
  const std::uint64_t N = p_.N;
  const Box box = BoxOf(p_);
  std::vector<Entry> frame;
  auto chunk = [&](Chunk id, std::uint8_t type, std::uint64_t n, std::uint32_t m,
                   std::size_t size) {
    frame.push_back({frames_, n, end_, m, id, type, 0});
    const std::int64_t at = end_;
    end_ += static_cast<std::int64_t>(n * m * size);
    return at;
  };
  // A failed write is thrown once every window is in: the windows may come from other ranks,
  // which must not be left waiting for a frame abandoned half way.
  std::optional<OutputError> failed;
  auto write = [&](const void* data, std::size_t bytes, std::int64_t at) {
    if (failed) return;
    try {
      Write(data, bytes, at);
    } catch (const OutputError& e) {
      failed = e;
    }
  };
  const float edges[6] = {static_cast<float>(box.L[0]),
                          static_cast<float>(box.L[1]),
                          static_cast<float>(box.L[2]),
                          0,
                          0,
                          0};
  const auto count = static_cast<std::uint32_t>(N);
  const auto at = static_cast<std::uint64_t>(step);
  write(edges, sizeof edges, chunk(kBox, kFloat, 6, 1, 4));
  write(&at, sizeof at, chunk(kStep, kUint64, 1, 1, 8));
  write(&count, sizeof count, chunk(kN, kUint32, 1, 1, 4));
  // The particle constants, for every frame after it too: each sphere's own where they differ.
  const bool sized = Sized(sizes_);
  std::vector<float> constants;
  const auto each = [&](auto of) {
    constants.resize(N);
    for (std::uint32_t i = 0; i < N; ++i) constants[i] = static_cast<float>(of(i));
    return constants.data();
  };
  if (frames_ == 0) {
    write(each([&](std::uint32_t i) { return 2 * (sized ? sizes_.r[i] : p_.r); }), N * 4,
          chunk(kDiameter, kFloat, N, 1, 4));
  }
  if (periodic_) {
    // A start not yet run has crossed nothing.
    if (image.size() != N) noImage_.resize(N);
    write(image.size() == N ? image.data() : noImage_.data(), N * sizeof(Image),
          chunk(kImage, kInt32, N, 3, 4));
  }
  if (frames_ == 0) {
    write(each([&](std::uint32_t i) { return sized ? MassOf(sizes_, i, p_.m) : p_.m; }), N * 4,
          chunk(kMass, kFloat, N, 1, 4));
    constants = {};
  }
  // GSD's box runs from -L/2 to L/2.
  const std::int64_t positions = chunk(kPosition, kFloat, N, 3, 4);
  if (frames_ == 0) {
    std::vector<std::uint32_t> typeids(N, 0);
    if (sized && p_.mix.species.size() > 1) {
      std::copy(sizes_.species.begin(), sizes_.species.end(), typeids.begin());
    }
    write(typeids.data(), N * 4, chunk(kTypeid, kUint32, N, 1, 4));
    // GSD's types: a row a name, each padded with NULs to the longest.
    const std::vector<std::string> names = TypeNames(p_);
    std::size_t width = 0;
    for (const std::string& name : names) width = std::max(width, name.size() + 1);
    std::vector<char> types(names.size() * width, '\0');
    for (std::size_t k = 0; k < names.size(); ++k) {
      std::copy(names[k].begin(), names[k].end(),
                types.begin() + static_cast<std::ptrdiff_t>(k * width));
    }
    write(types.data(), types.size(),
          chunk(kTypes, kInt8, names.size(), static_cast<std::uint32_t>(width), 1));
  }
  const std::int64_t velocities = chunk(kVelocity, kFloat, N, 3, 4);
  const double half[3] = {box.L[0] / 2, box.L[1] / 2, box.L[2] / 2};
  windows([&](std::uint64_t first, std::uint64_t rows, const coord3D* X, const coord3D* V) {
    if (failed) return;
    rows_.resize(6 * rows);
    float* x = rows_.data();
    float* v = x + 3 * rows;
    for (std::uint64_t i = 0; i < rows; ++i) {
      x[3 * i] = static_cast<float>(X[i].x - half[0]);
      x[3 * i + 1] = static_cast<float>(X[i].y - half[1]);
      x[3 * i + 2] = static_cast<float>(X[i].z - half[2]);
      v[3 * i] = static_cast<float>(V[i].x);
      v[3 * i + 1] = static_cast<float>(V[i].y);
      v[3 * i + 2] = static_cast<float>(V[i].z);
    }
    const auto offset = static_cast<std::int64_t>(first * 12);
    write(x, rows * 12, positions + offset);
    write(v, rows * 12, velocities + offset);
  });
  if (failed) throw *failed;
  Index(frame);
  if (frames_ == 0) sizes_ = {};
  ++frames_;
}

void GsdTrajectory::Index(std::span<const Entry> frame) {
  const std::size_t before = entries_.size();
  entries_.insert(entries_.end(), frame.begin(), frame.end());
  if (entries_.size() <= indexRoom_) {
    // One write, after the data it points to: the frame counts whole or not at all.
    Write(frame.data(), frame.size_bytes(),
          indexAt_ + static_cast<std::int64_t>(before * sizeof(Entry)));
    return;
  }
  // Full: a larger index at the end of the file, then the header pointed at it, in one write;
  // until then the old index holds every earlier frame.
  const std::uint64_t room = std::max<std::uint64_t>(2 * indexRoom_, 2 * entries_.size());
  std::vector<Entry> index(room, Entry{});
  std::copy(entries_.begin(), entries_.end(), index.begin());
  const std::int64_t at = end_;
  Write(index.data(), index.size() * sizeof(Entry), at);
  end_ += static_cast<std::int64_t>(index.size() * sizeof(Entry));
  const std::uint64_t where[2] = {static_cast<std::uint64_t>(at), room};
  Write(where, sizeof where, offsetof(Header, indexLocation));
  indexAt_ = at;
  indexRoom_ = room;
}

}  // namespace gasbox
