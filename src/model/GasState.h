#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "model/Vectors.h"

namespace gasbox {

// The four particle arrays; a step swaps the buffers, never their contents.
struct GasState {
  std::vector<coord3D> X;
  std::vector<coord3D> V;
  std::vector<coord3D> NewX;
  std::vector<coord3D> NewV;
  coord3D P{0, 0, 0};  // drift removed from the raw draws
  double Ek = 0;
};

// Thrown instead of std::bad_alloc so the caller can say how much was asked for.
struct AllocationError : std::bad_alloc {
  std::size_t bytes;
  explicit AllocationError(std::size_t b) : bytes(b) {}
  const char* what() const noexcept override { return "cannot allocate the particle arrays"; }
};

inline std::size_t ParticleArrayBytes(std::uint32_t N) {
  return 4 * std::size_t{N} * sizeof(coord3D);
}

// Only the positions and velocities: what a start needs, and all an event run keeps of them.
inline GasState AllocateStart(std::uint32_t N) {
  GasState s;
  try {
    s.X.resize(N);
    s.V.resize(N);
  } catch (const std::bad_alloc&) {
    throw AllocationError(2 * std::size_t{N} * sizeof(coord3D));
  } catch (const std::length_error&) {
    throw AllocationError(2 * std::size_t{N} * sizeof(coord3D));
  }
  return s;
}

inline GasState AllocateGas(std::uint32_t N) {
  GasState s;
  try {
    s.X.resize(N);
    s.V.resize(N);
    s.NewX.resize(N);
    s.NewV.resize(N);
  } catch (const std::bad_alloc&) {
    throw AllocationError(ParticleArrayBytes(N));
  } catch (const std::length_error&) {
    throw AllocationError(ParticleArrayBytes(N));
  }
  return s;
}

}  // namespace gasbox
