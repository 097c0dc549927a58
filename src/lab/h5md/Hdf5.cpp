/*
 * Wraps the HDF5 C library so that failures surface as one-line Error exceptions and every
 * identifier is closed exactly once. Silence must run before any other HDF5 call, because it turns
 * off automatic stack printing; after that, each failed call goes through Check, which attaches
 * the deepest reason LastReason finds on the error stack. Handle owns one identifier and picks its
 * close call from HDF5's own record of the identifier's kind. The rest writes whole datasets and
 * scalar or vector attributes, variable- or fixed-length, in little-endian file types.
 */
#include "lab/h5md/Hdf5.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "lab/io/SafeFiles.h"

namespace gasbox::h5 {

// H5dont_atexit is attempted only once per process, because the static is initialised once. The
// automatic error printer is cleared on every call.
void Silence() {
  // A file whose close failed (a full disk) stays half-closed inside HDF5, which would crash
  // trying to close it again at exit. Only possible before HDF5's first call in the process.
  static const bool noExitCleanup = H5dont_atexit() >= 0;
  (void)noExitCleanup;
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

namespace {

// The walk runs from the outermost frame inward, so each non-empty description overwrites the last
// and the innermost one wins, unless a frame quotes a system error first.
herr_t KeepDeepest(unsigned, const H5E_error2_t* e, void* data) {
  auto* reason = static_cast<std::string*>(data);
  const std::string desc = e->desc ? e->desc : "";
  // A failed system call names its errno text: the reason a user can act on.
  const std::string marker = "error message = '";
  // For example, a description ending "error message = 'No space left on device'" yields "No space
  // left on device". If no closing quote follows, the length becomes npos minus from, so substr
  // keeps the rest of the text.
  if (const std::size_t at = desc.find(marker); at != std::string::npos) {
    const std::size_t from = at + marker.size();
    *reason = desc.substr(from, desc.find('\'', from) - from);
    return 1;  // stop: nothing deeper says more
  }
  if (!desc.empty()) *reason = desc;
  return 0;
}

}  // namespace

// Returns an empty string when the stack holds no frame with a description.
std::string LastReason() {
  std::string reason;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, KeepDeepest, &reason);
  return Printable(reason, 200);  // it may quote a file name
}

// Closes whatever this handle already owned before taking over the other's identifier. The source
// is left invalid, so its destructor closes nothing.
Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    Reset();
    id_ = other.id_;
    other.id_ = H5I_INVALID_HID;
  }
  return *this;
}

// Negative identifiers, including the invalid default, count as a success with nothing to close.
bool Handle::Reset() {
  if (id_ < 0) return true;
  const hid_t id = id_;
  herr_t status = -1;
  switch (H5Iget_type(id)) {
    // FileAccess sets a strong close degree, so closing a file also closes its objects. Their
    // identifiers then report no valid type.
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
      // Any other kind, such as an error stack or a property class, only has its reference count
      // dropped.
      status = H5Idec_ref(id);
  }
  // Never closed twice: HDF5 crashes closing again a file whose close failed.
  id_ = H5I_INVALID_HID;
  return status >= 0;
}

// The identifier is reset even when the descriptor cannot be obtained or the memfd cannot be made;
// only the redirection is skipped.
void Abandon(Handle& file) noexcept {
  if (!file.valid()) return;
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) >= 0 && handle) {
    const int scratch = memfd_create("gasbox-abandoned", MFD_CLOEXEC);
    if (scratch >= 0) {
      // The in-memory file's descriptor replaces the file's own descriptor number in place. HDF5
      // keeps the same number, and its final flush lands in memory.
      dup3(scratch, *static_cast<int*>(handle), O_CLOEXEC);
      close(scratch);
    }
  }
  file.Reset();
}

namespace {

std::string WithReason(const std::string& what) {
  const std::string reason = LastReason();
  return reason.empty() ? what : what + ": " + reason;
}

}  // namespace

// The herr_t overload only throws; the hid_t overload also takes ownership. Either way, the
// message is what followed by the stack's reason.
Handle Check(hid_t id, const std::string& what) {
  if (id < 0) throw Error(WithReason(what));
  return Handle(id);
}

void Check(herr_t status, const std::string& what) {
  if (status < 0) throw Error(WithReason(what));
}

namespace {

// Returning a negative value makes HDF5 fail any traversal of an external link that uses these
// properties.
herr_t RefuseExternalLink(const char*, const char*, const char*, const char*, unsigned*, hid_t,
                          void*) {
  return -1;
}

}  // namespace

Handle NoExternalLinks() {
  Handle lapl = Check(H5Pcreate(H5P_LINK_ACCESS), "link access properties");
  Check(H5Pset_elink_cb(lapl, RefuseExternalLink, nullptr), "link access properties");
  return lapl;
}

