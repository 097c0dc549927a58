#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/EventState.h"
#include "model/GasParams.h"
#include "model/Vectors.h"
namespace gasbox {
// What a run needs to continue bit for bit; written as an H5MD 1.1 file behind a header that
// seals every byte of it.
struct Checkpoint {
  GasParams params;     // box, boundary, N, r, m, dt; time = the steps asked for so far
  std::string options;  // the run's options as JSON text (dynamics, seed, rng, init, ...)
  std::string author = "anonymous";  // named in the file's header; not read back
  // Where the run that wrote it came from, as its JSON gives it (text); empty in files written
  // before it was kept. No part of the state: a restart only reports it.
  std::string provenance;
  std::int64_t step = 0;             // sampled instants done
  double time = 0;                   // step * dt
  std::vector<coord3D> X, V;         // positions and velocities at that instant, particle order
  // Spheres of several sizes: each one's radius and, where masses differ, mass (species are
  // drawn again from the options and checked against them); empty for one size.
  ParticleSizes sizes;
  // Named running sums and records the run keeps (wall momenta, temperature sum, counters,
  // the plot's running pressure, ...): each a vector of doubles or of integers.
  std::map<std::string, std::vector<double>> reals;
  std::map<std::string, std::vector<std::int64_t>> integers;
  // Event dynamics: the engine's own state at the instant, for a continuation to the bit. None
  // in checkpoints written before it was kept; X, V and the image record hold the same
  // particles by number.
  std::optional<EventState> events;
};
// Refusal of a damaged, foreign or unreadable checkpoint: what() is one line naming the file.
struct CheckpointError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Writes the whole file at path (through a temporary renamed into place: whole or not at all).
// Throws CheckpointError on failure, leaving any older file at path as it was.
void WriteCheckpoint(const std::string& path, const Checkpoint& c);
// Reads and verifies (the seal before HDF5 parses anything, then the file's structure and its
// parameters against its options); never returns half a state.
Checkpoint ReadCheckpoint(const std::string& path);
// Writes the header that seals the checkpoint file open for reading and writing on fd, for the
// bytes it holds now: WriteCheckpoint's last step, and a tool's after it has edited the file
// with HDF5. Throws CheckpointError with the system's reason.
void SealCheckpoint(int fd);
}  // namespace gasbox
