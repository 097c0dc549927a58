/*
 * Writes the H5MD header, the box and the particles' fixed data, and turns the same names into the
 * lists of objects and attributes the validating reader expects. Reading back goes through
 * CheckHeader and ReadBox, which refuse anything that WriteHeader and WriteBox would not produce,
 * as a Foreign refusal. The diagonal edge matrix EdgeMatrix writes is the layout ReadBox takes
 * apart, so the two must change together.
 */
#include "lab/h5md/Layout.h"

#include <cstdint>
#include <tuple>

#include "lab/io/Refusal.h"

namespace gasbox::h5md {

namespace {

constexpr const char* kHeader = "h5md";
constexpr const char* kAuthor = "author";
constexpr const char* kCreator = "creator";
constexpr const char* kName = "name";
constexpr const char* kVersion = "version";
const std::vector<std::int32_t> kFormatVersion{1, 1};

constexpr const char* kDimension = "dimension";
constexpr const char* kBoundary = "boundary";

// Any boundary other than Periodic is named "none", which ReadBox maps back to Walls.
const char* BoundaryName(Boundary boundary) {
  return boundary == Boundary::Periodic ? "periodic" : "none";
}

[[noreturn]] void NotOurs(const std::string& why) { throw Refusal(Refusal::Kind::Foreign, why); }

}  // namespace

void WriteUnit(hid_t dataset, const char* unit) { h5::StringAttribute(dataset, kUnit, unit); }

void WriteHeader(hid_t file, const std::string& author) {
  h5::Handle h5md = h5::CreateGroup(file, kHeader);
  h5::Int32sAttribute(h5md, kVersion, kFormatVersion);
  // The author group's handle is temporary and closes at the end of this statement, after its name
  // attribute is written.
  h5::FixedStringAttribute(h5::CreateGroup(h5md, kAuthor), kName, author);
  h5::Handle creator = h5::CreateGroup(h5md, kCreator);
  h5::FixedStringAttribute(creator, kName, "gasbox");
  h5::FixedStringAttribute(creator, kVersion, kGasboxVersion);
}

h5::Handle WriteBox(hid_t particleGroup, const GasParams& p) {
  h5::Handle box = h5::CreateGroup(particleGroup, kBox);
  h5::Int32Attribute(box, kDimension, 3);
  h5::FixedStringsAttribute(
      box, kBoundary,
      {BoundaryName(p.boundary[0]), BoundaryName(p.boundary[1]), BoundaryName(p.boundary[2])});
  // The box group's handle closes on return; only the edges group stays open for the caller.
  return h5::CreateGroup(box, kEdges);
}

// Row-major 3×3: the lengths sit at indices 0, 4 and 8, the ones ReadBox reads back.
std::array<double, 9> EdgeMatrix(const GasParams& p) {
  const std::array<double, 3> L = BoxOf(p).L;
  return {L[0], 0, 0, 0, L[1], 0, 0, 0, L[2]};
}

void WriteParticleConstants(hid_t particleGroup, const GasParams& p, hid_t create,
                            const ParticleSizes* sizes) {
  const hsize_t n = p.N;
  std::vector<std::int64_t> ids(p.N);
  // Ids are simply 0 to N−1 in the order of the particles.
  for (std::uint32_t i = 0; i < p.N; ++i) ids[i] = i;
  h5::WriteDataset(particleGroup, kId, H5T_STD_I64LE, H5T_NATIVE_INT64, {n}, ids.data(), create);
  for (const auto& [name, value, unit] :
       {std::tuple{kMass, p.m, unit::kMass}, std::tuple{kRadius, p.r, unit::kLength}}) {
    std::vector<double> values(p.N, value);
    // Without sizes, or with sizes that Sized rejects, every particle gets the uniform p.m or p.r.
    // Otherwise radius comes from sizes->r and mass from MassOf.
    if (sizes && Sized(*sizes)) {
      for (std::uint32_t i = 0; i < p.N; ++i) {
        // The names are compared as text, not as pointers, to pick the radius branch.
        values[i] = std::string_view(name) == kRadius ? sizes->r[i] : MassOf(*sizes, i, p.m);
      }
    }
    h5::WriteDataset(particleGroup, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {n}, values.data(),
                     create);
    // The dataset is reopened only to attach its unit; the temporary handle closes it right after.
    WriteUnit(h5::Check(H5Dopen2(particleGroup, name, H5P_DEFAULT), name), unit);
  }
}

void WriteSpecies(hid_t particleGroup, const ParticleSizes& sizes, hid_t create) {
  const std::vector<std::int32_t> species(sizes.species.begin(), sizes.species.end());
  h5::WriteDataset(particleGroup, kSpecies, H5T_STD_I32LE, H5T_NATIVE_INT32, {species.size()},
                   species.data(), create);
}

// Hard links make the element's step and time the same datasets as from's, not copies, under the
// same names.
void LinkInstant(hid_t from, hid_t element) {
  for (const char* name : {kStep, kTime}) {
    h5::Check(H5Lcreate_hard(from, name, element, name, H5P_DEFAULT, H5P_DEFAULT),
              std::string("linking ") + name);
  }
}

// Each entry names an object path, its kind and the attributes it must carry, matching what
// WriteHeader creates.
std::vector<h5::ExpectedObject> HeaderObjects() {
  return {{kHeader, H5I_GROUP, {kVersion}},
          {h5::Below(kHeader, kAuthor), H5I_GROUP, {kName}},
          {h5::Below(kHeader, kCreator), H5I_GROUP, {kName, kVersion}}};
}

std::vector<h5::ExpectedObject> BoxObjects(const std::string& particleGroup, bool fixedEdges) {
  const std::string box = h5::Below(particleGroup, kBox), edges = h5::Below(box, kEdges);
  if (fixedEdges) return {{box, H5I_GROUP, {kDimension, kBoundary}}, {edges, H5I_DATASET, {}}};
  return {{box, H5I_GROUP, {kDimension, kBoundary}},
          {edges, H5I_GROUP, {}},
          {h5::Below(edges, kStep), H5I_DATASET, {}},
          {h5::Below(edges, kTime), H5I_DATASET, {kUnit}},
          {h5::Below(edges, kValue), H5I_DATASET, {kUnit}}};
}

std::vector<h5::ExpectedObject> ParticleConstantObjects(const std::string& particleGroup) {
  return {{h5::Below(particleGroup, kId), H5I_DATASET, {}},
          {h5::Below(particleGroup, kMass), H5I_DATASET, {kUnit}},
          {h5::Below(particleGroup, kRadius), H5I_DATASET, {kUnit}}};
}

// The version attribute must equal {1, 1} exactly; any other pair is refused as foreign.
void CheckHeader(const h5::ValidatingReader& in) {
  const h5::Handle h5md = in.Object(kHeader);
  if (in.Numbers<std::int32_t>(h5md, kHeader, kVersion) != kFormatVersion) {
    NotOurs("it is not H5MD 1.1");
  }
}

Box ReadBox(const h5::ValidatingReader& in, const std::string& particleGroup, bool fixedEdges) {
  const std::string where = h5::Below(particleGroup, kBox);
  const h5::Handle box = in.Object(where);
  if (in.Number<std::int32_t>(box, where, kDimension) != 3) {
    NotOurs(where + " is not three-dimensional");
  }
  Box read{};
  const auto boundary = in.Texts(box, where, kBoundary, 3);
  for (int a = 0; a < 3; ++a) {
    // The texts are matched against BoundaryName, so a file reading "none" gives Walls and
    // "periodic" gives Periodic.
    if (boundary[a] == BoundaryName(Boundary::Walls)) {
      read.boundary[a] = Boundary::Walls;
    } else if (boundary[a] == BoundaryName(Boundary::Periodic)) {
      read.boundary[a] = Boundary::Periodic;
    } else {
      // The axis letter comes from indexing "xyz", so a = 2 reports "on the z axis".
      NotOurs(where + " " + kBoundary + " is neither " + BoundaryName(Boundary::Walls) + " nor " +
              BoundaryName(Boundary::Periodic) + " on the " + "xyz"[a] + " axis");
    }
  }
  const std::string edges = h5::Below(where, kEdges);
  if (fixedEdges) {
    const auto e = in.Data<double>(edges, {3});
    read.edges = {e[0], e[1], e[2]};
    return read;
  }
  // A time-dependent box must hold exactly one frame of a 3×3 matrix; its diagonal is taken as the
  // edges.
  const auto e = in.Data<double>(h5::Below(edges, kValue), {1, 3, 3});
  read.edges = {e[0], e[4], e[8]};
  // Any non-zero off-diagonal entry means a box this writer never makes, so the file is refused.
  for (std::size_t k : {1, 2, 3, 5, 6, 7}) {
    if (e[k] != 0) NotOurs(edges + " is not a rectangular box");
  }
  return read;
}

}  // namespace gasbox::h5md
