#pragma once

#include <concepts>

#include "model/GasParams.h"
#include "model/GasState.h"
#include "model/Vectors.h"

namespace gasbox {

// Any source of raw integers 0..32767, called one value at a time.
template <class G>
concept RawRandomSource = requires(G g) {
  { g() } -> std::convertible_to<int>;
};

inline constexpr double _1d_RAND_MAX = 1.0 / 32767;

// Fills X and V, removes the drift and sums the kinetic energy. Positions are drawn over
// [r, L - r] so that every sphere starts inside its walls.
template <RawRandomSource G>
void DrawInitialState(GasState& s, const GasParams& p, G& rand) {
  const double r = p.r;
  auto U = [&] { return static_cast<double>(rand()) * _1d_RAND_MAX; };
  s.P = {0, 0, 0};
  for (std::uint32_t i = 0; i < p.N; ++i) {
    s.X[i].x = U() * (p.Xmax - 2 * r) + r;
    s.X[i].y = U() * (p.Ymax - 2 * r) + r;
    s.X[i].z = U() * (p.Zmax - 2 * r) + r;
    s.V[i].x = U();
    s.V[i].y = U();
    s.V[i].z = U();
    s.P = VectorSum(s.P, s.V[i]);
  }
  s.P = VectorNumbIncrease(1.0 / p.N, s.P);
  s.Ek = 0;
  for (std::uint32_t i = 0; i < p.N; ++i) {
    s.V[i] = VectorDif(s.V[i], s.P);
    s.Ek = s.Ek + p.m * VectScalIncrease(s.V[i], s.V[i]) / 2;
  }
}

}  // namespace gasbox
