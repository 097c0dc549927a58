/*
 * Writes a run's state (parameters, positions, velocities, named series of observables and the
 * options text) as an H5MD-shaped HDF5 file behind a seal header, and reads such a file back,
 * refusing anything not laid out exactly as it is written. WriteCheckpoint checks the Checkpoint
 * first, has WriteFile fill an OutputFile's temporary, seals the header through the still-open
 * descriptor, and only then commits. On reading, Reader::Open loads the whole file into memory,
 * checks its header and opens that image with HDF5's in-memory driver. Read then matches every
 * link against Layout before reading any value, and then reads the parameters, the state and the
 * observables. Each refusal carries a Refusal::Kind, which ReadCheckpoint turns into a
 * CheckpointError message.
 */
#include "lab/Checkpoint.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>

#include "lab/Fnv.h"
#include "lab/H5md.h"
#include "lab/Refusal.h"
#include "lab/SafeFiles.h"
#include "lab/Seal.h"

// The file: a header of 512 bytes (HDF5's user block, which HDF5 leaves to its user), then
// HDF5's file, in H5MD 1.1 terms:
//   h5md/                     version [1, 1], author, creator
//   particles/all/box         dimension 3, boundary none|periodic (x3), edges [3]
//   particles/all/id          [N] int64, 0 to N-1
//   particles/all/position    value [1, N, 3] float64, step [1] int64, time [1] float64
//   particles/all/velocity    value [1, N, 3]; step and time are hard links to position's
//   observables/reals/NAME    [n] float64, one a named record
//   observables/integers/NAME [n] int64
//   parameters/               gasbox_checkpoint_version, particles, radius, mass, dt, steps,
//                             tracer (when there is one); options: the JSON text
// The header is the seal (Seal.h), checked before HDF5 parses a byte.
// Version 1 files have no header, and a checksum of their content in parameters/checksum.
namespace gasbox {

namespace {

using h5::Check;
using h5::Handle;
using nlohmann::json;

// The version written into both the seal header and the parameters attribute; Read refuses a file
// where the two disagree, and reads only this version and kUnsealedVersion.
constexpr std::int32_t kCheckpointVersion = 2;
constexpr std::int32_t kUnsealedVersion = 1;
// Data skips the comparison on any axis whose expected extent is kAny, and Shape prints such an
// axis as "any".
constexpr hsize_t kAny = std::numeric_limits<hsize_t>::max();  // any extent, in expected shapes

// FNV-1a over a version 1 file's content in a fixed order, with lengths before every
// variable part so that no two contents run together into the same bytes. Version 2 has none:
// the seal covers every byte, and one who can rewrite the content can rewrite either.

std::uint64_t UnsealedChecksum(const Checkpoint& c) {
  const GasParams& p = c.params;
  Fnv1a f;
  // The constant 1 is hashed, not the file's attribute; Read has already refused a bare file whose
  // attribute says anything else.
  f.Value<std::int32_t>(kUnsealedVersion);
  f.Value<std::int64_t>(p.N);
  for (double v : {p.Xmax, p.Ymax, p.Zmax, p.m, p.r, p.dt}) f.Value(v);
  f.Value(p.steps);
  // A missing tracer hashes as -1, which no uint32 index widened to int64 can equal, so "no
  // tracer" and "tracer 0" give different sums.
  f.Value<std::int64_t>(p.tracer ? static_cast<std::int64_t>(*p.tracer) : -1);
  f.Value<std::int32_t>(p.boundary == Boundary::Periodic);
  f.Text(c.options);
  f.Value(c.step);
  f.Value(c.time);
  // The ids are hashed as 0 to N-1, not as read; Read has already refused any other id list, so
  // this is the file's list.
  for (std::int64_t i = 0; i < p.N; ++i) f.Value(i);
  // Raw in-memory bytes of coord3D: three doubles per particle, the same layout readState copies
  // into.
  f.Bytes(c.X.data(), c.X.size() * sizeof(coord3D));
  f.Bytes(c.V.data(), c.V.size() * sizeof(coord3D));
  // Counts go in before the lists, and lengths before each array: one record of two values and two
  // records of one value would otherwise feed the same run of bytes.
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

// Compares representations: it tells -0.0 from 0.0 and finds a NaN equal to the same NaN bits,
// where == does neither, so values must round-trip through the file exactly.
bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Why the parameters are not those of a run, or disagree with the options that say them
// again; empty when they are whole. The state itself is the restart's to judge.
std::string Inconsistency(const Checkpoint& c) {
  const GasParams& p = c.params;
  // Refuses NaN, infinities and negatives. Zero passes only where allowed: a radius of 0 passes,
  // while a mass of 0 gives "the mass is " followed by Exact(0).
  const auto bad = [](double v, bool zeroAllowed) {
    return !std::isfinite(v) || v < 0 || (v == 0 && !zeroAllowed);
  };
  if (bad(p.r, true)) return "the radius is " + Exact(p.r);
  if (bad(p.m, false)) return "the mass is " + Exact(p.m);
  if (bad(p.dt, false)) return "the time step is " + Exact(p.dt);
  if (bad(p.Xmax, false) || bad(p.Ymax, false) || bad(p.Zmax, false)) {
    return "the box is " + Exact(p.Xmax) + " " + Exact(p.Ymax) + " " + Exact(p.Zmax);
  }
  if (p.steps < 0) return "the steps asked are " + std::to_string(p.steps);
  // The step may equal steps: a finished run is still a valid checkpoint.
  if (c.step < 0 || c.step > p.steps) {
    return "step " + std::to_string(c.step) + " is not within the " + std::to_string(p.steps) +
           " steps asked";
  }
  // The time must be the double product step * dt bit for bit; with step 3 and dt 0.1 the product
  // is 0.30000000000000004, so a stored 0.3 is refused.
  if (!SameBits(c.time, static_cast<double>(c.step) * p.dt)) {
    return "the time " + Exact(c.time) + " is not step " + std::to_string(c.step) + " times dt " +
           Exact(p.dt);
  }
  // The tracer must index a particle; with N = 0 every tracer is refused.
  if (p.tracer && *p.tracer >= p.N) {
    return "the tracer " + std::to_string(*p.tracer) + " is not one of the " + std::to_string(p.N) +
           " particles";
  }
  // Parsing with exceptions off yields a discarded value for malformed text, and that value is not
  // an object, so bad JSON becomes a message rather than an exception.
  const json options = json::parse(c.options, nullptr, false);
  if (!options.is_object()) return "the options are not a JSON object";
  const auto differs = [&](const char* key, const std::string& value) {
    // The message quotes what the options hold, as dumped JSON cut by Quote to 60 characters, or
    // "nothing" when the key is absent.
    const std::string said = options.contains(key) ? options[key].dump() : "nothing";
    return std::string("the options say ") + key + " " + Quote(said, 60) + " where the file says " +
           value;
  };
  // An integer JSON value passes for a real: "radius": 1 matches a radius of 1.0, because
  // get<double> converts it before the bit comparison.
  const auto sameReal = [](const json& v, double want) {
    return v.is_number() && SameBits(v.get<double>(), want);
  };
  const auto sameInteger = [](const json& v, std::int64_t want) {
    // Here the JSON value must be an integer, so "particles": 1000.0 is refused even though it is
    // numerically equal.
    return v.is_number_integer() && v == json(want);
  };
  // A missing key yields a null value, which fails every check below, so a missing key is reported
  // through differs.
  const auto value = [&](const char* key) { return options.contains(key) ? options[key] : json(); };
  if (!sameInteger(value("particles"), p.N)) return differs("particles", std::to_string(p.N));
  if (!sameInteger(value("steps"), p.steps)) return differs("steps", std::to_string(p.steps));
  for (const auto& [key, want] : {std::pair{"radius", p.r}, {"mass", p.m}, {"dt", p.dt}}) {
    if (!sameReal(value(key), want)) return differs(key, Exact(want));
  }
  const json box = value("box");
  // The box must be an array of exactly three numbers, each bit-equal to its edge.
  if (!box.is_array() || box.size() != 3 || !sameReal(box[0], p.Xmax) ||
      !sameReal(box[1], p.Ymax) || !sameReal(box[2], p.Zmax)) {
    return differs("box", Exact(p.Xmax) + " " + Exact(p.Ymax) + " " + Exact(p.Zmax));
  }
  const char* boundary = p.boundary == Boundary::Periodic ? "periodic" : "walls";
  // Only the exact JSON strings "walls" or "periodic" match; any other value, or a missing key, is
  // reported.
  if (value("boundary") != json(boundary)) return differs("boundary", boundary);
  return "";
}

std::string Shown(const std::string& path) { return "checkpoint " + Quote(path); }

// A record's name becomes an HDF5 link name.
bool UsableName(const std::string& name) {
  // Empty names and "." are refused, and so are names holding '/', which HDF5 would take as a
  // nested path, or NUL, which the C string handed to HDF5 would cut short.
  return !name.empty() && name != "." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Each braced block closes its Handles on exit, so every group is closed before the next top-level
// group is made; the objects created are those Layout lists.
void WriteContent(hid_t file, const Checkpoint& c) {
  const GasParams& p = c.params;
  h5::WriteH5mdHeader(file);
  {
    Handle particles = h5::CreateGroup(file, "particles");
    Handle all = h5::CreateGroup(particles, "all");
    h5::WriteBox(all, p);
    std::vector<std::int64_t> ids(p.N);
    for (std::uint32_t i = 0; i < p.N; ++i) ids[i] = i;
    h5::WriteDataset(all, "id", H5T_STD_I64LE, H5T_NATIVE_INT64, {p.N}, ids.data());
    Handle position = h5::CreateGroup(all, "position");
    // Step and time are written once, under position.
    h5::WriteDataset(position, "step", H5T_STD_I64LE, H5T_NATIVE_INT64, {1}, &c.step);
    h5::WriteDataset(position, "time", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {1}, &c.time);
    // Shape [1, N, 3]: a single frame, read from X as N*3 contiguous doubles.
    h5::WriteDataset(all, "position/value", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {1, p.N, 3},
                     c.X.data());
    Handle velocity = h5::CreateGroup(all, "velocity");
    // Velocity's step and time become hard links to position's datasets, so a file written here
    // cannot give the two elements different instants; CheckStructure accepts these because they
    // are hard links.
    for (const char* name : {"step", "time"}) {
      Check(H5Lcreate_hard(position, name, velocity, name, H5P_DEFAULT, H5P_DEFAULT),
            std::string("linking ") + name);
    }
    h5::WriteDataset(all, "velocity/value", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {1, p.N, 3},
                     c.V.data());
  }
  {
    Handle observables = h5::CreateGroup(file, "observables");
    Handle reals = h5::CreateGroup(observables, "reals");
    for (const auto& [name, values] : c.reals) {
      h5::WriteDataset(reals, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {values.size()},
                       values.data());
    }
    Handle integers = h5::CreateGroup(observables, "integers");
    for (const auto& [name, values] : c.integers) {
      h5::WriteDataset(integers, name, H5T_STD_I64LE, H5T_NATIVE_INT64, {values.size()},
                       values.data());
    }
  }
  {
    Handle parameters = h5::CreateGroup(file, "parameters");
    // Version 2 writes no checksum attribute; CheckObject refuses one on any sealed file.
    h5::Int32Attribute(parameters, "gasbox_checkpoint_version", kCheckpointVersion);
    h5::Int64Attribute(parameters, "particles", p.N);
    h5::DoubleAttribute(parameters, "radius", p.r);
    h5::DoubleAttribute(parameters, "mass", p.m);
    h5::DoubleAttribute(parameters, "dt", p.dt);
    h5::Int64Attribute(parameters, "steps", p.steps);
    if (p.tracer) h5::Int64Attribute(parameters, "tracer", *p.tracer);
    // A scalar, variable-length UTF-8 string: HDF5 takes such data as a pointer to the char
    // pointer, hence &text.
    const Handle type = h5::Utf8String();
    const char* text = c.options.c_str();
    h5::WriteDataset(parameters, "options", type, type, {}, &text);
  }
}

void WriteFile(const std::string& path, const Checkpoint& c) {
  // The user block reserves seal::kHeaderSize bytes at the file's start, which HDF5 skips;
  // seal::Write fills them after HDF5 is done.
  Handle fcpl = Check(H5Pcreate(H5P_FILE_CREATE), "file creation properties");
  Check(H5Pset_userblock(fcpl, seal::kHeaderSize), "room for the header");
  Handle file =
      Check(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, h5::FileAccess()), "creating the file");
  try {
    WriteContent(file, c);
    Check(H5Fflush(file, H5F_SCOPE_LOCAL), "writing the file");
    // Closing can fail after a good flush; a failed Reset is turned into an h5::Error so that it
    // follows the same path as every other write failure.
    if (!file.Reset()) Check(herr_t{-1}, "closing the file");
  } catch (const h5::Error&) {
    // On failure the handle goes to h5::Abandon instead of a normal close. The error then reaches
    // WriteCheckpoint, and the OutputFile, never committed, removes its temporary.
    h5::Abandon(file);
    throw;
  }
}

}  // namespace

void SealCheckpoint(int fd) {
  // The same header step WriteCheckpoint takes, for a descriptor the caller holds; its failure
  // text becomes the CheckpointError.
  if (const std::string why = seal::Write(fd, kCheckpointVersion); !why.empty()) {
    throw CheckpointError(why);
  }
}

void WriteCheckpoint(const std::string& path, const Checkpoint& c) {
  const GasParams& p = c.params;
  // Every check up to ResolveTarget runs before anything on disk is touched, so a refused
  // checkpoint creates no file. These first: one position and one velocity per particle.
  if (c.X.size() != p.N || c.V.size() != p.N) {
    throw CheckpointError(Shown(path) + " was not written: " + std::to_string(c.X.size()) +
                          " positions and " + std::to_string(c.V.size()) + " velocities for " +
                          std::to_string(p.N) + " particles");
  }
  // The options are written through c_str(), so a NUL would cut the stored text short and the
  // reader would get different options.
  if (c.options.find('\0') != std::string::npos) {
    throw CheckpointError(Shown(path) + " was not written: the options text holds a NUL byte");
  }
  // Never a file the reader would refuse.
  if (const std::string why = Inconsistency(c); !why.empty()) {
    throw CheckpointError(Shown(path) + " was not written: " + why);
  }
  auto refuseName = [&](const std::string& name) {
    if (!UsableName(name)) {
      throw CheckpointError(Shown(path) + " was not written: the record name " + Quote(name) +
                            " is empty or holds '/'");
    }
  };
  for (const auto& entry : c.reals) refuseName(entry.first);
  for (const auto& entry : c.integers) refuseName(entry.first);
  h5::Silence();
  try {
    const OutputTarget target = ResolveTarget("the checkpoint", path);
    // HDF5 writes by path and seeks, so a target that would be written in place (device, FIFO,
    // descriptor) is refused.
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
    if (const std::string why = seal::Write(out.fd(), kCheckpointVersion); !why.empty()) {
      throw CheckpointError("writing " + Shown(path) + " failed: " + why);
    }
    // Commit is reached only when the write and the seal both succeeded; any earlier throw leaves
    // the temporary uncommitted.
    out.Commit();
  } catch (const OutputError& e) {
    // OutputError's message already names the target, so it is passed on unchanged.
    throw CheckpointError(e.message);
  }
}

namespace {

// HDF5 never opens another file for us.
herr_t RefuseExternalLink(const char*, const char*, const char*, const char*, unsigned*, hid_t,
                          void*) {
  // A negative return makes HDF5 fail any traversal of an external link made with lapl_.
  return -1;
}

// Attribute names or link names and types, as HDF5 lists them; the callbacks must not throw.
struct Member {
  std::string name;
  H5L_type_t type;
};

herr_t CollectLink(hid_t, const char* name, const H5L_info_t* info, void* data) {
  try {
    // An exception from push_back (bad_alloc) must not cross HDF5's C frames, so it becomes -1;
    // H5Literate then returns a negative value, and the calling Check turns that into an error.
    static_cast<std::vector<Member>*>(data)->push_back({name, info->type});
    return 0;
  } catch (...) {
    return -1;
  }
}

herr_t CollectAttribute(hid_t, const char* name, const H5A_info_t*, void* data) {
  try {
    static_cast<std::vector<std::string>*>(data)->emplace_back(name);
    return 0;
  } catch (...) {
    return -1;
  }
}

// Every object our writer makes, with the attributes it gives it; "*" is any name.
struct Expected {
  std::string path;
  H5I_type_t kind;
  std::vector<std::string> attributes;
};

const std::vector<Expected>& Layout() {
  // The listed attributes are the ones allowed, not the ones required: "checksum" (version 1 only)
  // and "tracer" may be absent, and the attributes that are needed are demanded later by Number
  // and Strings. The "*" entries accept any record name in the two observables groups.
  static const std::vector<Expected> layout{
      {"", H5I_GROUP, {}},
      {"h5md", H5I_GROUP, {"version"}},
      {"h5md/author", H5I_GROUP, {"name"}},
      {"h5md/creator", H5I_GROUP, {"name", "version"}},
      {"particles", H5I_GROUP, {}},
      {"particles/all", H5I_GROUP, {}},
      {"particles/all/box", H5I_GROUP, {"dimension", "boundary"}},
      {"particles/all/box/edges", H5I_DATASET, {}},
      {"particles/all/id", H5I_DATASET, {}},
      {"particles/all/position", H5I_GROUP, {}},
      {"particles/all/position/step", H5I_DATASET, {}},
      {"particles/all/position/time", H5I_DATASET, {}},
      {"particles/all/position/value", H5I_DATASET, {}},
      {"particles/all/velocity", H5I_GROUP, {}},
      {"particles/all/velocity/step", H5I_DATASET, {}},
      {"particles/all/velocity/time", H5I_DATASET, {}},
      {"particles/all/velocity/value", H5I_DATASET, {}},
      {"observables", H5I_GROUP, {}},
      {"observables/reals", H5I_GROUP, {}},
      {"observables/reals/*", H5I_DATASET, {}},
      {"observables/integers", H5I_GROUP, {}},
      {"observables/integers/*", H5I_DATASET, {}},
      {"parameters",
       H5I_GROUP,
       {"gasbox_checkpoint_version", "checksum", "particles", "radius", "mass", "dt", "steps",
        "tracer"}},
      {"parameters/options", H5I_DATASET, {}},
  };
  return layout;
}

const Expected* Find(const std::string& path) {
  for (const Expected& e : Layout()) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

// Reads one file, refusing it at the first thing that is not as we write it.
class Reader {
 public:
  explicit Reader(const std::string& path) : path_(path) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Unreadable messages are appended straight to the quoted file name by ReadCheckpoint, so their
  // text begins with a space.
  [[noreturn]] void Refuse(const std::string& why) const {
    throw Refusal(Refusal::Kind::Unreadable, why);
  }
  [[noreturn]] void NotOurs(const std::string& why) const {
    throw Refusal(Refusal::Kind::Foreign, why);
  }
  [[noreturn]] void Damaged(const std::string& why) const {
    throw Refusal(Refusal::Kind::Damaged, why);
  }
  [[noreturn]] void Truncated(const std::string& why) const {
    throw Refusal(Refusal::Kind::Truncated, why);
  }

  // Reads the whole file into memory, checks its seal, and opens what HDF5 sees of it there:
  // the file cannot change between the check and the parse.
  void Open() {
    // The image stays alive as long as the Reader does; HDF5 reads straight from this memory.
    image_ = seal::ReadWhole(path_);
    // Each case either breaks or calls a [[noreturn]] refusal, so no case falls into the next.
    switch (seal::Classify(image_)) {
      case seal::Opening::Empty:
        Truncated("it is empty");
      case seal::Opening::Bare:
        // Written before the seal: nothing can be checked before HDF5 parses it.
        version_ = kUnsealedVersion;
        break;
      case seal::Opening::Sealed:
        // Any version other than 2 in a sealed header is refused, version 1 included: version 1
        // files are bare.
        if (const std::uint32_t version = seal::Verify(image_); version != kCheckpointVersion) {
          Refuse(" has checkpoint format version " + std::to_string(version) +
                 "; this gasbox reads versions 1 and " + std::to_string(kCheckpointVersion));
        }
        version_ = kCheckpointVersion;
        break;
      case seal::Opening::Cut:
        Truncated("it is " + std::to_string(image_.size) + " bytes long");
      case seal::Opening::BadHeader:
        Damaged("its header is not a checkpoint's");
      case seal::Opening::Foreign:
        NotOurs("it begins with neither a checkpoint's header nor HDF5's signature");
    }
    h5::Silence();
    lapl_ = Check(H5Pcreate(H5P_LINK_ACCESS), "link access properties");
    Check(H5Pset_elink_cb(lapl_, RefuseExternalLink, nullptr), "link access properties");
    file_ = OpenImage();
    if (!file_.valid()) {
      const std::string reason = h5::LastReason();
      // A bare file's bytes were never checked, so HDF5 failing says nothing about the cause and
      // the message is a generic Unreadable; a sealed file passed its seal, so HDF5 failing on it
      // counts as damage.
      if (version_ == kUnsealedVersion) {
        Refuse(" cannot be read (damaged or truncated)" + (reason.empty() ? "" : ": " + reason));
      }
      Damaged("HDF5 cannot open it" + (reason.empty() ? "" : ": " + reason));
    }
  }

  // Every link a hard link to an object our writer makes, of the kind it makes, with none of
  // the attributes it does not: before any other read, so that nothing follows another link.
  void CheckStructure(const std::string& path, hid_t group) const {
    std::vector<Member> links;
    Check(H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, nullptr, CollectLink, &links),
          "listing " + Named(path));
    for (const Member& link : links) {
      const std::string child = (path.empty() ? "" : path + "/") + link.name;
      if (link.type != H5L_TYPE_HARD) {
        NotOurs(Printable(child, 80) + (link.type == H5L_TYPE_SOFT ? " is a soft link"
                                        : link.type == H5L_TYPE_EXTERNAL
                                            ? " is an external link"
                                            : " is a user-defined link"));
      }
      const Expected* expected = Find(child);
      if (!expected) expected = Find((path.empty() ? "" : path + "/") + "*");
      if (!expected) NotOurs("it holds " + Printable(child, 80) + ", which gasbox does not write");
      Handle object = Check(H5Oopen(group, link.name.c_str(), lapl_), "opening " + child);
      CheckObject(*expected, child, object);
      if (expected->kind == H5I_GROUP) CheckStructure(child, object);
    }
  }

  void CheckObject(const Expected& expected, const std::string& path, hid_t object) const {
    const std::string shown = Named(path);
    if (H5Iget_type(object) != expected.kind) {
      NotOurs(shown + " is not a " + (expected.kind == H5I_GROUP ? "group" : "dataset"));
    }
    std::vector<std::string> attributes;
    Check(H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_INC, nullptr, CollectAttribute, &attributes),
          "listing the attributes of " + shown);
    for (const std::string& name : attributes) {
      // Layout allows checksum on parameters, but it is accepted only on a bare (version 1) file.
      const bool checksum = name == "checksum" && path == "parameters";
      if (std::find(expected.attributes.begin(), expected.attributes.end(), name) ==
              expected.attributes.end() ||
          (checksum && version_ != kUnsealedVersion)) {
        NotOurs(shown + " has the attribute " + Quote(name, 40) + ", which gasbox does not write");
      }
    }
    // Groups are done here; datasets must also be contiguous or compact, with no external storage
    // and no filters.
    if (expected.kind != H5I_DATASET) return;
    // Data stored in other files, or through filters, is not ours to follow.
    Handle create = Check(H5Dget_create_plist(object), "properties of " + shown);
    const H5D_layout_t layout = H5Pget_layout(create);
    if ((layout != H5D_CONTIGUOUS && layout != H5D_COMPACT) || H5Pget_external_count(create) != 0 ||
        H5Pget_nfilters(create) != 0) {
      NotOurs(shown + " is stored in a way gasbox does not write");
    }
  }

