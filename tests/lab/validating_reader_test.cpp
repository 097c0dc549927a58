// The validating reader on files of its own: what it reads, and what it refuses because none of
// our writers makes it.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "lab/h5md/Hdf5.h"
#include "lab/h5md/ValidatingReader.h"
#include "lab/io/Refusal.h"

namespace gasbox {
namespace {

namespace fs = std::filesystem;
using h5::Handle;
using test::TempDir;

// g: attributes n (one int64), pair (two int32), kinds (three texts) and fixed (two texts of
// fixed length, one shorter than the other), datasets x ([3]
// float64) and ids ([4] int64); text: one text; records: two float64 datasets, one empty.
void MakeFile(const fs::path& path, const std::function<void(hid_t)>& change = {}) {
  Handle file =
      h5::Check(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), "creating");
  {
    // The handles made in this block are destroyed at its end, before change is called.
    Handle g = h5::CreateGroup(file, "g");
    h5::Int64Attribute(g, "n", 3);
    h5::Int32sAttribute(g, "pair", {1, 1});
    h5::StringsAttribute(g, "kinds", {"a", "b", "c"});
    h5::FixedStringsAttribute(g, "fixed", {"none", "periodic"});
    // The values include a negative zero and a magnitude near the top of the double range. The
    // equality check below compares with ==, so it cannot tell -0.0 from 0.0.
    const double x[3] = {0.5, -0.0, 1e300};
    h5::WriteDataset(g, "x", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {3}, x);
    const std::int64_t ids[4] = {0, 1, 2, -3};
    h5::WriteDataset(g, "ids", H5T_STD_I64LE, H5T_NATIVE_INT64, {4}, ids);
    const Handle type = h5::Utf8String();
    // A non-ASCII text stored in a UTF-8 string type; the reader must return the same bytes.
    const char* text = "Größe";
    // The empty shape makes a scalar dataset, and the text is given as the address of its pointer.
    h5::WriteDataset(file, "text", type, type, {}, &text);
    Handle records = h5::CreateGroup(file, "records");
    const double a[2] = {1, 2};
    h5::WriteDataset(records, "a", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {2}, a);
    // A zero-extent dataset with no buffer; it is read back later as an empty vector.
    h5::WriteDataset(records, "b", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {0}, nullptr);
  }
  // The change runs on the open file after all the regular content is written, so each refusal
  // case differs from the accepted file in just that change.
  if (change) change(file);
}

const std::vector<h5::ExpectedObject> kExpected{
    {"g", H5I_GROUP, {"n", "pair", "kinds", "fixed"}},
    {"g/x", H5I_DATASET, {}},
    {"g/ids", H5I_DATASET, {}},
    {"text", H5I_DATASET, {}},
    {"records", H5I_GROUP, {}},
    {"records/*", H5I_DATASET, {}},
};

// The kind of refusal and its reason, or what fn came to when nothing was refused.
std::string Refused(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Refusal& r) {
    // Indexed by the refusal's kind, so this order must follow the order of that enum.
    const char* kinds[] = {"unreadable", "foreign", "damaged", "truncated"};
    return std::string(kinds[static_cast<int>(r.kind)]) + ": " + r.what();
  }
  // Only a Refusal is caught; any other exception passes through to the test.
  return "(taken)";
}

TEST(ValidatingReader, ReadsWhatOurWritersMake) {
  TempDir dir;
  MakeFile(dir / "f.h5");
  // The reader works on the file's bytes read whole, not on the path.
  h5::ValidatingReader in(seal::ReadWhole(dir / "f.h5"));
  // Open gives std::nullopt on success and a reason otherwise, as the last test shows.
  ASSERT_EQ(in.Open(), std::nullopt);
  EXPECT_EQ(Refused([&] { in.CheckStructure(kExpected); }), "(taken)");
  const Handle g = in.Object("g");
  // The second argument is the object's path, used only in refusal messages such as "g attribute
  // pair".
  EXPECT_EQ(in.Number<std::int64_t>(g, "g", "n"), 3);
  EXPECT_EQ(in.Numbers<std::int32_t>(g, "g", "pair"), (std::vector<std::int32_t>{1, 1}));
  // The count is required: a different number of texts is refused.
  EXPECT_EQ(in.Texts(g, "g", "kinds", 3), (std::vector<std::string>{"a", "b", "c"}));
  // The fixed-length texts come back at their own lengths, so "none" carries no padding to the
  // length of "periodic".
  EXPECT_EQ(in.Texts(g, "g", "fixed", 2), (std::vector<std::string>{"none", "periodic"}));
  EXPECT_TRUE(in.HasAttribute(g, "n"));
  EXPECT_FALSE(in.HasAttribute(g, "m"));
  EXPECT_EQ(in.Data<double>("g/x", {3}), (std::vector<double>{0.5, -0.0, 1e300}));
  // kAnyExtent accepts any length along that axis.
  EXPECT_EQ(in.Data<std::int64_t>("g/ids", {h5::kAnyExtent}),
            (std::vector<std::int64_t>{0, 1, 2, -3}));
  EXPECT_EQ(in.Text("text"), "Größe");
  EXPECT_EQ(in.Members("records"), (std::vector<std::string>{"a", "b"}));
  // The zero-extent dataset reads as an empty vector rather than being refused.
  EXPECT_EQ(in.Data<double>("records/b", {h5::kAnyExtent}), std::vector<double>{});
}

