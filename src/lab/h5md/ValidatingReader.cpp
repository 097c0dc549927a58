#include "lab/h5md/ValidatingReader.h"

#include <algorithm>
#include <cstdint>

#include "lab/io/Refusal.h"
#include "lab/io/SafeFiles.h"

namespace gasbox::h5 {

namespace {

[[noreturn]] void NotOurs(const std::string& why) { throw Refusal(Refusal::Kind::Foreign, why); }

[[noreturn]] void Damaged(const std::string& why) { throw Refusal(Refusal::Kind::Damaged, why); }

// Attribute names or link names and types, as HDF5 lists them; the callbacks must not throw.
struct Member {
  std::string name;
  H5L_type_t type;
};

herr_t CollectLink(hid_t, const char* name, const H5L_info_t* info, void* data) {
  try {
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

std::vector<Member> Links(hid_t group, const std::string& shown) {
  std::vector<Member> links;
  Check(H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, nullptr, CollectLink, &links),
        "listing " + shown);
  return links;
}

std::string Named(const std::string& path) { return path.empty() ? "/" : path; }

const ExpectedObject* Find(const std::vector<ExpectedObject>& expected, const std::string& path) {
  for (const ExpectedObject& e : expected) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

// Of the kind expected, with none of the attributes it does not list, and for a dataset, kept
// whole in this file.
void CheckObject(const ExpectedObject& expected, const std::string& path, hid_t object) {
  const std::string shown = Named(path);
  if (H5Iget_type(object) != expected.kind) {
    NotOurs(shown + " is not a " + (expected.kind == H5I_GROUP ? "group" : "dataset"));
  }
  std::vector<std::string> attributes;
  Check(H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_INC, nullptr, CollectAttribute, &attributes),
        "listing the attributes of " + shown);
  for (const std::string& name : attributes) {
    if (std::find(expected.attributes.begin(), expected.attributes.end(), name) ==
        expected.attributes.end()) {
      NotOurs(shown + " has the attribute " + Quote(name, 40) + ", which gasbox does not write");
    }
  }
  if (expected.kind != H5I_DATASET) return;
  // Data stored in other files, or through filters, is not ours to follow.
  Handle create = Check(H5Dget_create_plist(object), "properties of " + shown);
  const H5D_layout_t layout = H5Pget_layout(create);
  if ((layout != H5D_CONTIGUOUS && layout != H5D_COMPACT) || H5Pget_external_count(create) != 0 ||
      H5Pget_nfilters(create) != 0) {
    NotOurs(shown + " is stored in a way gasbox does not write");
  }
}

// "one number", "three texts": counts as the messages say them.
std::string Counted(std::size_t n, const std::string& noun) {
  static const char* const kWords[] = {"no", "one", "two", "three"};
  const std::string count = n < std::size(kWords) ? kWords[n] : std::to_string(n);
  return count + " " + noun + (n == 1 ? "" : "s");
}

std::string Shape(const std::vector<hsize_t>& dims) {
  std::string s = "[";
  for (std::size_t d = 0; d < dims.size(); ++d) {
    if (d) s += ", ";
    s += dims[d] == kAnyExtent ? std::string("any") : std::to_string(dims[d]);
  }
  return s + "]";
}

// HDF5's class and memory type for the numbers we read.
template <class T>
struct Native;
template <>
struct Native<std::int32_t> {
  static constexpr H5T_class_t cls = H5T_INTEGER;
  static hid_t type() { return H5T_NATIVE_INT32; }
};
template <>
struct Native<std::uint32_t> {
  static constexpr H5T_class_t cls = H5T_INTEGER;
  static hid_t type() { return H5T_NATIVE_UINT32; }
};
template <>
struct Native<std::int64_t> {
  static constexpr H5T_class_t cls = H5T_INTEGER;
  static hid_t type() { return H5T_NATIVE_INT64; }
};
template <>
struct Native<std::uint64_t> {
  static constexpr H5T_class_t cls = H5T_INTEGER;
  static hid_t type() { return H5T_NATIVE_UINT64; }
};
template <>
struct Native<double> {
  static constexpr H5T_class_t cls = H5T_FLOAT;
  static hid_t type() { return H5T_NATIVE_DOUBLE; }
};

}  // namespace

// HDF5's in-memory driver reading our image where it is: every copy it would make of it is
// the image itself, and none is freed. (H5LTopen_file_image does the same, but in HDF5 1.10
// leaks 72 bytes a call, and opens a file of a made-up name in the working directory.)
std::optional<std::string> ValidatingReader::Open() {
  Silence();
  // HDF5 never opens another file for us.
  lapl_ = NoExternalLinks();
  H5FD_file_image_callbacks_t callbacks{};
  callbacks.image_malloc = [](std::size_t size, H5FD_file_image_op_t, void* udata) -> void* {
    const seal::FileImage* image = static_cast<const seal::FileImage*>(udata);
    return size == image->size ? image->bytes.get() : nullptr;
  };
  callbacks.image_memcpy = [](void* to, const void* from, std::size_t, H5FD_file_image_op_t,
                              void*) -> void* { return to == from ? to : nullptr; };
  callbacks.image_realloc = [](void*, std::size_t, H5FD_file_image_op_t, void*) -> void* {
    return nullptr;
  };
  callbacks.image_free = [](void*, H5FD_file_image_op_t, void*) -> herr_t { return 0; };
  callbacks.udata_copy = [](void* udata) { return udata; };
  callbacks.udata_free = [](void*) -> herr_t { return 0; };
  callbacks.udata = &image_;
  Handle fapl = Check(H5Pcreate(H5P_FILE_ACCESS), "file access properties");
  Check(H5Pset_fapl_core(fapl, 1 << 20, false), "file access properties");
  Check(H5Pset_file_image_callbacks(fapl, &callbacks), "file access properties");
  Check(H5Pset_file_image(fapl, image_.bytes.get(), image_.size), "file access properties");
  // Closing the file closes everything in it, before the image is freed.
  Check(H5Pset_fclose_degree(fapl, H5F_CLOSE_STRONG), "file access properties");
  // The driver makes sure no file of this name exists: one that cannot.
  file_ = Handle(H5Fopen("/dev/null/gasbox-checkpoint", H5F_ACC_RDONLY, fapl));
  if (!file_.valid()) return LastReason();
  return std::nullopt;
}

void ValidatingReader::CheckStructure(const std::vector<ExpectedObject>& expected) const {
  Handle root = Check(H5Oopen(file_, "/", H5P_DEFAULT), "opening /");
  CheckGroup(expected, "", root);
}

void ValidatingReader::CheckGroup(const std::vector<ExpectedObject>& expected,
                                  const std::string& path, hid_t group) const {
  for (const Member& link : Links(group, Named(path))) {
    const std::string child = Below(path, link.name);
    if (link.type != H5L_TYPE_HARD) {
      NotOurs(Printable(child, 80) + (link.type == H5L_TYPE_SOFT ? " is a soft link"
                                      : link.type == H5L_TYPE_EXTERNAL
                                          ? " is an external link"
                                          : " is a user-defined link"));
    }
    const ExpectedObject* object = Find(expected, child);
    if (!object) object = Find(expected, Below(path, "*"));
    if (!object) NotOurs("it holds " + Printable(child, 80) + ", which gasbox does not write");
    Handle opened = Check(H5Oopen(group, link.name.c_str(), lapl_), "opening " + child);
    CheckObject(*object, child, opened);
    if (object->kind == H5I_GROUP) CheckGroup(expected, child, opened);
  }
}

// Whether every link on the way to path exists.
bool ValidatingReader::Exists(const std::string& path) const {
  for (std::size_t at = path.find('/');; at = path.find('/', at + 1)) {
    if (H5Lexists(file_, path.substr(0, at).c_str(), lapl_) <= 0) return false;
    if (at == std::string::npos) return true;
  }
}

Handle ValidatingReader::Object(const std::string& path) const {
  if (!Exists(path)) NotOurs("it has no " + path);
  return Check(H5Oopen(file_, path.c_str(), lapl_), "opening " + path);
}

bool ValidatingReader::HasAttribute(hid_t object, const char* name) const {
  return H5Aexists(object, name) > 0;
}

namespace {

Handle Attribute(hid_t object, const std::string& where, const char* name, H5T_class_t cls) {
  const std::string shown = where + " attribute " + name;
  if (H5Aexists(object, name) <= 0) NotOurs("it has no " + shown);
  Handle attr = Check(H5Aopen(object, name, H5P_DEFAULT), "opening " + shown);
  Handle type = Check(H5Aget_type(attr), "type of " + shown);
  if (H5Tget_class(type) != cls) NotOurs(shown + " is of another type");
  return attr;
}

}  // namespace

template <class T>
std::vector<T> ValidatingReader::Numbers(hid_t object, const std::string& where,
                                         const char* name) const {
  Handle attr = Attribute(object, where, name, Native<T>::cls);
  Handle space = Check(H5Aget_space(attr), "dataspace");
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  if (n < 0) Check(herr_t{-1}, "dataspace");
  if (static_cast<std::uint64_t>(n) > image_.size / sizeof(T)) {
    Damaged(where + " attribute " + name + " claims more data than the file holds");
  }
  std::vector<T> values(static_cast<std::size_t>(n));
  Check(H5Aread(attr, Native<T>::type(), values.data()), std::string("reading ") + name);
  return values;
}

template <class T>
T ValidatingReader::Number(hid_t object, const std::string& where, const char* name) const {
  const std::vector<T> v = Numbers<T>(object, where, name);
  if (v.size() != 1) NotOurs(where + " attribute " + name + " is not " + Counted(1, "number"));
  return v[0];
}

std::vector<std::string> ValidatingReader::Texts(hid_t object, const std::string& where,
                                                 const char* name, std::size_t count) const {
  Handle attr = Attribute(object, where, name, H5T_STRING);
  Handle fileType = Check(H5Aget_type(attr), "string type");
  Handle space = Check(H5Aget_space(attr), "dataspace");
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  if (n < 0) Check(herr_t{-1}, "dataspace");
  if (static_cast<std::uint64_t>(n) != count) {
    NotOurs(where + " attribute " + name + " is not " + Counted(count, "text"));
  }
  // Fixed-length, as H5MD asks, or variable-length, as earlier versions wrote.
  if (const std::size_t width = H5Tget_size(fileType);
      H5Tis_variable_str(fileType) <= 0 && (width == 0 || width > image_.size)) {
    Damaged(where + " attribute " + name + " claims more data than the file holds");
  }
  return ReadTexts(attr, fileType, count, name);
}

std::string ValidatingReader::Text(const std::string& path) const {
  Handle set = Object(path);
  if (H5Iget_type(set) != H5I_DATASET) NotOurs(path + " is not a dataset");
  Handle fileType = Check(H5Dget_type(set), "type of " + path);
  Handle space = Check(H5Dget_space(set), "dataspace of " + path);
  if (H5Tget_class(fileType) != H5T_STRING || H5Tis_variable_str(fileType) <= 0 ||
      H5Sget_simple_extent_type(space) != H5S_SCALAR) {
    NotOurs(path + " is not " + Counted(1, "text"));
  }
  const Handle memType = Utf8String();
  char* text = nullptr;
  Check(H5Dread(set, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, &text), "reading " + path);
  const OwnedText owned(text);
  return owned ? owned.get() : "";
}

template <class T>
std::vector<T> ValidatingReader::Data(const std::string& path, const std::vector<hsize_t>& shape,
                                      const StatedExtent& stated) const {
  Handle set = Object(path);
  if (H5Iget_type(set) != H5I_DATASET) NotOurs(path + " is not a dataset");
  Handle type = Check(H5Dget_type(set), "type of " + path);
  if (H5Tget_class(type) != Native<T>::cls || H5Tget_size(type) != sizeof(T) ||
      (sizeof(T) < 8 && H5Tget_sign(type) != (std::is_signed_v<T> ? H5T_SGN_2 : H5T_SGN_NONE))) {
    NotOurs(path + " is not of " + std::to_string(8 * sizeof(T)) + "-bit " +
            (Native<T>::cls == H5T_FLOAT ? "floats" : "integers"));
  }
  Handle space = Check(H5Dget_space(set), "dataspace of " + path);
  const int rank = H5Sget_simple_extent_ndims(space);
  std::vector<hsize_t> dims(static_cast<std::size_t>(std::max(rank, 0)));
  if (rank < 0 || H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0) {
    Check(herr_t{-1}, "dataspace of " + path);
  }
  bool fits = dims.size() == shape.size(), onlyStated = fits;
  for (std::size_t d = 0; fits && d < dims.size(); ++d) {
    if (shape[d] != kAnyExtent && dims[d] != shape[d]) {
      fits = false;
      onlyStated = onlyStated && static_cast<int>(d) == stated.axis;
    }
  }
  if (!fits && onlyStated) {
    Damaged(path + " holds " + std::to_string(dims[stated.axis]) + " " + stated.noun + " where " +
            stated.statedBy + " says " + std::to_string(shape[stated.axis]));
  }
  if (!fits) NotOurs(path + " has the shape " + Shape(dims) + ", not " + Shape(shape));
  const std::size_t size = image_.size;
  std::uint64_t count = 1;
  for (hsize_t d : dims) count = d == 0 || count <= size / d ? count * d : size + 1;
  // A damaged shape must not ask for more memory than the file could ever fill.
  if (count > size / sizeof(T)) Damaged(path + " claims more data than the file holds");
  std::vector<T> values(count);
  if (count > 0) {
    Check(H5Dread(set, Native<T>::type(), H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()),
          "reading " + path);
  }
  return values;
}

std::vector<std::string> ValidatingReader::Members(const std::string& group) const {
  Handle g = Object(group);
  if (H5Iget_type(g) != H5I_GROUP) NotOurs(group + " is not a group");
  std::vector<std::string> names;
  for (const Member& link : Links(g, group)) names.push_back(link.name);
  return names;
}

template std::vector<std::int32_t> ValidatingReader::Numbers(hid_t, const std::string&,
                                                             const char*) const;
template std::int32_t ValidatingReader::Number(hid_t, const std::string&, const char*) const;
template std::int64_t ValidatingReader::Number(hid_t, const std::string&, const char*) const;
template std::uint64_t ValidatingReader::Number(hid_t, const std::string&, const char*) const;
template double ValidatingReader::Number(hid_t, const std::string&, const char*) const;
template std::vector<std::int32_t> ValidatingReader::Data(const std::string&,
                                                          const std::vector<hsize_t>&,
                                                          const StatedExtent&) const;
template std::vector<std::uint32_t> ValidatingReader::Data(const std::string&,
                                                           const std::vector<hsize_t>&,
                                                           const StatedExtent&) const;
template std::vector<std::uint64_t> ValidatingReader::Data(const std::string&,
                                                           const std::vector<hsize_t>&,
                                                           const StatedExtent&) const;
template std::vector<std::int64_t> ValidatingReader::Data(const std::string&,
                                                          const std::vector<hsize_t>&,
                                                          const StatedExtent&) const;
template std::vector<double> ValidatingReader::Data(const std::string&, const std::vector<hsize_t>&,
                                                    const StatedExtent&) const;

}  // namespace gasbox::h5