  static std::string Named(const std::string& path) { return path.empty() ? "/" : path; }

  // Whether every link on the way to name exists.
  bool Exists(const std::string& name) const {
    // Each prefix is tested in turn: for "a/b/c" that is "a", then "a/b", then "a/b/c", the last
    // taken as substr(0, npos). The <= 0 test counts HDF5's error results as absent, as it does
    // for an intermediate link that is missing.
    for (std::size_t at = name.find('/');; at = name.find('/', at + 1)) {
      if (H5Lexists(file_, name.substr(0, at).c_str(), lapl_) <= 0) return false;
      if (at == std::string::npos) return true;
    }
  }

  Handle Object(const std::string& name) const {
    if (!Exists(name)) NotOurs("it has no " + name);
    return Check(H5Oopen(file_, name.c_str(), lapl_), "opening " + name);
  }

  Handle Attribute(hid_t object, const std::string& where, const char* name,
                   H5T_class_t cls) const {
    const std::string shown = where + " attribute " + name;
    // Only presence and type class are checked here; Number and Strings check the extent.
    if (H5Aexists(object, name) <= 0) NotOurs("it has no " + shown);
    Handle attr = Check(H5Aopen(object, name, H5P_DEFAULT), "opening " + shown);
    Handle type = Check(H5Aget_type(attr), "type of " + shown);
    if (H5Tget_class(type) != cls) NotOurs(shown + " is of another type");
    return attr;
  }

