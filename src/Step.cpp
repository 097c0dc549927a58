/*
 * Takes one time step by the reference procedure. Every new velocity starts as the old one, walls
 * and every pair i < j then adjust it, and positions advance by dt times the new velocity before
 * the arrays swap.
 */
#include "Step.h"

#include <algorithm>

namespace gasbox {

void StepAllPairs(GasState& s, const GasParams& p, double& Pwall, WallImpulse& impulse,
                  std::vector<Contact>& contacts) {
  const std::uint32_t N = p.N;
  const Walls walls = MakeWalls(p);
  const coord3D* X = s.X.data();
  const coord3D* V = s.V.data();
  coord3D* NewV = s.NewV.data();
  contacts.clear();
  // Particles that touch nothing keep their velocity.
  std::copy(s.V.begin(), s.V.end(), s.NewV.begin());
  for (std::uint32_t i = 0; i < N; ++i) {
    WallStep(X[i], V[i], NewV[i], walls, Pwall, impulse);
    for (std::uint32_t j = i + 1; j < N; ++j) {
      if (PairStep(X, V, NewV, i, j, p.r)) contacts.push_back({i, j});
    }
  }
  for (std::uint32_t i = 0; i < N; ++i) {
    const coord3D deltaR = VectorNumbIncrease(p.dt, NewV[i]);
    s.NewX[i] = VectorSum(deltaR, X[i]);
  }
  // The old arrays become next step's scratch, so NewX and NewV must hold N entries.
  std::swap(s.X, s.NewX);
  std::swap(s.V, s.NewV);
}

}  // namespace gasbox
