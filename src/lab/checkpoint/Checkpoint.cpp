#include "lab/checkpoint/Checkpoint.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>

#include "lab/h5md/Hdf5.h"
#include "lab/h5md/Layout.h"
#include "lab/h5md/Seal.h"
#include "lab/h5md/ValidatingReader.h"
#include "lab/io/Fnv.h"
#include "lab/io/Refusal.h"
#include "lab/io/SafeFiles.h"
#include "lab/io/TextOutputs.h"
#include "lab/options/Options.h"

// The file: a header of 512 bytes (the seal, in HDF5's user block, which HDF5 leaves to its
// user), then HDF5's file, in H5MD 1.1 terms, one frame of a trajectory (units as in
// H5mdLayout.h):
//   h5md/                     version [1, 1], author, creator (fixed-length texts)
//   particles/all/box         dimension 3, boundary none|periodic (x3); edges/value [1, 3, 3]
//   particles/all/id          [N] int64, 0 to N-1; mass [N], radius [N] float64; species [N]
//                             int32 (spheres of several sizes)
//   particles/all/position    value [1, N, 3] float64, step [1] int64, time [1] float64
//   particles/all/velocity    value [1, N, 3]; step and time, here and in box/edges and image,
//                             are hard links to position's
//   particles/all/image       value [1, N, 3] int64 (a periodic box): the record "image"
//   parameters/               gasbox_checkpoint_version, particles, radius, mass, dt, steps,
//                             tracer (when there is one); options: the JSON text;
//                             provenance: where the run came from, as JSON text (in files
//                             written since it is kept; a restart reports it, never runs by it)
//   parameters/reals/NAME     [n] float64, one a named record; integers/NAME [n] int64
//   parameters/events/        (event dynamics) the engine's own state, a row a slot: grid [3],
//                             id, cell, collisions, cell_next, partner, partner_collisions,
//                             crossing [N] uint32; event_time, crossing_time [N] float64;
//                             counts [5] uint64 (pair and wall collisions, cell crossings, stale
//                             events, events at the last renumbering); sums [9] float64 (virial,
//                             wall momenta, run time, the instant); and only where they are not
//                             the frame's particles by id, position, velocity [N, 3] and
//                             own_time [N] float64
// Version 4 is the one with events/; version 3 is the same without it, and is still written
// where there is none (time steps), so that those files keep their bytes.
// Version 2 keeps the records under observables/ (as readers take observables, they could not
// read it), its box edges as a dataset [3], its texts as variable-length ones, and no units,
// mass, radius or image element. Version 1 is version 2 without the header, with a checksum of
// its content in parameters/checksum.
namespace gasbox {

namespace {

using h5::Below;
using h5::Check;
using h5::Handle;
using nlohmann::json;

constexpr std::int32_t kCheckpointVersion = 4;
constexpr std::int32_t kWithoutEventsVersion = 3;
constexpr std::int32_t kObservablesVersion = 2;  // the last with the records in observables/
constexpr std::int32_t kUnsealedVersion = 1;

// Where a checkpoint keeps what: its writer, its reader and the list of objects the reader
// accepts all take their names from here and from H5mdLayout.h.
const std::string kAllPath = Below(h5md::kParticles, h5md::kAll);
const std::string kIdPath = Below(kAllPath, h5md::kId);
const std::string kPositionPath = Below(kAllPath, h5md::kPosition);
const std::string kVelocityPath = Below(kAllPath, h5md::kVelocity);
const std::string kImagePath = Below(kAllPath, h5md::kImage);
constexpr const char* kParameters = "parameters";
constexpr const char* kReals = "reals";  // below parameters (observables before version 3)
constexpr const char* kIntegers = "integers";
// The record kept as the image element.
constexpr const char* kImageRecord = "image";
// The event engine's state (version 4), below parameters.
namespace events {
constexpr const char* kGroup = "events";
constexpr const char* kGrid = "grid";
constexpr const char* kId = "id";
constexpr const char* kCell = "cell";
constexpr const char* kCollisions = "collisions";
constexpr const char* kCellNext = "cell_next";
constexpr const char* kPartner = "partner";
constexpr const char* kPartnerCollisions = "partner_collisions";
constexpr const char* kCrossing = "crossing";
constexpr const char* kEventTime = "event_time";
constexpr const char* kCrossingTime = "crossing_time";
constexpr const char* kCounts = "counts";
constexpr const char* kSums = "sums";
// Where the slots' particles are not the frame's, as they are at every sampling instant.
constexpr const char* kPosition = "position";
constexpr const char* kVelocity = "velocity";
constexpr const char* kOwnTime = "own_time";
constexpr std::size_t kCountsSize = 5, kSumsSize = 9;
}  // namespace events
const std::string kEventsPath = Below(kParameters, events::kGroup);

std::int32_t VersionOf(const Checkpoint& c) {
  return c.events ? kCheckpointVersion : kWithoutEventsVersion;
}

std::string RecordsPath(std::int32_t version, const char* kind) {
  return Below(version > kObservablesVersion ? kParameters : h5md::kObservables, kind);
}
constexpr const char* kOptions = "options";  // below parameters
const std::string kOptionsPath = Below(kParameters, kOptions);
constexpr const char* kProvenance = "provenance";  // below parameters, where kept
const std::string kProvenancePath = Below(kParameters, kProvenance);

// The attributes of parameters.
namespace parameter {
constexpr const char* kVersion = "gasbox_checkpoint_version";
constexpr const char* kParticles = "particles";
constexpr const char* kRadius = "radius";
constexpr const char* kMass = "mass";
constexpr const char* kDt = "dt";
constexpr const char* kSteps = "steps";
constexpr const char* kTracer = "tracer";
constexpr const char* kChecksum = "checksum";  // version 1 only
}  // namespace parameter

// FNV-1a over a version 1 file's content in a fixed order, with lengths before every
// variable part so that no two contents run together into the same bytes. Version 2 has none:
// the seal covers every byte, and one who can rewrite the content can rewrite either.

std::uint64_t UnsealedChecksum(const Checkpoint& c) {
  const GasParams& p = c.params;
  Fnv1a f;
  f.Value<std::int32_t>(kUnsealedVersion);
  f.Value<std::int64_t>(p.N);
  const Box box = BoxOf(p);
  for (double v : {box.L[0], box.L[1], box.L[2], p.m, p.r, p.dt}) f.Value(v);
  f.Value(p.steps);
  f.Value<std::int64_t>(p.tracer ? static_cast<std::int64_t>(*p.tracer) : -1);
  f.Value<std::int32_t>(AllPeriodic(p.boundary));  // the first format had all or none
  f.Text(c.options);
  f.Value(c.step);
  f.Value(c.time);
  for (std::int64_t i = 0; i < p.N; ++i) f.Value(i);
  f.Bytes(c.X.data(), c.X.size() * sizeof(coord3D));
  f.Bytes(c.V.data(), c.V.size() * sizeof(coord3D));
  f.Value<std::uint64_t>(c.reals.size());
  for (const auto& [name, values] : c.reals) {
    f.Text(name);
    f.Value<std::uint64_t>(values.size());
    f.Bytes(values.data(), values.size() * sizeof(double));
  }
  f.Value<std::uint64_t>(c.integers.size());
  for (const auto& [name, values] : c.integers) {
    f.Text(name);
    f.Value<std::uint64_t>(values.size());
    f.Bytes(values.data(), values.size() * sizeof(std::int64_t));
  }
  return f.hash();
}

bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Why the parameters are not those of a run; empty when they are whole. The state itself is
// the restart's to judge.
std::string ParameterFault(const Checkpoint& c) {
  const GasParams& p = c.params;
  const auto bad = [](double v, bool zeroAllowed) {
    return !std::isfinite(v) || v < 0 || (v == 0 && !zeroAllowed);
  };
  if (bad(p.r, true)) return "the radius is " + Exact(p.r);
  if (bad(p.m, false)) return "the mass is " + Exact(p.m);
  if (bad(p.dt, false)) return "the time step is " + Exact(p.dt);
  const Box box = BoxOf(p);
  if (bad(box.L[0], false) || bad(box.L[1], false) || bad(box.L[2], false)) {
    return "the box is " + Exact(box.L[0]) + " " + Exact(box.L[1]) + " " + Exact(box.L[2]);
  }
  if (p.steps < 0) return "the steps asked are " + std::to_string(p.steps);
  if (c.step < 0 || c.step > p.steps) {
    return "step " + std::to_string(c.step) + " is not within the " + std::to_string(p.steps) +
           " steps asked";
  }
  if (!SameBits(c.time, static_cast<double>(c.step) * p.dt)) {
    return "the time " + Exact(c.time) + " is not step " + std::to_string(c.step) + " times dt " +
           Exact(p.dt);
  }
  if (p.tracer && *p.tracer >= p.N) {
    return "the tracer " + std::to_string(*p.tracer) + " is not one of the " + std::to_string(p.N) +
           " particles";
  }
  return "";
}

// Where the options text, which says the parameters again, disagrees with them; empty when it
// does not.
std::string OptionsFault(const Checkpoint& c) {
  const GasParams& p = c.params;
  const json options = json::parse(c.options, nullptr, false);
  if (!options.is_object()) return "the options are not a JSON object";
  const auto differs = [&](const char* key, const std::string& value) {
    const std::string said = options.contains(key) ? options[key].dump() : "nothing";
    return std::string("the options say ") + key + " " + Quote(said, 60) + " where the file says " +
           value;
  };
  const auto sameReal = [](const json& v, double want) {
    return v.is_number() && SameBits(v.get<double>(), want);
  };
  const auto sameInteger = [](const json& v, std::int64_t want) {
    return v.is_number_integer() && v == json(want);
  };
  const auto value = [&](const char* key) { return options.contains(key) ? options[key] : json(); };
  if (!sameInteger(value("particles"), p.N)) return differs("particles", std::to_string(p.N));
  if (!sameInteger(value("steps"), p.steps)) return differs("steps", std::to_string(p.steps));
  // Several sizes: parameters/ gives the largest radius (drawn or a file's, where they spread)
  // and the mean mass; the options each species'.
  const bool spread = value("polydispersity").is_number();
  const auto largest = [&](const json& v) {
    if (!v.is_array()) return v;
    json most = v.empty() ? json() : v[0];
    for (const json& item : v) {
      if (item.is_number() && most.is_number() && item.get<double>() > most.get<double>()) {
        most = item;
      }
    }
    return most;
  };
  for (const auto& [key, want] : {std::pair{"radius", p.r}, {"mass", p.m}, {"dt", p.dt}}) {
    const json given = value(key);
    // Spread radii: the largest was drawn (or a file's), whatever radii the species were given.
    if (std::string_view(key) == "radius" && spread) continue;
    if (std::string_view(key) == "mass" && given.is_array()) continue;
    const json compared = std::string_view(key) == "radius" ? largest(given) : given;
    if (!sameReal(compared, want)) return differs(key, Exact(want));
  }
  const json box = value("box");
  const std::array<double, 3> L = BoxOf(p).L;
  if (!box.is_array() || box.size() != 3 || !sameReal(box[0], L[0]) || !sameReal(box[1], L[1]) ||
      !sameReal(box[2], L[2])) {
    return differs("box", Exact(L[0]) + " " + Exact(L[1]) + " " + Exact(L[2]));
  }
  const std::string boundary = WordOf(p.boundary);
  if (value("boundary") != json(boundary)) return differs("boundary", boundary);
  return "";
}

// Why the parameters are not those of a run or disagree with the options; empty when whole.
std::string Inconsistency(const Checkpoint& c) {
  if (std::string why = ParameterFault(c); !why.empty()) return why;
  return OptionsFault(c);
}

std::string Shown(const std::string& path) { return "checkpoint " + Quote(path); }

// A record's name becomes an HDF5 link name.
bool UsableName(const std::string& name) {
  return !name.empty() && name != "." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Why c cannot be written: never a file the reader would refuse. Empty when it can.
std::string Unwritable(const Checkpoint& c) {
  const GasParams& p = c.params;
  if (c.X.size() != p.N || c.V.size() != p.N) {
    return std::to_string(c.X.size()) + " positions and " + std::to_string(c.V.size()) +
           " velocities for " + std::to_string(p.N) + " particles";
  }
  if (c.options.find('\0') != std::string::npos) return "the options text holds a NUL byte";
  if (c.provenance.find('\0') != std::string::npos) {
    return "the provenance text holds a NUL byte";
  }
  if (std::string why = Inconsistency(c); !why.empty()) return why;
  const auto badName = [](const std::string& name) {
    return "the record name " + Quote(name) + " is empty or holds '/'";
  };
  for (const auto& entry : c.reals) {
    if (!UsableName(entry.first)) return badName(entry.first);
  }
  for (const auto& entry : c.integers) {
    if (!UsableName(entry.first)) return badName(entry.first);
  }
  const auto image = c.integers.find(kImageRecord);
  if (image != c.integers.end() && image->second.size() != 3 * std::size_t{p.N}) {
    return "the image record holds " + std::to_string(image->second.size()) +
           " numbers, not three a particle";
  }
  if (c.events) {
    const EventState& st = *c.events;
    for (const std::size_t n : {st.id.size(), st.particles.size(), st.pending.size(),
                                st.cellNext.size(), st.image.size()}) {
      if (n != p.N) {
        return "the event state holds " + std::to_string(n) + " slots for " + std::to_string(p.N) +
               " particles";
      }
    }
    // The images are kept once, as the image element.
    for (std::size_t i = 0; i < p.N; ++i) {
      for (int a = 0; a < 3; ++a) {
        const std::int64_t k = image == c.integers.end() ? 0 : image->second[3 * i + a];
        if (st.image[i][a] != k) return "the event state's images are not the image record's";
      }
    }
  }
  return "";
}

void WriteParticles(hid_t file, const Checkpoint& c) {
  const GasParams& p = c.params;
  Handle particles = h5::CreateGroup(file, h5md::kParticles);
  Handle all = h5::CreateGroup(particles, h5md::kAll);
  Handle edges = h5md::WriteBox(all, p);
  h5md::WriteParticleConstants(all, p, H5P_DEFAULT, &c.sizes);
  if (Sized(c.sizes) && c.sizes.species.size() == p.N)
    h5md::WriteSpecies(all, c.sizes, H5P_DEFAULT);
  Handle position = h5::CreateGroup(all, h5md::kPosition);
  const auto element = [&](const char* name) {
    Handle group = h5::CreateGroup(all, name);
    h5md::LinkInstant(position, group);
    return group;
  };
  const auto unitOf = [&](hid_t parent, const char* name, const char* unit) {
    h5md::WriteUnit(Check(H5Dopen2(parent, name, H5P_DEFAULT), name), unit);
  };
  h5::WriteDataset(position, h5md::kStep, H5T_STD_I64LE, H5T_NATIVE_INT64, {1}, &c.step);
  h5::WriteDataset(position, h5md::kTime, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {1}, &c.time);
  unitOf(position, h5md::kTime, h5md::unit::kTime);
  h5::WriteDataset(position, h5md::kValue, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {1, p.N, 3},
                   c.X.data());
  unitOf(position, h5md::kValue, h5md::unit::kLength);
  h5md::LinkInstant(position, edges);
  h5::WriteDataset(edges, h5md::kValue, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {1, 3, 3},
                   h5md::EdgeMatrix(p).data());
  unitOf(edges, h5md::kValue, h5md::unit::kLength);
  Handle velocity = element(h5md::kVelocity);
  h5::WriteDataset(velocity, h5md::kValue, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {1, p.N, 3},
                   c.V.data());
  unitOf(velocity, h5md::kValue, h5md::unit::kVelocity);
  if (const auto image = c.integers.find(kImageRecord); image != c.integers.end()) {
    h5::WriteDataset(element(h5md::kImage), h5md::kValue, H5T_STD_I64LE, H5T_NATIVE_INT64,
                     {1, p.N, 3}, image->second.data());
  }
}

// A column of the slots: of each, what field gives.
template <class T, class Row, class F>
std::vector<T> Column(const std::vector<Row>& rows, F field) {
  std::vector<T> column;
  column.reserve(rows.size());
  for (const Row& row : rows) column.push_back(static_cast<T>(field(row)));
  return column;
}

void WriteEvents(hid_t parameters, const Checkpoint& c) {
  const EventState& st = *c.events;
  const hsize_t N = c.params.N;
  Handle group = h5::CreateGroup(parameters, events::kGroup);
  const auto whole = [&](const char* name, const std::vector<std::uint32_t>& column) {
    h5::WriteDataset(group, name, H5T_STD_U32LE, H5T_NATIVE_UINT32, {column.size()}, column.data());
  };
  const auto real = [&](const char* name, const std::vector<double>& column,
                        std::vector<hsize_t> dims) {
    h5::WriteDataset(group, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, dims, column.data());
  };
  whole(events::kGrid, {st.cells[0], st.cells[1], st.cells[2]});
  whole(events::kId, st.id);
  whole(events::kCell, Column<std::uint32_t>(st.particles, [](auto& q) { return q.cell; }));
  whole(events::kCollisions, Column<std::uint32_t>(st.particles, [](auto& q) { return q.count; }));
  whole(events::kCellNext, st.cellNext);
  whole(events::kPartner, Column<std::uint32_t>(st.pending, [](auto& e) { return e.partner; }));
  whole(events::kPartnerCollisions,
        Column<std::uint32_t>(st.pending, [](auto& e) { return e.partnerCount; }));
  whole(events::kCrossing, Column<std::uint32_t>(st.pending, [](auto& e) { return e.crossAxis; }));
  real(events::kEventTime, Column<double>(st.pending, [](auto& e) { return e.time; }), {N});
  real(events::kCrossingTime, Column<double>(st.pending, [](auto& e) { return e.crossTime; }), {N});
  const EventCounts& n = st.counts;
  const std::uint64_t counts[events::kCountsSize] = {
      n.pairCollisions, n.wallCollisions, n.cellCrossings, n.staleEvents, st.eventsAtSort};
  h5::WriteDataset(group, events::kCounts, H5T_STD_U64LE, H5T_NATIVE_UINT64, {events::kCountsSize},
                   counts);
  std::vector<double> sums{n.virial};
  sums.insert(sums.end(), n.wallMomentum.begin(), n.wallMomentum.end());
  sums.insert(sums.end(), {st.elapsed, st.now});
  real(events::kSums, sums, {events::kSumsSize});
  // At a sampling instant the slots hold the frame's particles, their clocks at 0: kept once.
  const auto byId = [&](const std::vector<coord3D>& frame, coord3D EventParticle::*field) {
    for (std::size_t i = 0; i < N; ++i) {
      if (st.id[i] >= N ||
          std::memcmp(&frame[st.id[i]], &(st.particles[i].*field), sizeof(coord3D)) != 0) {
        return false;
      }
    }
    return true;
  };
  const auto flat = [&](coord3D EventParticle::*field) {
    std::vector<double> column;
    for (const EventParticle& q : st.particles) {
      column.insert(column.end(), {(q.*field).x, (q.*field).y, (q.*field).z});
    }
    return column;
  };
  if (!byId(c.X, &EventParticle::x)) real(events::kPosition, flat(&EventParticle::x), {N, 3});
  if (!byId(c.V, &EventParticle::v)) real(events::kVelocity, flat(&EventParticle::v), {N, 3});
  if (!std::all_of(st.particles.begin(), st.particles.end(),
                   [](const EventParticle& q) { return SameBits(q.t, 0); })) {
    real(events::kOwnTime, Column<double>(st.particles, [](auto& q) { return q.t; }), {N});
  }
}

void WriteParameters(hid_t file, const Checkpoint& c) {
  const GasParams& p = c.params;
  Handle parameters = h5::CreateGroup(file, kParameters);
  h5::Int32Attribute(parameters, parameter::kVersion, VersionOf(c));
  h5::Int64Attribute(parameters, parameter::kParticles, p.N);
  h5::DoubleAttribute(parameters, parameter::kRadius, p.r);
  h5::DoubleAttribute(parameters, parameter::kMass, p.m);
  h5::DoubleAttribute(parameters, parameter::kDt, p.dt);
  h5::Int64Attribute(parameters, parameter::kSteps, p.steps);
  if (p.tracer) h5::Int64Attribute(parameters, parameter::kTracer, *p.tracer);
  const Handle type = h5::Utf8String();
  const char* text = c.options.c_str();
  h5::WriteDataset(parameters, kOptions, type, type, {}, &text);
  if (!c.provenance.empty()) {
    const char* provenance = c.provenance.c_str();
    h5::WriteDataset(parameters, kProvenance, type, type, {}, &provenance);
  }
  Handle reals = h5::CreateGroup(parameters, kReals);
  for (const auto& [name, values] : c.reals) {
    h5::WriteDataset(reals, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {values.size()},
                     values.data());
  }
  Handle integers = h5::CreateGroup(parameters, kIntegers);
  for (const auto& [name, values] : c.integers) {
    if (name == kImageRecord) continue;
    h5::WriteDataset(integers, name, H5T_STD_I64LE, H5T_NATIVE_INT64, {values.size()},
                     values.data());
  }
  if (c.events) WriteEvents(parameters, c);
}

// The HDF5 file, behind room for the seal, not yet sealed.
void WriteFile(const std::string& path, const Checkpoint& c) {
  Handle fcpl = Check(H5Pcreate(H5P_FILE_CREATE), "file creation properties");
  Check(H5Pset_userblock(fcpl, seal::kHeaderSize), "room for the header");
  Handle file =
      Check(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, h5::FileAccess()), "creating the file");
  try {
    h5md::WriteHeader(file, c.author);
    WriteParticles(file, c);
    WriteParameters(file, c);
    Check(H5Fflush(file, H5F_SCOPE_LOCAL), "writing the file");
    if (!file.Reset()) Check(herr_t{-1}, "closing the file");
  } catch (const h5::Error&) {
    h5::Abandon(file);
    throw;
  }
}

}  // namespace

void SealCheckpoint(int fd) {
  // The version the file was written as: the one its layout is.
  std::uint32_t version = seal::StatedVersion(fd);
  if (version != kCheckpointVersion && version != kWithoutEventsVersion) {
    version = kCheckpointVersion;
  }
  if (const std::string why = seal::Write(fd, version); !why.empty()) {
    throw CheckpointError(why);
  }
}

void WriteCheckpoint(const std::string& path, const Checkpoint& c) {
  if (const std::string why = Unwritable(c); !why.empty()) {
    throw CheckpointError(Shown(path) + " was not written: " + why);
  }
  h5::Silence();
  try {
    const OutputTarget target = ResolveTarget("the checkpoint", path);
    if (target.inPlace) {
      throw CheckpointError(Shown(path) +
                            " must be a regular file (HDF5 needs to seek); it is a device, FIFO or "
                            "descriptor");
    }
    OutputFile out(target);  // removes its temporary unless committed
    try {
      WriteFile(out.tempPath(), c);
    } catch (const h5::Error& e) {
      throw CheckpointError("writing " + Shown(path) + " failed: " + e.what());
    }
    // HDF5 wrote the temporary by its name; out still holds it open.
    if (const std::string why = seal::Write(out.fd(), VersionOf(c)); !why.empty()) {
      throw CheckpointError("writing " + Shown(path) + " failed: " + why);
    }
    out.Commit();
  } catch (const OutputError& e) {
    throw CheckpointError(e.message);
  }
}

namespace {

[[noreturn]] void NotOurs(const std::string& why) { throw Refusal(Refusal::Kind::Foreign, why); }

[[noreturn]] void Damaged(const std::string& why) { throw Refusal(Refusal::Kind::Damaged, why); }

[[noreturn]] void Truncated(const std::string& why) {
  throw Refusal(Refusal::Kind::Truncated, why);
}

// Every object the writer of version makes, with the attributes it gives it.
std::vector<h5::ExpectedObject> Layout(std::int32_t version) {
  const bool v3 = version > kObservablesVersion;
  std::vector<std::string> parameters{
      parameter::kVersion, parameter::kParticles, parameter::kRadius, parameter::kMass,
      parameter::kDt,      parameter::kSteps,     parameter::kTracer};
  if (version == kUnsealedVersion) parameters.push_back(parameter::kChecksum);
  std::vector<h5::ExpectedObject> layout = h5md::HeaderObjects();
  const auto add = [&](std::vector<h5::ExpectedObject> objects) {
    for (h5::ExpectedObject& o : objects) layout.push_back(std::move(o));
  };
  layout.push_back({h5md::kParticles, H5I_GROUP, {}});
  layout.push_back({kAllPath, H5I_GROUP, {}});
  add(h5md::BoxObjects(kAllPath, !v3));
  if (v3) {
    add(h5md::ParticleConstantObjects(kAllPath));
    layout.push_back({Below(kAllPath, h5md::kSpecies), H5I_DATASET, {}});
  } else {
    layout.push_back({kIdPath, H5I_DATASET, {}});
  }
  std::vector<std::string> elements{kPositionPath, kVelocityPath};
  if (v3) elements.push_back(kImagePath);
  for (const std::string& element : elements) {
    layout.push_back({element, H5I_GROUP, {}});
    layout.push_back({Below(element, h5md::kStep), H5I_DATASET, {}});
    for (const char* member : {h5md::kTime, h5md::kValue}) {
      layout.push_back({Below(element, member), H5I_DATASET, {h5md::kUnit}});
    }
  }
  if (!v3) layout.push_back({h5md::kObservables, H5I_GROUP, {}});
  for (const char* kind : {kReals, kIntegers}) {
    const std::string records = RecordsPath(version, kind);
    layout.push_back({records, H5I_GROUP, {}});
    layout.push_back({Below(records, "*"), H5I_DATASET, {}});
  }
  layout.push_back({kParameters, H5I_GROUP, parameters});
  layout.push_back({kOptionsPath, H5I_DATASET, {}});
  if (v3) layout.push_back({kProvenancePath, H5I_DATASET, {}});
  if (version == kCheckpointVersion) {
    layout.push_back({kEventsPath, H5I_GROUP, {}});
    for (const char* name :
         {events::kGrid, events::kId, events::kCell, events::kCollisions, events::kCellNext,
          events::kPartner, events::kPartnerCollisions, events::kCrossing, events::kEventTime,
          events::kCrossingTime, events::kCounts, events::kSums, events::kPosition,
          events::kVelocity, events::kOwnTime}) {
      layout.push_back({Below(kEventsPath, name), H5I_DATASET, {}});
    }
  }
  return layout;
}

// The format version of a file read whole, its seal checked where it has one.
std::int32_t FormatVersion(const seal::FileImage& image) {
  switch (seal::Classify(image)) {
    case seal::Opening::Empty:
      Truncated("it is empty");
    case seal::Opening::Bare:
      // Written before the seal: nothing can be checked before HDF5 parses it.
      return kUnsealedVersion;
    case seal::Opening::Sealed:
      if (const std::uint32_t version = seal::Verify(image); version != kCheckpointVersion &&
                                                             version != kWithoutEventsVersion &&
                                                             version != kObservablesVersion) {
        throw Refusal(Refusal::Kind::Unreadable, " has checkpoint format version " +
                                                     std::to_string(version) +
                                                     "; this gasbox reads versions 1 to " +
                                                     std::to_string(kCheckpointVersion));
      } else {
        return static_cast<std::int32_t>(version);
      }
    case seal::Opening::Cut:
      Truncated("it is " + std::to_string(image.size) + " bytes long");
    case seal::Opening::BadHeader:
      Damaged("its header is not a checkpoint's");
    case seal::Opening::Foreign:
      break;
  }
  NotOurs("it begins with neither a checkpoint's header nor HDF5's signature");
}

void Open(h5::ValidatingReader& in, std::int32_t version) {
  const std::optional<std::string> failed = in.Open();
  if (!failed) return;
  const std::string reason = failed->empty() ? "" : ": " + *failed;
  if (version == kUnsealedVersion) {
    throw Refusal(Refusal::Kind::Unreadable, " cannot be read (damaged or truncated)" + reason);
  }
  Damaged("HDF5 cannot open it" + reason);
}

// What parameters/ holds: the run's numbers but the box's, the options that say them again,
// and a version 1 file's checksum.
struct Parameters {
  GasParams params;
  std::string options;
  std::uint64_t checksum = 0;
};

// A number that counts particles, or names one.
std::uint32_t ParticleNumber(std::int64_t value, const char* name) {
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    Damaged(Below(kParameters, name) + " is " + std::to_string(value));
  }
  return static_cast<std::uint32_t>(value);
}

Parameters ReadParameters(const h5::ValidatingReader& in, std::int32_t version) {
  const Handle parameters = in.Object(kParameters);
  const auto integer = [&](const char* name) {
    return in.Number<std::int64_t>(parameters, kParameters, name);
  };
  const auto real = [&](const char* name) {
    return in.Number<double>(parameters, kParameters, name);
  };
  const std::int64_t stated = integer(parameter::kVersion);
  if (version == kUnsealedVersion && stated > kUnsealedVersion) {
    Damaged("it says format version " + std::to_string(stated) + " but has no header");
  }
  if (stated != version) {
    Damaged("its header says format version " + std::to_string(version) + " and its parameters " +
            std::to_string(stated));
  }
  Parameters read;
  GasParams& p = read.params;
  p.N = ParticleNumber(integer(parameter::kParticles), parameter::kParticles);
  p.r = real(parameter::kRadius);
  p.m = real(parameter::kMass);
  p.dt = real(parameter::kDt);
  p.steps = integer(parameter::kSteps);
  p.tracer.reset();
  if (in.HasAttribute(parameters, parameter::kTracer)) {
    p.tracer = ParticleNumber(integer(parameter::kTracer), parameter::kTracer);
  }
  if (version == kUnsealedVersion) {
    read.checksum = in.Number<std::uint64_t>(parameters, kParameters, parameter::kChecksum);
  }
  read.options = in.Text(kOptionsPath);
  return read;
}

struct Instant {
  std::int64_t step;
  double time;
};

Instant InstantOf(const h5::ValidatingReader& in, const std::string& element) {
  return {in.Data<std::int64_t>(Below(element, h5md::kStep), {1})[0],
          in.Data<double>(Below(element, h5md::kTime), {1})[0]};
}

// The instant of the state, which the positions and velocities share.
Instant ReadInstant(const h5::ValidatingReader& in) {
  const Instant position = InstantOf(in, kPositionPath);
  const Instant velocity = InstantOf(in, kVelocityPath);
  if (velocity.step != position.step || !SameBits(velocity.time, position.time)) {
    Damaged("the velocities are of another instant than the positions");
  }
  return position;
}

// A dataset's extent along axis is the particle count parameters/ gives.
h5::StatedExtent Particles(int axis) {
  return {axis, "particles", Below(kParameters, parameter::kParticles)};
}

void CheckIds(const h5::ValidatingReader& in, std::uint32_t N) {
  const auto ids = in.Data<std::int64_t>(kIdPath, {N}, Particles(0));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != static_cast<std::int64_t>(i)) {
      Damaged(kIdPath + " is not the particle order 0 to N-1");
    }
  }
}