  template <class T>
  std::vector<T> Numbers(hid_t object, const std::string& where, const char* name, H5T_class_t cls,
                         hid_t memType) const {
    Handle attr = Attribute(object, where, name, cls);
    Handle space = Check(H5Aget_space(attr), "dataspace");
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    if (n < 0) Check(herr_t{-1}, "dataspace");
    // A file cannot hold more values than it has bytes divided by the value's size, so an extent
    // claiming more is damage; a 4096-byte image allows at most 512 int64 values. The check comes
    // before the vector is allocated.
    if (static_cast<std::uint64_t>(n) > image_.size / sizeof(T)) {
      Damaged(where + " attribute " + name + " claims more data than the file holds");
    }
    std::vector<T> values(static_cast<std::size_t>(n));
    Check(H5Aread(attr, memType, values.data()), std::string("reading ") + name);
    return values;
  }

  template <class T>
  T Number(hid_t object, const std::string& where, const char* name, H5T_class_t cls,
           hid_t memType) const {
    const std::vector<T> v = Numbers<T>(object, where, name, cls, memType);
    // Exactly one element; an array, even one of a single repeated value, is not accepted here.
    if (v.size() != 1) NotOurs(where + " attribute " + name + " is not one number");
    return v[0];
  }

  struct FreeText {
    // HDF5 allocates each variable-length text it reads; the deleter gives the memory back with
    // HDF5's own free.
    void operator()(char* t) const { H5free_memory(t); }
  };
  using Text = std::unique_ptr<char, FreeText>;

