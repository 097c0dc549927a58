#pragma once
// The parts of H5MD 1.1 that the dump and the checkpoint share: the names of the particle
// groups, the h5md header and the box. Each is written here, and described here for the reader
// that checks a checkpoint, so that writing and checking cannot drift apart.
#include <hdf5.h>

#include <array>
#include <string>
#include <vector>

#include "lab/h5md/ValidatingReader.h"
#include "model/GasParams.h"

namespace gasbox {

// Written as the creator's version in every file we make.
inline constexpr const char* kGasboxVersion = GASBOX_VERSION;

namespace h5md {

inline constexpr const char* kParticles = "particles";
inline constexpr const char* kAll = "all";  // below kParticles: the group of every particle
inline constexpr const char* kObservables = "observables";
// Below kAll: the particles' numbers, and the elements of their state.
inline constexpr const char* kId = "id";
inline constexpr const char* kPosition = "position";
inline constexpr const char* kVelocity = "velocity";
// An element's members: the frames' steps and times, shared by every element, and the values.
inline constexpr const char* kStep = "step";
inline constexpr const char* kTime = "time";
inline constexpr const char* kValue = "value";
// Below kAll, fixed in time: each particle's mass and radius.
inline constexpr const char* kMass = "mass";
inline constexpr const char* kRadius = "radius";
// Below kAll, fixed in time, where the gas has several sizes: each particle's species, from 0.
inline constexpr const char* kSpecies = "species";
// Below kAll in a periodic box: the box lengths each particle has crossed.
inline constexpr const char* kImage = "image";
// Below kAll/box: the edges, time-dependent, a diagonal matrix a frame.
inline constexpr const char* kBox = "box";
inline constexpr const char* kEdges = "edges";

// The attribute that names a dataset's unit, and the model's units in H5MD's notation. With
// lengths in nm, times in ps and masses in 1e-29 kg, the energy unit is 1e-23 J, so that the
// model's k = 1.38 is Boltzmann's constant and temperatures are in kelvin.
inline constexpr const char* kUnit = "unit";
namespace unit {
inline constexpr const char* kLength = "nm";
inline constexpr const char* kTime = "ps";
inline constexpr const char* kVelocity = "nm ps-1";
inline constexpr const char* kMass = "1e-29 kg";
inline constexpr const char* kMomentum = "1e-26 kg m s-1";
inline constexpr const char* kEnergy = "1e-23 J";
inline constexpr const char* kPressure = "1e4 Pa";
inline constexpr const char* kTemperature = "K";
}  // namespace unit
// Variable-length, as h5py writes str: MDAnalysis cannot match a fixed-length unit.
void WriteUnit(hid_t dataset, const char* unit);

// The h5md group (format version, author, creator) at the root of file.
void WriteHeader(hid_t file, const std::string& author);
// particleGroup/box of the box p, with the group of its time-dependent edges returned for the
// writer to give its frames.
h5::Handle WriteBox(hid_t particleGroup, const GasParams& p);
// The edges of the box p as a frame of box/edges/value: a diagonal matrix, the form MDAnalysis
// reads.
std::array<double, 9> EdgeMatrix(const GasParams& p);
// particleGroup's id, mass and radius, fixed in time, for the N particles of p; each created
// with the properties create.
// sizes: each particle's radius and mass, where the gas has several sizes.
void WriteParticleConstants(hid_t particleGroup, const GasParams& p, hid_t create = H5P_DEFAULT,
                            const ParticleSizes* sizes = nullptr);
// particleGroup's species, fixed in time: H5MD's integer of each particle.
void WriteSpecies(hid_t particleGroup, const ParticleSizes& sizes, hid_t create = H5P_DEFAULT);
// element's step and time as hard links to from's.
void LinkInstant(hid_t from, hid_t element);

// The objects WriteHeader and WriteBox make, as the validating reader expects them.
std::vector<h5::ExpectedObject> HeaderObjects();
// fixedEdges: a box written by earlier versions, its edges a dataset fixed in time.
std::vector<h5::ExpectedObject> BoxObjects(const std::string& particleGroup, bool fixedEdges);
std::vector<h5::ExpectedObject> ParticleConstantObjects(const std::string& particleGroup);

// Refuses a file that is not H5MD 1.1.
void CheckHeader(const h5::ValidatingReader& in);

struct Box {
  std::array<double, 3> edges;
  Boundaries boundary;  // x, y, z
};
// The box of the particle group at particleGroup, of a file of one frame; refuses one WriteBox
// would not write.
Box ReadBox(const h5::ValidatingReader& in, const std::string& particleGroup, bool fixedEdges);

}  // namespace h5md
}  // namespace gasbox
