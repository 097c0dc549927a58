#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/GasParams.h"
#include "model/Mixture.h"
#include "model/Vectors.h"

namespace gasbox {

// --dump names a GSD file: it ends in .gsd, in any case.
bool IsGsdName(std::string_view name);

// The trajectory of --dump FILE.gsd: HOOMD-blue's schema ("hoomd" 1.4) in GSD's file layer 2.0,
// which HOOMD, the gsd Python package and OVITO read. Every frame holds the step, the box, N, the
// positions (centred, as GSD boxes are), the velocities and, where an axis is periodic, the
// images; frame 0 also the types, diameters and masses, which readers take for every frame.
// Spheres of several sizes have each their own diameter and mass, and a type a species.
//
// A frame's data goes to the end of the file before its index entries are written, in one write
// into room held for them: a reader, or a run killed between two frames, finds whole frames only.
class GsdTrajectory {
 public:
  // Writes the header, the names and an empty index to fd (the output's temporary, a regular
  // file); shown names it in messages; sizes: each particle's, where the gas has several sizes.
  // Throws OutputError (status 2) when it cannot.
  GsdTrajectory(int fd, const std::string& shown, const GasParams& p,
                const ParticleSizes* sizes = nullptr);
  GsdTrajectory(const GsdTrajectory&) = delete;
  GsdTrajectory& operator=(const GsdTrajectory&) = delete;

  // The positions and velocities of an instant, a run of particles at a time: windows(write)
  // calls write(first, rows, X, V) for runs that together cover every particle.
  using Rows = std::function<void(std::uint64_t first, std::uint64_t rows, const coord3D* X,
                                  const coord3D* V)>;
  // Appends the frame of step, with the box lengths each particle has crossed (none: none yet);
  // throws OutputError (status 1) once every window is in, when a write failed.
  void Append(std::int64_t step, const std::function<void(const Rows&)>& windows,
              std::span<const Image> image = {});
  std::uint64_t frames() const { return frames_; }

  // GSD's index entry, as the file lays it out (32 bytes).
  struct Entry {
    std::uint64_t frame;
    std::uint64_t N;
    std::int64_t location;
    std::uint32_t M;
    std::uint16_t id;
    std::uint8_t type;
    std::uint8_t flags;
  };

 private:
  void Write(const void* data, std::size_t bytes, std::int64_t at);
  [[noreturn]] void Fail(int error);
  void Index(std::span<const Entry> frame);

  int fd_;
  std::string shown_;
  GasParams p_;
  bool periodic_;
  std::int64_t end_ = 0;  // where the next chunk goes
  std::uint64_t frames_ = 0;
  // Every entry so far: the index is written anew, larger, at the end of the file when full.
  std::vector<Entry> entries_;
  std::int64_t indexAt_ = 0;
  std::uint64_t indexRoom_ = 0;
  std::vector<float> rows_;  // a window's numbers in single precision
  ParticleSizes sizes_;      // of several sizes, until frame 0 holds them
  std::vector<Image> noImage_;
};

}  // namespace gasbox