TEST(ValidatingReader, RefusesWhatOurWritersNeverMake) {
  struct Case {
    std::string name;
    std::function<void(hid_t)> change;
    std::string refusal;
  };
  // Each case makes one change to a file that is otherwise accepted, and gives the exact message
  // expected.
  const Case cases[] = {
      {"an object we do not write",
       [](hid_t f) {
         const double y = 1;
         h5::WriteDataset(f, "y", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {1}, &y);
       },
       "foreign: it holds y, which gasbox does not write"},
      {"an attribute of a dataset",
       [](hid_t f) {
         Handle x = h5::Check(H5Dopen2(f, "g/x", H5P_DEFAULT), "opening g/x");
         h5::Int32Attribute(x, "unit", 1);
       },
       "foreign: g/x has the attribute 'unit', which gasbox does not write"},
      {"a soft link",
       [](hid_t f) {
         h5::Check(H5Lcreate_soft("/g/x", f, "records/c", H5P_DEFAULT, H5P_DEFAULT), "linking");
       },
       "foreign: records/c is a soft link"},
      {"an external link",
       [](hid_t f) {
         h5::Check(H5Lcreate_external("other.h5", "/x", f, "records/e", H5P_DEFAULT, H5P_DEFAULT),
                   "linking");
       },
       "foreign: records/e is an external link"},
      {"a group for a dataset", [](hid_t f) { h5::CreateGroup(f, "records/more"); },
       "foreign: records/more is not a dataset"},
      {"a dataset for a group",
       [](hid_t f) {
         // The group is unlinked first so that a dataset can take its name.
         h5::Check(H5Ldelete(f, "g", H5P_DEFAULT), "unlinking");
         const double g = 1;
         h5::WriteDataset(f, "g", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {1}, &g);
       },
       "foreign: g is not a group"},
      {"data behind a filter",
       [](hid_t f) {
         // Chunked, deflated storage is refused even though the type and path fit.
         Handle dcpl = h5::Check(H5Pcreate(H5P_DATASET_CREATE), "properties");
         const hsize_t chunk = 2;
         h5::Check(H5Pset_chunk(dcpl, 1, &chunk), "chunking");
         h5::Check(H5Pset_deflate(dcpl, 1), "deflate");
         const double z[4] = {1, 2, 3, 4};
         h5::WriteDataset(f, "records/z", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {4}, z, dcpl);
       },
       "foreign: records/z is stored in a way gasbox does not write"},
  };
  // Each case gets a fresh directory and file, so no change carries over to the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeFile(dir / "f.h5", c.change);
    h5::ValidatingReader in(seal::ReadWhole(dir / "f.h5"));
    // Opening succeeds in every case; the refusal comes only from CheckStructure.
    ASSERT_EQ(in.Open(), std::nullopt);
    EXPECT_EQ(Refused([&] { in.CheckStructure(kExpected); }), c.refusal);
  }
}

TEST(ValidatingReader, RefusesOtherTypesAndShapes) {
  TempDir dir;
  MakeFile(dir / "f.h5");
  h5::ValidatingReader in(seal::ReadWhole(dir / "f.h5"));
  ASSERT_EQ(in.Open(), std::nullopt);
  // One reader and one handle serve every case below; the lambdas capture both by reference.
  const Handle g = in.Object("g");
  struct Case {
    std::string name;
    std::function<void()> read;
    std::string refusal;
  };
  const Case cases[] = {
      {"integers as floats", [&] { in.Data<double>("g/ids", {4}); },
       "foreign: g/ids is not of 64-bit floats"},
      {"another shape", [&] { in.Data<double>("g/x", {4}); },
       "foreign: g/x has the shape [3], not [4]"},
      {"another rank",
       [&] {
         // Same element count as the file, but rank 2, so it is refused.
         in.Data<double>("g/x", {1, 3});
       },
       "foreign: g/x has the shape [3], not [1, 3]"},
      {"an extent stated elsewhere",
       [&] {
         in.Data<double>("g/x", {4}, {0, "particles", "g/n"});
       },
       "damaged: g/x holds 3 particles where g/n says 4"},
      {"two numbers for one", [&] { in.Number<std::int64_t>(g, "g", "pair"); },
       "foreign: g attribute pair is not one number"},
      {"an integer for a float", [&] { in.Number<double>(g, "g", "n"); },
       "foreign: g attribute n is of another type"},
      {"no such attribute", [&] { in.Number<double>(g, "g", "m"); },
       "foreign: it has no g attribute m"},
      {"three texts for two", [&] { in.Texts(g, "g", "kinds", 2); },
       "foreign: g attribute kinds is not two texts"},
      {"two fixed texts for three", [&] { in.Texts(g, "g", "fixed", 3); },
       "foreign: g attribute fixed is not three texts"},
      {"numbers for a text", [&] { in.Text("g/x"); }, "foreign: g/x is not one text"},
      {"a dataset for a group", [&] { in.Members("g/x"); }, "foreign: g/x is not a group"},
      {"a group for a dataset", [&] { in.Data<double>("records", {0}); },
       "foreign: records is not a dataset"},
      {"nothing there", [&] { in.Object("g/none/deeper"); }, "foreign: it has no g/none/deeper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refused(c.read), c.refusal);
  }
}

TEST(ValidatingReader, AnImageHdf5CannotOpenGivesItsReason) {
  TempDir dir;
  // The file holds only a short leading line and some text, with no file structure after it.
  std::ofstream(dir / "f.h5") << "\x89HDF\r\n\x1a\n and nothing of a file after it";
  h5::ValidatingReader in(seal::ReadWhole(dir / "f.h5"));
  // A file that cannot be opened gives a reason from Open instead of throwing.
  EXPECT_NE(in.Open(), std::nullopt);
}

}  // namespace
}  // namespace gasbox
