#pragma once
// A configuration read from a file for --init FILE: one frame of an extended XYZ file (ours,
// ASE's or another program's) or of an H5MD file (our dumps and checkpoints, or another
// writer's).
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/GasParams.h"
#include "model/Mixture.h"
#include "model/Vectors.h"

namespace gasbox {

struct Configuration {
  std::int64_t frames = 0;                   // in the file
  std::int64_t frame = 0;                    // the one read, from 0
  std::optional<std::array<double, 3>> box;  // edges, where the file has a box
  std::optional<Boundaries> boundary;        // where the file says: x, y, z
  std::vector<coord3D> X;
  std::vector<coord3D> V;  // empty where the file has no velocities
  bool momenta = false;    // V holds momenta, for the run's mass to divide
  // The smallest and the largest radius, where the file gives the spheres' radii.
  std::optional<std::array<double, 2>> radii;
  // Each particle's radius, mass and species (from 0), where the file gives them; empty where
  // it does not.
  std::vector<double> radius;
  std::vector<double> mass;
  std::vector<std::uint16_t> species;
};

// Whether the file's spheres are of several sizes: radii that differ, or species of their own.
bool HoldsSizes(const Configuration& c);
// The species of the file's spheres: its own where it gives them, else one for each radius
// where there are at most kMostSpecies, else one of spread radii. Each species' radius is its
// spheres' mean, its mass theirs (the file's masses where it gives them, else m).
Mixture MixtureOf(const Configuration& c, double m);
// Each sphere's size as the file gives it, its mass the file's (fileMasses, where it gives them)
// or its species' in mix.
ParticleSizes SizesOf(const Configuration& c, const Mixture& mix, bool fileMasses);

// Why a file is no configuration we take; what() is one line without the file's name.
struct ConfigurationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The frame asked for is not in the file, which holds frames frames.
struct FrameOutOfRange {
  std::int64_t frames;
};

// Frame frame (from 0; negative counts from the end, -1 the last) of the file at path. Throws
// ConfigurationError, or FrameOutOfRange; refuses more than maxParticles particles.
Configuration ReadConfiguration(const std::string& path, std::int64_t frame,
                                std::uint32_t maxParticles);

}  // namespace gasbox
