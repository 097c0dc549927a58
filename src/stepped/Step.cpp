#include "stepped/Step.h"

#include <algorithm>

#include "stepped/Parallel.h"

namespace gasbox {

namespace {

// Particles a block of the step: a multiple of the 64 the point step moves as flat arrays.
constexpr std::uint32_t kStepBlock = 1 << 14;

struct Block {
  std::uint32_t begin, end;
};

Block BlockOf(std::uint32_t N, std::int64_t b) {
  const auto begin = static_cast<std::uint32_t>(b * kStepBlock);
  return {begin, std::min(N, begin + kStepBlock)};
}

// Adds the recorded momenta in particle order, as a single thread would have.
void SumHits(const std::vector<std::vector<WallHit>>& hits, std::int64_t blocks, double& Pwall,
             WallImpulse& impulse) {
  for (std::int64_t b = 0; b < blocks; ++b) {
    for (const WallHit& h : hits[b]) {
      Pwall = Pwall + h.dp;
      impulse[h.wall] += h.dp;
    }
  }
}

}  // namespace

StepWorkspace MakeStepWorkspace(const GasParams& p, unsigned threads) {
  StepWorkspace ws;
  ws.grid.grid = MakeSearchLayout(p);
  ws.grid.threads = std::max(1u, threads);
  ws.hits.resize((std::uint64_t{p.N} + kStepBlock - 1) / kStepBlock);
  return ws;
}

void StepAllPairs(GasState& s, const GasParams& p, double& Pwall, WallImpulse& impulse,
                  std::vector<Contact>& contacts) {
  const std::uint32_t N = p.N;
  const Walls walls = MakeWalls(p);
  const Box box = BoxOf(p);
  const bool periodic = AnyPeriodic(box.boundary);
  const coord3D* X = s.X.data();
  const coord3D* V = s.V.data();
  SizeLargeArray(s.NewX, N);
  SizeLargeArray(s.NewV, N);
  coord3D* NewV = s.NewV.data();
  contacts.clear();
  std::copy(s.V.begin(), s.V.end(), s.NewV.begin());
  for (std::uint32_t i = 0; i < N; ++i) {
    WallStep(X[i], V[i], NewV[i], walls, Pwall, impulse);
    for (std::uint32_t j = i + 1; j < N; ++j) {
      if (periodic ? PairStep(box, X, V, NewV, i, j, p.r) : PairStep(X, V, NewV, i, j, p.r)) {
        contacts.push_back({i, j});
      }
    }
  }
  for (std::uint32_t i = 0; i < N; ++i) {
    const coord3D deltaR = VectorNumbIncrease(p.dt, NewV[i]);
    s.NewX[i] = VectorSum(deltaR, X[i]);
  }
  std::swap(s.X, s.NewX);
  std::swap(s.V, s.NewV);
  if (periodic) {
    if (s.image.size() != N) s.image.assign(N, Image{});
    for (std::uint32_t i = 0; i < N; ++i) WrapIntoBox(box, s.X[i], s.image[i]);
  }
}

namespace {

// What the phases of a grid step share.
struct StepFrame {
  std::uint32_t N;
  double dt;
  Walls walls;
  std::int64_t blocks;
  int threads;
  Box box;
  bool periodic;  // some axis: contacts are then at their nearest images
};

// Without contacts each particle is touched once, in place: bounced, then moved. A velocity is
// written back only when a wall turned it.
void MoveBlockInPlace(coord3D* X, coord3D* V, const StepFrame& f, Block block,
                      std::vector<WallHit>& hits) {
  const Walls& walls = f.walls;
  const double dt = f.dt;
  auto move = [&](std::uint32_t i) {
    coord3D v = V[i];
    bool turned = false;
    WallStep(X[i], V[i], v, walls, [&](int wall, double dp) {
      hits.push_back({i, wall, dp});
      turned = true;
    });
    if (turned) V[i] = v;
    X[i] = VectorSum(VectorNumbIncrease(dt, v), X[i]);
  };
  // Most runs have no particle beyond a wall: for them the step is the same products and sums
  // over flat arrays, which the compiler turns into vector instructions.
  constexpr std::uint32_t kRun = 64;
  std::uint32_t i = block.begin;
  for (; i + kRun <= block.end; i += kRun) {
    bool beyond = false;
    for (std::uint32_t j = i; j < i + kRun; ++j) {
      beyond |= (X[j].x < walls.lo.x) | (X[j].x > walls.hi.x) | (X[j].y < walls.lo.y) |
                (X[j].y > walls.hi.y) | (X[j].z < walls.lo.z) | (X[j].z > walls.hi.z);
    }
    if (beyond) {
      for (std::uint32_t j = i; j < i + kRun; ++j) move(j);
      continue;
    }
    double* x = &X[i].x;
    const double* v = &V[i].x;
    for (std::uint32_t k = 0; k < 3 * kRun; ++k) x[k] = dt * v[k] + x[k];
  }
  for (; i < block.end; ++i) move(i);
}

void StepWithoutContacts(coord3D* X, coord3D* V, const StepFrame& f, StepWorkspace& ws) {
  ForEachBlock(f.blocks, f.threads, ws.pointSharing, [&](std::int64_t b) {
    std::vector<WallHit>& mine = ws.hits[b];
    mine.clear();
    MoveBlockInPlace(X, V, f, BlockOf(f.N, b), mine);
  });
}

// The reference order of writes to NewV[i]: pairs (k, i), then the wall step of i, then pairs
// (i, j). Every exchange reads only the start of the step, so the wall steps can come first if
// each pair (k, i) that writes NewV[i] turns i at its walls again: the last write wins.
void StepWithContacts(coord3D* X, const coord3D* V, coord3D* NewV,
                      const std::vector<Contact>& contacts, const StepFrame& f, StepWorkspace& ws) {
  ForEachBlock(f.blocks, f.threads, ws.wallSharing, [&](std::int64_t b) {
    std::vector<WallHit>& mine = ws.hits[b];
    mine.clear();
    const Block block = BlockOf(f.N, b);
    for (std::uint32_t i = block.begin; i < block.end; ++i) {
      NewV[i] = V[i];
      WallStep(X[i], V[i], NewV[i], f.walls, [&](int wall, double dp) {
        mine.push_back({i, wall, dp});
      });
    }
  });
  for (const Contact& c : contacts) {
    if (f.periodic ? CollideNearest(f.box, X[c.i], X[c.j], V[c.i], V[c.j], NewV[c.i], NewV[c.j])
                   : Collide(X[c.i], X[c.j], V[c.i], V[c.j], NewV[c.i], NewV[c.j])) {
      WallStep(X[c.j], V[c.j], NewV[c.j], f.walls, [](int, double) {});
    }
  }
  ForEachBlock(f.blocks, f.threads, ws.moveSharing, [&](std::int64_t b) {
    const Block block = BlockOf(f.N, b);
    for (std::uint32_t i = block.begin; i < block.end; ++i)
      X[i] = VectorSum(VectorNumbIncrease(f.dt, NewV[i]), X[i]);
  });
}

StepFrame FrameOf(const GasParams& p, std::uint32_t moved, const StepWorkspace& ws) {
  return {moved,
          p.dt,
          MakeWalls(p),
          (std::int64_t{moved} + kStepBlock - 1) / kStepBlock,
          moved >= ws.grid.shareFrom ? static_cast<int>(ws.grid.threads) : 1,
          BoxOf(p),
          AnyPeriodic(p.boundary)};
}

// Positions that left the box across a periodic face come back through the opposite one, each
// crossing counted in the particle's images.
void WrapPositions(GasState& s, const StepFrame& f, StepWorkspace& ws) {
  if (s.image.size() != f.N) s.image.assign(f.N, Image{});
  ForEachBlock(f.blocks, f.threads, ws.wrapSharing, [&](std::int64_t b) {
    const Block block = BlockOf(f.N, b);
    for (std::uint32_t i = block.begin; i < block.end; ++i) WrapIntoBox(f.box, s.X[i], s.image[i]);
  });
}

}  // namespace

void Step(GasState& s, const GasParams& p, PairSearch search, StepWorkspace& ws, double& Pwall,
          WallImpulse& impulse) {
  if (search == PairSearch::All) {
    StepAllPairs(s, p, Pwall, impulse, ws.contacts);
    return;
  }
  const std::uint32_t N = p.N;
  // NewX is free until the positions are updated: the search sorts its copy of X there.
  if (4 * p.r * p.r > 0) {
    SizeLargeArray(s.NewX, N);
    SizeLargeArray(s.NewV, N);
  }
  FindContactsGrid(s.X.data(), N, p.r, ws.grid, s.NewX.data(), ws.contacts);
  const bool swapped = StepShare(s.X.data(), s.V.data(), s.NewV.data(), N, ws.contacts, p, ws);
  const StepFrame f = FrameOf(p, N, ws);
  SumHits(ws.hits, f.blocks, Pwall, impulse);
  if (swapped) std::swap(s.V, s.NewV);
  if (f.periodic) WrapPositions(s, f, ws);
}

void StepMixed(GasState& s, const GasParams& p, StepWorkspace& ws, double& Pwall,
               WallImpulse& impulse) {
  const std::uint32_t N = p.N;
  const ParticleSizes& z = s.sizes;
  const Box box = BoxOf(p);
  const bool periodic = AnyPeriodic(box.boundary);
  SizeLargeArray(s.NewX, N);
  SizeLargeArray(s.NewV, N);
  // Pairs within the largest pair's reach, then those that touch at their own.
  FindContactsGrid(s.X.data(), N, p.r, ws.grid, s.NewX.data(), ws.contacts);
  const coord3D* X = s.X.data();
  const coord3D* V = s.V.data();
  coord3D* NewV = s.NewV.data();
  std::erase_if(ws.contacts, [&](const Contact& c) {
    const coord3D dr = MinimumImage(box, VectorDif(X[c.j], X[c.i]));
    const double reach = z.r[c.i] + z.r[c.j];
    return !(VectScalIncrease(dr, dr) < reach * reach);
  });
  auto walls = [&](std::uint32_t i) {
    const auto [lo, hi] = WallPlanes(box, z.r[i]);
    return Walls{lo, hi, MassOf(z, i, p.m)};
  };
  for (std::uint32_t i = 0; i < N; ++i) {
    NewV[i] = V[i];
    WallStep(X[i], V[i], NewV[i], walls(i), Pwall, impulse);
  }
  for (const Contact& c : ws.contacts) {
    const coord3D line = MinimumImage(box, VectorDif(X[c.i], X[c.j]));
    if (CollideAlong(line, V[c.i], V[c.j], MassOf(z, c.i, p.m), MassOf(z, c.j, p.m), NewV[c.i],
                     NewV[c.j])) {
      WallStep(X[c.j], V[c.j], NewV[c.j], walls(c.j), [](int, double) {});
    }
  }
  for (std::uint32_t i = 0; i < N; ++i) s.X[i] = VectorSum(VectorNumbIncrease(p.dt, NewV[i]), X[i]);
  std::swap(s.V, s.NewV);
  if (periodic) {
    if (s.image.size() != N) s.image.assign(N, Image{});
    for (std::uint32_t i = 0; i < N; ++i) WrapIntoBox(box, s.X[i], s.image[i]);
  }
}

bool StepShare(coord3D* X, coord3D* V, coord3D* NewV, std::uint32_t moved,
               const std::vector<Contact>& contacts, const GasParams& p, StepWorkspace& ws) {
  const StepFrame f = FrameOf(p, moved, ws);
  if (ws.hits.size() < static_cast<std::uint64_t>(f.blocks)) ws.hits.resize(f.blocks);
  if (contacts.empty()) {
    StepWithoutContacts(X, V, f, ws);
    return false;
  }
  StepWithContacts(X, V, NewV, contacts, f, ws);
  return true;
}

}  // namespace gasbox
