#include "stepped/Step.h"

#include <algorithm>

namespace gasbox {

StepWorkspace MakeStepWorkspace(const GasParams& p) {
  StepWorkspace ws;
  ws.grid.grid = MakeCellGrid(p);
  return ws;
}

void StepAllPairs(GasState& s, const GasParams& p, double& Pwall, WallImpulse& impulse,
                  std::vector<Contact>& contacts) {
  const std::uint32_t N = p.N;
  const Walls walls = MakeWalls(p);
  const coord3D* X = s.X.data();
  const coord3D* V = s.V.data();
  coord3D* NewV = s.NewV.data();
  contacts.clear();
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
  std::swap(s.X, s.NewX);
  std::swap(s.V, s.NewV);
}

void Step(GasState& s, const GasParams& p, PairSearch search, StepWorkspace& ws, double& Pwall,
          WallImpulse& impulse) {
  if (search == PairSearch::All) {
    StepAllPairs(s, p, Pwall, impulse, ws.contacts);
    return;
  }
  const std::uint32_t N = p.N;
  const double dt = p.dt;
  const Walls walls = MakeWalls(p);
  const coord3D* X = s.X.data();
  const coord3D* V = s.V.data();
  coord3D* NewX = s.NewX.data();
  coord3D* NewV = s.NewV.data();
  // NewX is free until the positions are updated: the search sorts its copy of X there.
  FindContactsGrid(X, N, p.r, ws.grid, NewX, ws.contacts);
  const std::vector<Contact>& contacts = ws.contacts;

  if (contacts.empty()) {
    // Each particle is touched once: its velocity carried over, bounced and applied.
    for (std::uint32_t i = 0; i < N; ++i) {
      coord3D v = V[i];
      WallStep(X[i], V[i], v, walls, Pwall, impulse);
      NewV[i] = v;
      NewX[i] = VectorSum(VectorNumbIncrease(dt, v), X[i]);
    }
  } else {
    // Pairs (k, i) have written NewV[i] before i is reached, and pairs (i, j) come after its
    // wall step: the reference order. Once they are applied NewV[i] is final.
    std::copy(s.V.begin(), s.V.end(), s.NewV.begin());
    const Contact* c = contacts.data();
    const Contact* const end = c + contacts.size();
    for (std::uint32_t i = 0; i < N; ++i) {
      WallStep(X[i], V[i], NewV[i], walls, Pwall, impulse);
      for (; c != end && c->i == i; ++c) {
        Collide(X[i], X[c->j], V[i], V[c->j], NewV[i], NewV[c->j]);
      }
      NewX[i] = VectorSum(VectorNumbIncrease(dt, NewV[i]), X[i]);
    }
  }
  std::swap(s.X, s.NewX);
  std::swap(s.V, s.NewV);
}

}  // namespace gasbox