// The positions or velocities of element.
std::vector<coord3D> ReadState(const h5::ValidatingReader& in, const std::string& element,
                               std::uint32_t N) {
  const hsize_t n = N;
  const auto values = in.Data<double>(Below(element, h5md::kValue), {1, n, 3}, Particles(1));
  std::vector<coord3D> state(N);
  if (!values.empty()) std::memcpy(state.data(), values.data(), values.size() * sizeof(double));
  return state;
}

// The mass and radius of every particle, which parameters/ gives once; spheres of several sizes
// have their own, none above the largest radius parameters/ gives, kept in sizes.
void CheckParticleConstants(const h5::ValidatingReader& in, const GasParams& p,
                            ParticleSizes& sizes) {
  const std::string radiusPath = Below(kAllPath, h5md::kRadius);
  std::vector<double> radii = in.Data<double>(radiusPath, {p.N}, Particles(0));
  const bool sized =
      std::any_of(radii.begin(), radii.end(), [&](double r) { return !SameBits(r, p.r); });
  for (const double r : radii) {
    if (!(r > 0 && r <= p.r) && !SameBits(r, p.r)) {
      Damaged(radiusPath + " is not every particle's radius up to the one in parameters/");
    }
  }
  const std::string massPath = Below(kAllPath, h5md::kMass);
  std::vector<double> masses = in.Data<double>(massPath, {p.N}, Particles(0));
  const bool weighed =
      std::any_of(masses.begin(), masses.end(), [&](double m) { return !SameBits(m, p.m); });
  if (weighed && !sized) Damaged(massPath + " is not every particle's mass in parameters/");
  for (const double m : masses) {
    if (!(m > 0 && std::isfinite(m))) Damaged(massPath + " holds a mass that cannot be");
  }
  if (sized) {
    sizes.r = std::move(radii);
    if (weighed) sizes.m = std::move(masses);
    // Each particle's species, which a gas of a file's spheres cannot draw again.
    const std::string speciesPath = Below(kAllPath, h5md::kSpecies);
    if (in.Exists(speciesPath)) {
      const auto kinds = in.Data<std::int32_t>(speciesPath, {p.N}, Particles(0));
      sizes.species.reserve(kinds.size());
      for (const std::int32_t k : kinds) {
        if (k < 0 || k >= static_cast<std::int32_t>(kMostSpecies)) {
          Damaged(speciesPath + " names a species no gas has");
        }
        sizes.species.push_back(static_cast<std::uint16_t>(k));
      }
    }
  }
}