// For the variable-length case, the memory type copies the file's character set so that HDF5
// converts no text.
std::vector<std::string> ReadTexts(hid_t attr, hid_t fileType, std::size_t count,
                                   const std::string& shown) {
  std::vector<std::string> values;
  if (H5Tis_variable_str(fileType) > 0) {
    Handle memType = Check(H5Tcopy(H5T_C_S1), "string type");
    Check(H5Tset_size(memType, H5T_VARIABLE), "string type");
    Check(H5Tset_cset(memType, H5Tget_cset(fileType)), "string type");
    std::vector<char*> texts(count, nullptr);
    Check(H5Aread(attr, memType, texts.data()), "reading " + shown);
    std::vector<OwnedText> owned;
    // Each pointer HDF5 allocated is wrapped so that H5free_memory releases it; a null pointer
    // becomes an empty text.
    for (char* t : texts) owned.emplace_back(t);
    for (const OwnedText& t : owned) values.emplace_back(t ? t.get() : "");
    return values;
  }
  // Fixed-length texts are read with the file type itself into count slots of width bytes each.
  const std::size_t width = H5Tget_size(fileType);
  std::string packed(width * count, '\0');
  Check(H5Aread(attr, fileType, packed.data()), "reading " + shown);
  for (std::size_t k = 0; k < count; ++k) {
    const std::string_view text(packed.data() + k * width, width);
    // With a width of 8, a slot holding "none" and four NULs gives "none". A slot with no NUL
    // keeps all 8 bytes, since find returns npos.
    values.emplace_back(text.substr(0, text.find('\0')));
  }
  return values;
}

// Both library version bounds are the 1.8 format, so newer object encodings are never written. The
// second locking flag lets opening go on where the file system has locking disabled.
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

void WriteDataset(hid_t parent, const std::string& name, hid_t fileType, hid_t memType,
                  const std::vector<hsize_t>& dims, const void* data, hid_t create) {
  // H5S_ALL for both selections means data must hold the whole shape in the memory type.
  Handle space = dims.empty()
                     ? Check(H5Screate(H5S_SCALAR), "dataspace")
                     : Check(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr),
                             "dataspace");
  Handle set =
      Check(H5Dcreate2(parent, name.c_str(), fileType, space, H5P_DEFAULT, create, H5P_DEFAULT),
            "creating " + name);
  Check(H5Dwrite(set, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "writing " + name);
}

Handle Utf8String() {
  Handle type = Check(H5Tcopy(H5T_C_S1), "string type");
  Check(H5Tset_size(type, H5T_VARIABLE), "string type");
  Check(H5Tset_cset(type, H5T_CSET_UTF8), "string type");
  return type;
}

namespace {

void WriteAttribute(hid_t object, const char* name, hid_t fileType, hid_t memType, hid_t space,
                    const void* data) {
  const std::string what = std::string("writing attribute ") + name;
  Handle attr = Check(H5Acreate2(object, name, fileType, space, H5P_DEFAULT, H5P_DEFAULT), what);
  Check(H5Awrite(attr, memType, data), what);
}

Handle Vector(hsize_t n) { return Check(H5Screate_simple(1, &n, nullptr), "dataspace"); }

Handle Scalar() { return Check(H5Screate(H5S_SCALAR), "dataspace"); }

}  // namespace

// A variable-length string attribute is written from an array of char pointers, so the address of
// one pointer is passed. value must outlive the call.
void StringAttribute(hid_t object, const char* name, const std::string& value) {
  const Handle type = Utf8String();
  const char* text = value.c_str();
  WriteAttribute(object, name, type, type, Scalar(), &text);
}

void StringsAttribute(hid_t object, const char* name, const std::vector<std::string>& values) {
  const Handle type = Utf8String();
  std::vector<const char*> texts;
  for (const std::string& v : values) texts.push_back(v.c_str());
  WriteAttribute(object, name, type, type, Vector(values.size()), texts.data());
}

namespace {

// values padded with NULs to the longest, written under space.
void WriteFixedTexts(hid_t object, const char* name, const std::vector<std::string>& values,
                     hid_t space) {
  // The width starts at 1 because an HDF5 fixed string cannot have size zero; all-empty values
  // still get one NUL each.
  std::size_t width = 1;
  for (const std::string& v : values) width = std::max(width, v.size());
  Handle type = Check(H5Tcopy(H5T_C_S1), "string type");
  Check(H5Tset_size(type, width), "string type");
  Check(H5Tset_strpad(type, H5T_STR_NULLPAD), "string type");
  Check(H5Tset_cset(type, H5T_CSET_UTF8), "string type");
  std::string packed(width * values.size(), '\0');
  for (std::size_t k = 0; k < values.size(); ++k) {
    // For {"periodic", "none", "none"}, the width is 8 and packed is 24 bytes, with "none" at
    // offsets 8 and 16 followed by NULs.
    packed.replace(k * width, values[k].size(), values[k]);
  }
  WriteAttribute(object, name, type, type, space, packed.data());
}

}  // namespace

void FixedStringAttribute(hid_t object, const char* name, const std::string& value) {
  WriteFixedTexts(object, name, {value}, Scalar());
}

void FixedStringsAttribute(hid_t object, const char* name, const std::vector<std::string>& values) {
  WriteFixedTexts(object, name, values, Vector(values.size()));
}

// The file types are little-endian on every host; HDF5 converts from the native memory type as it
// writes.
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

}  // namespace gasbox::h5