  std::vector<std::string> Strings(hid_t object, const std::string& where, const char* name) const {
    Handle attr = Attribute(object, where, name, H5T_STRING);
    Handle fileType = Check(H5Aget_type(attr), "string type");
    if (H5Tis_variable_str(fileType) <= 0)
      NotOurs(where + " attribute " + name + " is of another type");
    Handle space = Check(H5Aget_space(attr), "dataspace");
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    if (n < 0) Check(herr_t{-1}, "dataspace");
    // One text per axis, always three.
    if (n != 3) NotOurs(where + " attribute " + name + " is not three texts");
    std::vector<char*> texts(static_cast<std::size_t>(n), nullptr);
    const Handle memType = h5::Utf8String();
    Check(H5Aread(attr, memType, texts.data()), std::string("reading ") + name);
    std::vector<Text> owned;
    // Every text is owned, null or not, before any string is built, so all of them are freed even
    // if building a string throws.
    for (char* t : texts) owned.emplace_back(t);
    std::vector<std::string> values;
    // A null pointer from HDF5 reads as an empty string.
    for (const Text& t : owned) values.emplace_back(t ? t.get() : "");
    return values;
  }

  std::string TextOf(const std::string& name) const {
    Handle set = Object(name);
    if (H5Iget_type(set) != H5I_DATASET) NotOurs(name + " is not a dataset");
    Handle fileType = Check(H5Dget_type(set), "type of " + name);
    Handle space = Check(H5Dget_space(set), "dataspace of " + name);
    if (H5Tget_class(fileType) != H5T_STRING || H5Tis_variable_str(fileType) <= 0 ||
        H5Sget_simple_extent_type(space) != H5S_SCALAR) {
      NotOurs(name + " is not one text");
    }
    const Handle memType = h5::Utf8String();
    char* text = nullptr;
    Check(H5Dread(set, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, &text), "reading " + name);
    const Text owned(text);
    // As in Strings, a null text reads as empty.
    return owned ? owned.get() : "";
  }