template <class T>
std::map<std::string, std::vector<T>> ReadRecords(const h5::ValidatingReader& in,
                                                  const std::string& group) {
  std::map<std::string, std::vector<T>> records;
  for (const std::string& name : in.Members(group)) {
    records[name] = in.Data<T>(Below(group, name), {h5::kAnyExtent});
  }
  return records;
}

// The event engine's state events/ holds, its particles taken from the frame where it does not
// hold them; whether it is a state the engine can go on from is the restart's to judge.
EventState ReadEvents(const h5::ValidatingReader& in, const Checkpoint& c) {
  const std::uint32_t N = c.params.N;
  const auto path = [](const char* name) { return Below(kEventsPath, name); };
  const auto slots = [&](const char* name) {
    return in.Data<std::uint32_t>(path(name), {N}, Particles(0));
  };
  const auto times = [&](const char* name) {
    return in.Data<double>(path(name), {N}, Particles(0));
  };
  const auto own = [&](const char* name, std::vector<hsize_t> shape) {
    return in.Exists(path(name)) ? in.Data<double>(path(name), shape, Particles(0))
                                 : std::vector<double>{};
  };
  EventState st;
  const std::vector<std::uint32_t> grid = in.Data<std::uint32_t>(path(events::kGrid), {3});
  std::copy(grid.begin(), grid.end(), st.cells);
  st.id = slots(events::kId);
  st.cellNext = slots(events::kCellNext);
  const std::vector<std::uint32_t> cell = slots(events::kCell), count = slots(events::kCollisions),
                                   partner = slots(events::kPartner),
                                   partnerCount = slots(events::kPartnerCollisions),
                                   crossing = slots(events::kCrossing);
  const std::vector<double> time = times(events::kEventTime),
                            crossingTime = times(events::kCrossingTime);
  const std::vector<double> x = own(events::kPosition, {N, 3}), v = own(events::kVelocity, {N, 3}),
                            t = own(events::kOwnTime, {N});
  const auto counts = in.Data<std::uint64_t>(path(events::kCounts), {events::kCountsSize});
  const auto sums = in.Data<double>(path(events::kSums), {events::kSumsSize});
  st.particles.resize(N);
  st.pending.resize(N);
  for (std::uint32_t i = 0; i < N; ++i) {
    if ((x.empty() || v.empty()) && st.id[i] >= N) {
      Damaged(path(events::kId) + " names particle " + std::to_string(st.id[i]) + " of " +
              std::to_string(N));
    }
    EventParticle& q = st.particles[i];
    q.x = x.empty() ? c.X[st.id[i]] : coord3D{x[3 * i], x[3 * i + 1], x[3 * i + 2]};
    q.v = v.empty() ? c.V[st.id[i]] : coord3D{v[3 * i], v[3 * i + 1], v[3 * i + 2]};
    q.t = t.empty() ? 0 : t[i];
    q.cell = cell[i];
    q.count = count[i];
    st.pending[i] = {time[i], crossingTime[i], partner[i], partnerCount[i], crossing[i]};
  }
  st.image.resize(N);
  if (const auto image = c.integers.find(kImageRecord); image != c.integers.end()) {
    for (std::size_t k = 0; k < image->second.size(); ++k) {
      const std::int64_t crossed = image->second[k];
      if (crossed < std::numeric_limits<std::int32_t>::min() ||
          crossed > std::numeric_limits<std::int32_t>::max()) {
        Damaged(kImagePath + " holds " + std::to_string(crossed) + " box lengths");
      }
      st.image[k / 3][k % 3] = static_cast<std::int32_t>(crossed);
    }
  }
  EventCounts& n = st.counts;
  n.pairCollisions = counts[0];
  n.wallCollisions = counts[1];
  n.cellCrossings = counts[2];
  n.staleEvents = counts[3];
  st.eventsAtSort = counts[4];
  n.virial = sums[0];
  std::copy(sums.begin() + 1, sums.begin() + 7, n.wallMomentum.begin());
  st.elapsed = sums[7];
  st.now = sums[8];
  return st;
}

