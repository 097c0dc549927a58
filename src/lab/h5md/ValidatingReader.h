#pragma once
// Reading an HDF5 file of ours from its bytes in memory, refusing it at the first thing our
// writers never make: a link that is not hard, an object or attribute we do not write, data
// kept in other files or behind filters, a type or shape other than ours.
#include <hdf5.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lab/h5md/Hdf5.h"
#include "lab/h5md/Seal.h"

namespace gasbox::h5 {

// Any extent, in an expected shape.
inline constexpr hsize_t kAnyExtent = std::numeric_limits<hsize_t>::max();

// An object one of our writers makes, with every attribute it may give it. A path ending in
// "/*" stands for any member of its group.
struct ExpectedObject {
  std::string path;  // from the root; "" is the root
  H5I_type_t kind;   // H5I_GROUP or H5I_DATASET
  std::vector<std::string> attributes;
};

// An extent the file also states elsewhere: a dataset that disagrees there is damaged, where
// one of another shape is not ours.
struct StatedExtent {
  int axis = -1;         // none
  std::string noun;      // "particles"
  std::string statedBy;  // "parameters/particles"
};

// Refusals are thrown as Refusal: Foreign for what we never write, Damaged for what
// contradicts itself; a failed HDF5 call as Error.
class ValidatingReader {
 public:
  explicit ValidatingReader(seal::FileImage image) : image_(std::move(image)) {}
  ValidatingReader(const ValidatingReader&) = delete;
  ValidatingReader& operator=(const ValidatingReader&) = delete;

  // Opens the image with HDF5 where it lies in memory; HDF5's reason (perhaps empty) when it
  // cannot.
  std::optional<std::string> Open();

  // Every link below the root a hard link to one of expected, of its kind, with none of the
  // attributes it does not list: before any other read, so that nothing follows another link.
  void CheckStructure(const std::vector<ExpectedObject>& expected) const;

  // Whether every link on the way to path exists.
  bool Exists(const std::string& path) const;
  Handle Object(const std::string& path) const;
  bool HasAttribute(hid_t object, const char* name) const;
  // An attribute of object (shown as where) of numbers of T's class, any count.
  template <class T>
  std::vector<T> Numbers(hid_t object, const std::string& where, const char* name) const;
  template <class T>
  T Number(hid_t object, const std::string& where, const char* name) const;
  // An attribute of count texts, of variable or fixed length.
  std::vector<std::string> Texts(hid_t object, const std::string& where, const char* name,
                                 std::size_t count) const;
  // A scalar dataset of one variable-length text.
  std::string Text(const std::string& path) const;
  // A dataset of numbers of T's class, width and sign and of the expected
  // shape.
  template <class T>
  std::vector<T> Data(const std::string& path, const std::vector<hsize_t>& shape,
                      const StatedExtent& stated = {}) const;
  // The names of a group's members, in order.
  std::vector<std::string> Members(const std::string& group) const;

 private:
  void CheckGroup(const std::vector<ExpectedObject>& expected, const std::string& path,
                  hid_t group) const;

  seal::FileImage image_;  // declared before file_: outlives it
  Handle lapl_;
  Handle file_;
};

}  // namespace gasbox::h5