  // A dataset of 64-bit numbers of class cls and the expected shape (kAny: any extent); the
  // extent at index nAxis is the particle count the parameters give.
  template <class T>
  std::vector<T> Data(const std::string& name, H5T_class_t cls, hid_t memType,
                      const std::vector<hsize_t>& expected, int nAxis = -1) const {
    Handle set = Object(name);
    if (H5Iget_type(set) != H5I_DATASET) NotOurs(name + " is not a dataset");
    Handle type = Check(H5Dget_type(set), "type of " + name);
    if (H5Tget_class(type) != cls || H5Tget_size(type) != 8) {
      NotOurs(name + " is not of 64-bit " + (cls == H5T_FLOAT ? "floats" : "integers"));
    }
    Handle space = Check(H5Dget_space(set), "dataspace of " + name);
    const int rank = H5Sget_simple_extent_ndims(space);
    std::vector<hsize_t> dims(static_cast<std::size_t>(std::max(rank, 0)));
    if (rank < 0 || H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0) {
      Check(herr_t{-1}, "dataspace of " + name);
    }
    // Only the first axis that differs decides, because the loop stops there. If that axis is
    // nAxis, the shape is ours but disagrees with the particle count, which is damage; otherwise
    // the file is foreign. With N = 1000, [1, 999, 3] is damaged and [2, 999, 3] is foreign. A
    // rank mismatch, or nAxis -1, is always foreign.
    bool fits = dims.size() == expected.size(), onlyN = fits;
    for (std::size_t d = 0; fits && d < dims.size(); ++d) {
      if (expected[d] != kAny && dims[d] != expected[d]) {
        fits = false;
        onlyN = onlyN && static_cast<int>(d) == nAxis;
      }
    }
    if (!fits && onlyN) {
      Damaged(name + " holds " + std::to_string(dims[nAxis]) +
              " particles where parameters/particles says " + std::to_string(expected[nAxis]));
    }
    if (!fits) NotOurs(name + " has the shape " + Shape(dims) + ", not " + Shape(expected));
    std::uint64_t count = 1;
    // The product saturates: once it would pass the image's size, count is set to image_.size + 1,
    // which the check below refuses. A zero extent makes the count 0, and nothing is read.
    for (hsize_t d : dims) count = d == 0 || count <= image_.size / d ? count * d : image_.size + 1;
    // A damaged shape must not ask for more memory than the file could ever fill.
    if (count > image_.size / sizeof(T)) Damaged(name + " claims more data than the file holds");
    // HDF5 converts the whole dataset into the native type on read.
    std::vector<T> values(count);
    if (count > 0) {
      Check(H5Dread(set, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), "reading " + name);
    }
    return values;
  }

