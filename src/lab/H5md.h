#pragma once

#include <hdf5.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lab/TextOutputs.h"
#include "model/GasParams.h"
#include "model/Vectors.h"

namespace gasbox {

// Written as the creator's version in every file we make.
inline constexpr const char* kGasboxVersion = "1.0";

// --dump names an H5MD file: it ends in .h5 or .hdf5, in any case.
bool IsH5mdName(std::string_view name);

namespace h5 {

// An HDF5 call that failed; what() is one line, with the system's reason where HDF5 had one.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Turns off HDF5's printing of its error stack: failures become our one-line messages.
void Silence();

// The deepest reason on HDF5's error stack (the errno text of a failed write, where there is
// one), or empty.
std::string LastReason();

// Owns one HDF5 identifier and closes it with the call its kind needs.
class Handle {
 public:
  Handle() = default;
  explicit Handle(hid_t id) : id_(id) {}
  Handle(Handle&& other) noexcept : id_(other.id_) { other.id_ = H5I_INVALID_HID; }
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  hid_t get() const { return id_; }
  operator hid_t() const { return id_; }
  bool valid() const { return id_ >= 0; }
  // Closes now; false when HDF5 reports a failure (a file whose last writes did not get out).
  bool Reset();

 private:
  hid_t id_ = H5I_INVALID_HID;
};

// Throws Error(what) when id is negative, else owns it.
Handle Check(hid_t id, const std::string& what);
void Check(herr_t status, const std::string& what);

// Closes a file open for writing that will be discarded: what HDF5 still holds goes to a
// scratch file in memory instead of the disk, so that a full disk cannot make the close fail.
void Abandon(Handle& file) noexcept;

// File access: the 1.8 object format (metadata checksums, readable by HDF5 1.8 and later), and
// file locking where the file system has it; closing a file closes every object in it.
Handle FileAccess();

Handle CreateGroup(hid_t parent, const char* name);
// A dataset at name (a path below parent) of fileType and shape dims (a scalar when dims is
// empty), created with the properties create and written whole from data.
void WriteDataset(hid_t parent, const std::string& name, hid_t fileType, hid_t memType,
                  const std::vector<hsize_t>& dims, const void* data, hid_t create = H5P_DEFAULT);
// Variable-length UTF-8 text, as h5py writes and reads str.
Handle Utf8String();
void StringAttribute(hid_t object, const char* name, const std::string& value);
void StringsAttribute(hid_t object, const char* name, const std::vector<std::string>& values);
void Int32sAttribute(hid_t object, const char* name, const std::vector<std::int32_t>& values);
void Int32Attribute(hid_t object, const char* name, std::int32_t value);
void Int64Attribute(hid_t object, const char* name, std::int64_t value);
void UInt64Attribute(hid_t object, const char* name, std::uint64_t value);
void DoubleAttribute(hid_t object, const char* name, double value);

// The h5md group (format version, author, creator) and particles/all/box of a box p.
void WriteH5mdHeader(hid_t file);
void WriteBox(hid_t particleGroup, const GasParams& p);

}  // namespace h5

struct H5mdSeries;

// The trajectory of --dump FILE.h5, in H5MD 1.1: particles/all/{position,velocity} and the
// thermo figures under observables/, one frame appended at a time.
class H5mdTrajectory {
 public:
  // Creates the file at path (the output's temporary); shown names it in messages. Throws
  // OutputError (status 2) when it cannot be created.
  H5mdTrajectory(const std::string& path, const std::string& shown, const GasParams& p);
  H5mdTrajectory(const H5mdTrajectory&) = delete;
  H5mdTrajectory& operator=(const H5mdTrajectory&) = delete;
  ~H5mdTrajectory();

  // Appends the state at row.step with the thermo figures of that instant; throws OutputError
  // (status 1) on a failed write.
  void Append(const ThermoRow& row, const std::vector<coord3D>& X, const std::vector<coord3D>& V);
  // Writes out what HDF5 still holds and closes the file; throws OutputError (status 1).
  void Close();

 private:
  [[noreturn]] void Fail(const h5::Error& e);
  void Abandon() noexcept;
  std::string shown_;
  std::uint32_t N_;
  std::int64_t frames_ = 0;
  h5::Handle file_;
  std::vector<H5mdSeries> series_;
};

}  // namespace gasbox
