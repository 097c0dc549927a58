#include "lab/H5mdLayout.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>

#include "lab/Refusal.h"

namespace gasbox::h5md {

namespace {

constexpr const char* kHeader = "h5md";
constexpr const char* kAuthor = "author";
constexpr const char* kCreator = "creator";
constexpr const char* kName = "name";
constexpr const char* kVersion = "version";
const std::vector<std::int32_t> kFormatVersion{1, 1};

constexpr const char* kBox = "box";
constexpr const char* kDimension = "dimension";
constexpr const char* kBoundary = "boundary";
constexpr const char* kEdges = "edges";

const char* BoundaryName(Boundary boundary) {
  return boundary == Boundary::Periodic ? "periodic" : "none";
}

[[noreturn]] void NotOurs(const std::string& why) { throw Refusal(Refusal::Kind::Foreign, why); }

}  // namespace

void WriteHeader(hid_t file) {
  h5::Handle h5md = h5::CreateGroup(file, kHeader);
  h5::Int32sAttribute(h5md, kVersion, kFormatVersion);
  const struct passwd* user = getpwuid(geteuid());
  h5::StringAttribute(h5::CreateGroup(h5md, kAuthor), kName,
                      user && user->pw_name && *user->pw_name ? user->pw_name : "unknown");
  h5::Handle creator = h5::CreateGroup(h5md, kCreator);
  h5::StringAttribute(creator, kName, "gasbox");
  h5::StringAttribute(creator, kVersion, kGasboxVersion);
}

void WriteBox(hid_t particleGroup, const GasParams& p) {
  h5::Handle box = h5::CreateGroup(particleGroup, kBox);
  h5::Int32Attribute(box, kDimension, 3);
  const std::string kind = BoundaryName(p.boundary);
  h5::StringsAttribute(box, kBoundary, {kind, kind, kind});
  const double edges[3] = {p.Xmax, p.Ymax, p.Zmax};
  h5::WriteDataset(particleGroup, h5::Below(kBox, kEdges), H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {3},
                   edges);
}

void LinkInstant(hid_t from, hid_t element) {
  for (const char* name : {kStep, kTime}) {
    h5::Check(H5Lcreate_hard(from, name, element, name, H5P_DEFAULT, H5P_DEFAULT),
              std::string("linking ") + name);
  }
}

std::vector<h5::ExpectedObject> HeaderObjects() {
  return {{kHeader, H5I_GROUP, {kVersion}},
          {h5::Below(kHeader, kAuthor), H5I_GROUP, {kName}},
          {h5::Below(kHeader, kCreator), H5I_GROUP, {kName, kVersion}}};
}

std::vector<h5::ExpectedObject> BoxObjects(const std::string& particleGroup) {
  const std::string box = h5::Below(particleGroup, kBox);
  return {{box, H5I_GROUP, {kDimension, kBoundary}}, {h5::Below(box, kEdges), H5I_DATASET, {}}};
}

void CheckHeader(const h5::ValidatingReader& in) {
  const h5::Handle h5md = in.Object(kHeader);
  if (in.Numbers<std::int32_t>(h5md, kHeader, kVersion) != kFormatVersion) {
    NotOurs("it is not H5MD 1.1");
  }
}

Box ReadBox(const h5::ValidatingReader& in, const std::string& particleGroup) {
  const std::string where = h5::Below(particleGroup, kBox);
  const h5::Handle box = in.Object(where);
  if (in.Number<std::int32_t>(box, where, kDimension) != 3) {
    NotOurs(where + " is not three-dimensional");
  }
  Box read{};
  const auto boundary = in.Texts(box, where, kBoundary, 3);
  if (boundary == std::vector<std::string>(3, BoundaryName(Boundary::Walls))) {
    read.boundary = Boundary::Walls;
  } else if (boundary == std::vector<std::string>(3, BoundaryName(Boundary::Periodic))) {
    read.boundary = Boundary::Periodic;
  } else {
    NotOurs(where + " " + kBoundary + " is neither " + BoundaryName(Boundary::Walls) + " nor " +
            BoundaryName(Boundary::Periodic) + " on every axis");
  }
  const auto edges = in.Data<double>(h5::Below(where, kEdges), {3});
  read.edges = {edges[0], edges[1], edges[2]};
  return read;
}

}  // namespace gasbox::h5md