  // The names of a group's members, in order.
  std::vector<std::string> Members(const std::string& group) const {
    // H5_INDEX_NAME with H5_ITER_INC lists the names in increasing order of name.
    Handle g = Object(group);
    if (H5Iget_type(g) != H5I_GROUP) NotOurs(group + " is not a group");
    std::vector<Member> links;
    Check(H5Literate(g, H5_INDEX_NAME, H5_ITER_INC, nullptr, CollectLink, &links),
          "listing " + group);
    std::vector<std::string> names;
    for (const Member& link : links) names.push_back(link.name);
    return names;
  }

  static std::string Shape(const std::vector<hsize_t>& dims) {
    std::string s = "[";
    for (std::size_t d = 0; d < dims.size(); ++d) {
      if (d) s += ", ";
      s += dims[d] == kAny ? std::string("any") : std::to_string(dims[d]);
    }
    return s + "]";
  }

  hid_t file() const { return file_; }
  std::int32_t version() const { return version_; }

 private:
  // HDF5's in-memory driver reading our image where it is: every copy it would make of it is
  // the image itself, and none is freed. (H5LTopen_file_image does the same, but in HDF5 1.10
  // leaks 72 bytes a call, and opens a file of a made-up name in the working directory.)
  Handle OpenImage() {
    H5FD_file_image_callbacks_t callbacks{};
    // The image's own bytes are handed back, and only for a request of exactly the image's size.
    // Together with image_memcpy, which succeeds only when source and target are the same, this
    // makes every copy HDF5 asks for the image itself.
    callbacks.image_malloc = [](std::size_t size, H5FD_file_image_op_t, void* udata) -> void* {
      const Reader* in = static_cast<const Reader*>(udata);
      return size == in->image_.size ? in->image_.bytes.get() : nullptr;
    };
    callbacks.image_memcpy = [](void* to, const void* from, std::size_t, H5FD_file_image_op_t,
                                void*) -> void* { return to == from ? to : nullptr; };
    // Growth is refused, so the image can never be moved or enlarged. Freeing does nothing,
    // because image_ owns the bytes.
    callbacks.image_realloc = [](void*, std::size_t, H5FD_file_image_op_t, void*) -> void* {
      return nullptr;
    };
    callbacks.image_free = [](void*, H5FD_file_image_op_t, void*) -> herr_t { return 0; };
    // udata is `this`, which outlives the open file; copying and freeing it are no-ops.
    callbacks.udata_copy = [](void* udata) { return udata; };
    callbacks.udata_free = [](void*) -> herr_t { return 0; };
    callbacks.udata = this;
    Handle fapl = Check(H5Pcreate(H5P_FILE_ACCESS), "file access properties");
    // A 1 MiB growth step, with the backing store off, so the core driver never writes to a file.
    Check(H5Pset_fapl_core(fapl, 1 << 20, false), "file access properties");
    Check(H5Pset_file_image_callbacks(fapl, &callbacks), "file access properties");
    Check(H5Pset_file_image(fapl, image_.bytes.get(), image_.size), "file access properties");
    // Closing the file closes everything in it, before the image is freed.
    Check(H5Pset_fclose_degree(fapl, H5F_CLOSE_STRONG), "file access properties");
    // The driver makes sure no file of this name exists: one that cannot.
    return Handle(H5Fopen("/dev/null/gasbox-checkpoint", H5F_ACC_RDONLY, fapl));
  }