// Reads the file whole, checks its seal, and opens what HDF5 sees of it in memory: the file
// cannot change between the check and the parse. Then its structure, before anything is read
// from it, and what it holds, refusing it at the first thing that is not as we write it.
Checkpoint Read(const std::string& path) {
  seal::FileImage image = seal::ReadWhole(path);
  const std::int32_t version = FormatVersion(image);
  h5::ValidatingReader in(std::move(image));
  Open(in, version);
  in.CheckStructure(Layout(version));
  h5md::CheckHeader(in);
  const Parameters parameters = ReadParameters(in, version);
  Checkpoint c;
  GasParams& p = c.params;
  p = parameters.params;
  c.options = parameters.options;
  const bool v3 = version > kObservablesVersion;
  const h5md::Box box = h5md::ReadBox(in, kAllPath, !v3);
  p.boundary = box.boundary;
  p.Xmax = box.edges[0];
  p.Ymax = box.edges[1];
  p.Zmax = box.edges[2];
  const Instant at = ReadInstant(in);
  c.step = at.step;
  c.time = at.time;
  // What the file says twice must agree before the state is read.
  if (const std::string why = Inconsistency(c); !why.empty()) Damaged(why);
  CheckIds(in, p.N);
  c.X = ReadState(in, kPositionPath, p.N);
  c.V = ReadState(in, kVelocityPath, p.N);
  c.reals = ReadRecords<double>(in, RecordsPath(version, kReals));
  c.integers = ReadRecords<std::int64_t>(in, RecordsPath(version, kIntegers));
  if (v3) {
    if (in.Exists(kProvenancePath)) c.provenance = in.Text(kProvenancePath);
    CheckParticleConstants(in, p, c.sizes);
    if (c.integers.contains(kImageRecord)) {
      Damaged(Below(RecordsPath(version, kIntegers), kImageRecord) +
              " is not where images are kept");
    }
    if (in.Exists(kImagePath)) {
      if (InstantOf(in, kImagePath).step != at.step) Damaged("the images are of another instant");
      c.integers[kImageRecord] =
          in.Data<std::int64_t>(Below(kImagePath, h5md::kValue), {1, p.N, 3}, Particles(1));
    }
  }
  if (version == kCheckpointVersion) {
    if (!in.Exists(kEventsPath)) {
      Damaged("it says format version " + std::to_string(version) + " but holds no event state");
    }
    c.events = ReadEvents(in, c);
  }
  if (version == kUnsealedVersion && UnsealedChecksum(c) != parameters.checksum) {
    Damaged("its checksum does not match its content");
  }
  return c;
}

CheckpointError Refused(const std::string& path, Refusal::Kind kind, const std::string& why) {
  switch (kind) {
    case Refusal::Kind::Unreadable:
      break;
    case Refusal::Kind::Foreign:
      return CheckpointError(Shown(path) + " is not a gasbox checkpoint: " + why);
    case Refusal::Kind::Damaged:
      return CheckpointError(Shown(path) + " is damaged: " + why);
    case Refusal::Kind::Truncated:
      return CheckpointError(Shown(path) + " is truncated: " + why);
  }
  return CheckpointError(Shown(path) + why);
}

}  // namespace

Checkpoint ReadCheckpoint(const std::string& path) {
  try {
    return Read(path);
  } catch (const Refusal& r) {
    throw Refused(path, r.kind, r.what());
  } catch (const h5::Error& e) {
    throw Refused(path, Refusal::Kind::Damaged, e.what());
  } catch (const std::bad_alloc&) {
    throw Refused(path, Refusal::Kind::Unreadable, " cannot be read: it does not fit in memory");
  }
}

}  // namespace gasbox
