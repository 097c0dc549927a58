#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "model/Mixture.h"
#include "model/Vectors.h"

namespace gasbox {

// The particle arrays. A step that needs the second pair (NewX, NewV: spheres that may touch)
// sizes it itself; positions and velocities are otherwise updated in place.
struct GasState {
  std::vector<coord3D> X;
  std::vector<coord3D> V;
  std::vector<coord3D> NewX;
  std::vector<coord3D> NewV;
  std::vector<Image> image;  // periodic box: where a run continued keeps them; else empty
  ParticleSizes sizes;       // spheres of several sizes: each one's; else empty
  coord3D P{0, 0, 0};        // drift removed from the raw draws
  double Ek = 0;
};

// Thrown instead of std::bad_alloc so the caller can say how much was asked for.
struct AllocationError : std::bad_alloc {
  std::size_t bytes;
  explicit AllocationError(std::size_t b) : bytes(b) {}
  const char* what() const noexcept override { return "cannot allocate the particle arrays"; }
};

// Sizes a large array with its pages mapped in one call, far cheaper than a fault a page, and
// on huge pages where the system allows them. Throws std::bad_alloc or std::length_error.
template <class T>
void SizeLargeArray(std::vector<T>& v, std::size_t n) {
  if (v.size() == n) return;
  v.reserve(n);
  const std::size_t bytes = n * sizeof(T);
  if (bytes >= (std::size_t{64} << 10) && v.size() == 0) {
    constexpr std::uintptr_t kPage = 4096, kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t end = begin + bytes;
    const std::uintptr_t hugeBegin = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t hugeEnd = end & ~(kHuge - 1);
    if (hugeEnd > hugeBegin) {
      madvise(reinterpret_cast<void*>(hugeBegin), hugeEnd - hugeBegin, MADV_HUGEPAGE);
    }
#ifdef MADV_POPULATE_WRITE
    // Failure only means the pages come one fault at a time.
    const std::uintptr_t pageBegin = begin & ~(kPage - 1);
    madvise(reinterpret_cast<void*>(pageBegin), end - pageBegin, MADV_POPULATE_WRITE);
#endif
  }
  v.resize(n);
}

inline std::size_t ParticleArrayBytes(std::uint32_t N) {
  return 2 * std::size_t{N} * sizeof(coord3D);
}

// Positions and velocities: what a start needs, all an event run keeps of them, and all a
// time step of point particles touches.
inline GasState AllocateGas(std::uint32_t N) {
  GasState s;
  try {
    SizeLargeArray(s.X, N);
    SizeLargeArray(s.V, N);
  } catch (const std::bad_alloc&) {
    throw AllocationError(ParticleArrayBytes(N));
  } catch (const std::length_error&) {
    throw AllocationError(ParticleArrayBytes(N));
  }
  return s;
}

}  // namespace gasbox
