#pragma once

#include <hdf5.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lab/h5md/Hdf5.h"
#include "lab/h5md/Layout.h"
#include "lab/io/Fnv.h"
#include "lab/io/TextOutputs.h"
#include "model/GasParams.h"
#include "model/Vectors.h"

namespace gasbox {

// --dump names an H5MD file: it ends in .h5 or .hdf5, in any case.
bool IsH5mdName(std::string_view name);

struct H5mdSeries;

// What a checkpoint records of the H5MD dump beside it, for a restart to continue that file: its
// frames so far, a hash of their steps and of the last one's positions and velocities.
struct H5mdMark {
  std::string path;  // absolute
  std::int64_t frames = 0;
  std::uint64_t steps = 0;
  std::uint64_t last = 0;
};

// The trajectory of --dump FILE.h5, in H5MD 1.1: particles/all/{position,velocity} and the
// thermo figures under observables/, one frame appended at a time.
class H5mdTrajectory {
 public:
  // Creates the file at path (the output's temporary); shown names it in messages. Throws
  // OutputError (status 2) when it cannot be created.
  // frameInterval: the time between frames, written as the observable dt, which MDAnalysis
  // takes for its time step.
  // sizes: each particle's radius, mass and species, where the gas has several sizes.
  H5mdTrajectory(const std::string& path, const std::string& shown, const GasParams& p,
                 const std::string& author, double frameInterval,
                 const ParticleSizes* sizes = nullptr);
  // Continues the dump mark records at path: throws OutputError (status 2) naming the file when
  // it is not that file, or no longer holds those frames. Later frames go at Cut().
  H5mdTrajectory(const std::string& path, const std::string& shown, const GasParams& p,
                 double frameInterval, const H5mdMark& mark);
  H5mdTrajectory(const H5mdTrajectory&) = delete;
  H5mdTrajectory& operator=(const H5mdTrajectory&) = delete;
  ~H5mdTrajectory();

  // Appends the state at row.step with the thermo figures of that instant, and in a periodic box
  // the box lengths each particle has crossed (none: none yet); throws OutputError (status 1)
  // on a failed write.
  void Append(const ThermoRow& row, const std::vector<coord3D>& X, const std::vector<coord3D>& V,
              std::span<const Image> image = {});
  // The same, the positions and velocities written a run of particles at a time: windows(write)
  // calls write(first, rows, X, V) for runs that together cover every particle; it is called
  // twice a frame, the velocities taken from the first pass and the positions from the second.
  using Rows = std::function<void(std::uint64_t first, std::uint64_t rows, const coord3D* X,
                                  const coord3D* V)>;
  void Append(const ThermoRow& row, const std::function<void(const Rows&)>& windows,
              std::span<const Image> image = {});
  // Writes out what HDF5 still holds and closes the file; throws OutputError (status 1).
  void Close();
  // A continued file drops the frames after the checkpoint's.
  void Cut();
  // The frames so far, for a checkpoint (path: the file's own name).
  H5mdMark Mark(const std::string& path) const { return {path, frames_, steps_.hash(), last_}; }

 private:
  [[noreturn]] void Fail(const h5::Error& e);
  void Abandon() noexcept;
  void Flush(const char* what);
  // A continued file: its series, each holding at least frames; and whether it holds the frames
  // mark records.
  void OpenSeries(std::int64_t frames, const std::string& refused);
  void Verify(const H5mdMark& mark, const std::string& refused);
  int fd_ = -1;          // the same file, to keep it longer than what HDF5 has written
  hsize_t flushed_ = 0;  // its length at the last flush
  std::string shown_;
  std::uint32_t N_;
  bool periodic_;
  std::array<double, 9> edges_;
  double frameInterval_;
  std::vector<Image> noImage_;
  std::int64_t frames_ = 0;
  Fnv1a steps_;             // of every frame's step
  std::uint64_t last_ = 0;  // of the last frame's positions and velocities
  h5::Handle file_;
  std::vector<H5mdSeries> series_;
};

}  // namespace gasbox