  std::string path_;
  seal::FileImage image_;  // declared before file_: outlives it
  std::int32_t version_ = 0;
  // lapl_ carries RefuseExternalLink and is passed to every path lookup this Reader makes.
  Handle lapl_;
  Handle file_;
};

Checkpoint Read(Reader& in) {
  in.Open();
  const hid_t file = in.file();
  {
    Handle root = Check(H5Oopen(file, "/", H5P_DEFAULT), "opening /");
    // The whole tree is checked before any value is read; Object and Data below rely on it.
    in.CheckStructure("", root);
  }
  {
    Handle h5md = in.Object("h5md");
    const auto version =
        in.Numbers<std::int32_t>(h5md, "h5md", "version", H5T_INTEGER, H5T_NATIVE_INT32);
    // The H5MD version must be exactly two integers, 1 and 1.
    if (version != std::vector<std::int32_t>{1, 1}) in.NotOurs("it is not H5MD 1.1");
  }
  Handle parameters = in.Object("parameters");
  const auto version = in.Number<std::int64_t>(
      parameters, "parameters", "gasbox_checkpoint_version", H5T_INTEGER, H5T_NATIVE_INT64);
  // A bare file whose attribute says 2 or more gets its own message. Otherwise the two versions
  // must be equal: a header saying 2 with an attribute saying 1 is damaged.
  if (in.version() == kUnsealedVersion && version > kUnsealedVersion) {
    in.Damaged("it says format version " + std::to_string(version) + " but has no header");
  }
  if (version != in.version()) {
    in.Damaged("its header says format version " + std::to_string(in.version()) +
               " and its parameters " + std::to_string(version));
  }
  Checkpoint c;
  GasParams& p = c.params;
  const auto integer = [&](const char* name) {
    return in.Number<std::int64_t>(parameters, "parameters", name, H5T_INTEGER, H5T_NATIVE_INT64);
  };
  const auto real = [&](const char* name) {
    return in.Number<double>(parameters, "parameters", name, H5T_FLOAT, H5T_NATIVE_DOUBLE);
  };
  const std::int64_t N = integer("particles");
  // GasParams holds N as uint32, so larger or negative counts cannot be represented.
  if (N < 0 || N > std::numeric_limits<std::uint32_t>::max()) {
    in.Damaged("parameters/particles is " + std::to_string(N));
  }
  p.N = static_cast<std::uint32_t>(N);
  p.r = real("radius");
  p.m = real("mass");
  p.dt = real("dt");
  p.steps = integer("steps");
  // An absent tracer attribute means no tracer.
  p.tracer.reset();
  if (H5Aexists(parameters, "tracer") > 0) {
    const std::int64_t tracer = integer("tracer");
    if (tracer < 0 || tracer > std::numeric_limits<std::uint32_t>::max()) {
      in.Damaged("parameters/tracer is " + std::to_string(tracer));
    }
    p.tracer = static_cast<std::uint32_t>(tracer);
  }
  std::uint64_t stored = 0;
  // A version 1 file without a checksum is refused as foreign, through Attribute.
  if (in.version() == kUnsealedVersion) {
    stored = in.Number<std::uint64_t>(parameters, "parameters", "checksum", H5T_INTEGER,
                                      H5T_NATIVE_UINT64);
  }
  c.options = in.TextOf("parameters/options");

  {
    Handle box = in.Object("particles/all/box");
    if (in.Number<std::int32_t>(box, "particles/all/box", "dimension", H5T_INTEGER,
                                H5T_NATIVE_INT32) != 3) {
      in.NotOurs("particles/all/box is not three-dimensional");
    }
    const auto boundary = in.Strings(box, "particles/all/box", "boundary");
    // The same word on all three axes: "none" means walls, "periodic" means periodic.
    if (boundary == std::vector<std::string>(3, "none")) {
      p.boundary = Boundary::Walls;
    } else if (boundary == std::vector<std::string>(3, "periodic")) {
      p.boundary = Boundary::Periodic;
    } else {
      in.NotOurs("particles/all/box boundary is neither none nor periodic on every axis");
    }
    const auto edges =
        in.Data<double>("particles/all/box/edges", H5T_FLOAT, H5T_NATIVE_DOUBLE, {3});
    p.Xmax = edges[0];
    p.Ymax = edges[1];
    p.Zmax = edges[2];
  }
  const auto one = [&](const std::string& element) {
    // Each element's step and time are one-element datasets.
    return std::pair{
        in.Data<std::int64_t>(element + "/step", H5T_INTEGER, H5T_NATIVE_INT64, {1})[0],
        in.Data<double>(element + "/time", H5T_FLOAT, H5T_NATIVE_DOUBLE, {1})[0]};
  };
  const auto [step, time] = one("particles/all/position");
  const auto velocityAt = one("particles/all/velocity");
  // With the writer's hard links both reads hit the same datasets, so only a file made some other
  // way can differ here.
  if (velocityAt.first != step || !SameBits(velocityAt.second, time)) {
    in.Damaged("the velocities are of another instant than the positions");
  }
  c.step = step;
  c.time = time;
  // What the file says twice must agree before the state is read.
  if (const std::string why = Inconsistency(c); !why.empty()) in.Damaged(why);

  const hsize_t n = p.N;
  // The extent of ids on axis 0 must be the particle count; the ids themselves must be 0 to N-1 in
  // order.
  const auto ids = in.Data<std::int64_t>("particles/all/id", H5T_INTEGER, H5T_NATIVE_INT64, {n}, 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != static_cast<std::int64_t>(i)) {
      in.Damaged("particles/all/id is not the particle order 0 to N-1");
    }
  }
  const auto readState = [&](const std::string& name, std::vector<coord3D>& into) {
    // N*3 doubles are copied as N coord3D values. With N = 0 the vector is empty and memcpy is
    // skipped, as data() may then be null.
    const auto values = in.Data<double>(name, H5T_FLOAT, H5T_NATIVE_DOUBLE, {1, n, 3}, 1);
    into.resize(p.N);
    if (!values.empty()) std::memcpy(into.data(), values.data(), values.size() * sizeof(double));
  };
  readState("particles/all/position/value", c.X);
  readState("particles/all/velocity/value", c.V);

