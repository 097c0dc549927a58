#pragma once
// HDF5 for the explorer's files: owned identifiers, one-line errors, and writing whole datasets
// and attributes.
#include <hdf5.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace gasbox::h5 {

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

// name in group, as a path from the root ("" being the root).
inline std::string Below(const std::string& group, const std::string& name) {
  return group.empty() ? name : group + "/" + name;
}

// Throws Error(what) when id is negative, else owns it.
Handle Check(hid_t id, const std::string& what);
void Check(herr_t status, const std::string& what);

// Frees a variable-length text HDF5 allocated.
struct FreeText {
  void operator()(char* t) const { H5free_memory(t); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

// Link access that refuses every link into another file: a file never makes us open another.
Handle NoExternalLinks();

// The count texts of the string attribute attr, of type fileType: variable-length ones, or
// fixed-length ones each up to its first NUL (whose width the caller has checked the file can
// hold); shown names the attribute in a failure.
std::vector<std::string> ReadTexts(hid_t attr, hid_t fileType, std::size_t count,
                                   const std::string& shown);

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
// Fixed-length UTF-8 texts, padded with NULs to the longest: what H5MD asks of its header and
// its box boundary.
void FixedStringAttribute(hid_t object, const char* name, const std::string& value);
void FixedStringsAttribute(hid_t object, const char* name, const std::vector<std::string>& values);
void Int32sAttribute(hid_t object, const char* name, const std::vector<std::int32_t>& values);
void Int32Attribute(hid_t object, const char* name, std::int32_t value);
void Int64Attribute(hid_t object, const char* name, std::int64_t value);
void UInt64Attribute(hid_t object, const char* name, std::uint64_t value);
void DoubleAttribute(hid_t object, const char* name, double value);

}  // namespace gasbox::h5