  for (const std::string& name : in.Members("observables/reals")) {
    // Any record name, each a 1-D dataset of any length.
    c.reals[name] =
        in.Data<double>("observables/reals/" + name, H5T_FLOAT, H5T_NATIVE_DOUBLE, {kAny});
  }
  for (const std::string& name : in.Members("observables/integers")) {
    c.integers[name] = in.Data<std::int64_t>("observables/integers/" + name, H5T_INTEGER,
                                             H5T_NATIVE_INT64, {kAny});
  }
  // The checksum is computed last, over everything read, so it covers the whole checkpoint as
  // returned.
  if (in.version() == kUnsealedVersion && UnsealedChecksum(c) != stored) {
    in.Damaged("its checksum does not match its content");
  }
  return c;
}

}  // namespace

Checkpoint ReadCheckpoint(const std::string& path) {
  // Example: an empty file yields Shown(path) followed by " is truncated: it is empty".
  const auto refuse = [&](Refusal::Kind kind, const std::string& why) {
    switch (kind) {
      case Refusal::Kind::Unreadable:
        return CheckpointError(Shown(path) + why);
      case Refusal::Kind::Foreign:
        return CheckpointError(Shown(path) + " is not a gasbox checkpoint: " + why);
      case Refusal::Kind::Damaged:
        return CheckpointError(Shown(path) + " is damaged: " + why);
      case Refusal::Kind::Truncated:
        // Truncated is built after the switch, so the lambda returns on every path.
        break;
    }
    return CheckpointError(Shown(path) + " is truncated: " + why);
  };
  try {
    Reader in(path);
    return Read(in);
  } catch (const Refusal& r) {
    throw refuse(r.kind, r.what());
  } catch (const h5::Error& e) {
    // An HDF5 failure anywhere past Open counts as damage.
    throw refuse(Refusal::Kind::Damaged, e.what());
  } catch (const std::bad_alloc&) {
    // A bad_alloc anywhere in the read, for instance from a large but plausible extent, becomes an
    // Unreadable message.
    throw refuse(Refusal::Kind::Unreadable, " cannot be read: it does not fit in memory");
  }
}

}  // namespace gasbox
