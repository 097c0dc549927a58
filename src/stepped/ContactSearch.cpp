#include "stepped/ContactSearch.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "model/Cells.h"
#include "model/GasState.h"
#include "stepped/Parallel.h"

namespace gasbox {

namespace {

// Keeps the rounding of the cell index far below one cell (the layout has at most 2^21 a side).
constexpr double kCellMargin = 1 + 1e-6;

// The particles sorted by cell: start[c] is the first slot of cell c, order[k] the particle in
// slot k and sorted[k] its position. A strip's cells follow each other, so a strip is a run of
// slots too.
struct CellSort {
  const CellLayout& g;
  coord3D origin;
  std::uint64_t cells;
  std::uint32_t* cellOf;
  std::uint32_t* start;
  std::uint32_t* order;
  coord3D* sorted;
};

// The phases below are shared among the threads of the search's one region: each is called by
// every thread and shares out its own loop.

void AssignCells(const coord3D* X, std::int64_t n, const CellSort& s) {
  // A particle with a coordinate that is not finite touches nothing: it goes to a last cell,
  // which no search visits.
  const std::uint32_t nowhere = static_cast<std::uint32_t>(s.cells);
#pragma omp for schedule(dynamic, 16384)
  for (std::int64_t i = 0; i < n; ++i) {
    const coord3D& x = X[i];
    s.cellOf[i] = std::isfinite(x.x) && std::isfinite(x.y) && std::isfinite(x.z)
                      ? CellOf<CellRule::MultiplyByInverse>(s.g, VectorDif(x, s.origin))
                      : nowhere;
  }
}

// A range of cells is counted and placed by one thread, reading every particle's cell in order:
// no two threads write the same count, and a cell holds its particles in the order of their
// numbers whatever the number of threads. The other ranges' particles go to a sink, without a
// branch that would guess wrong half the time.
struct CellRange {
  std::uint64_t lo, span;
  bool Holds(std::uint32_t c) const { return c - lo < span; }
};

CellRange RangeOf(std::uint64_t cells, std::uint64_t k, std::uint64_t ranges) {
  const std::uint64_t lo = (cells + 1) * k / ranges, hi = (cells + 1) * (k + 1) / ranges;
  return {lo, hi - lo};
}

// The counts are scattered over a large array: fetch them ahead of their turn.
constexpr std::int64_t kAhead = 16;

// Cell c counts at start[c + 2], so that placing the particles leaves start[c] at the first slot
// of cell c.
void CountByCell(std::int64_t n, std::uint64_t ranges, const CellSort& s) {
  std::uint32_t sinkCount = 0;
#pragma omp for schedule(dynamic, 1)
  for (std::uint64_t k = 0; k < ranges; ++k) {
    const CellRange mine = RangeOf(s.cells, k, ranges);
    std::uint32_t* const count = s.start + 2;
    for (std::int64_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        const std::uint32_t c = s.cellOf[i + kAhead];
        __builtin_prefetch(mine.Holds(c) ? count + c : &sinkCount, 1);
      }
      const std::uint32_t c = s.cellOf[i];
      ++*(mine.Holds(c) ? count + c : &sinkCount);
    }
  }
#pragma omp single
  for (std::uint64_t c = 0; c <= s.cells; ++c) s.start[c + 2] += s.start[c + 1];
}

void PlaceByCell(const coord3D* X, std::int64_t n, std::uint64_t ranges, const CellSort& s) {
  std::uint32_t sinkCount = 0, sinkOrder = 0;
  coord3D sinkX{};
#pragma omp for schedule(dynamic, 1)
  for (std::uint64_t k = 0; k < ranges; ++k) {
    const CellRange mine = RangeOf(s.cells, k, ranges);
    std::uint32_t* const next = s.start + 1;
    for (std::int64_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        const std::uint32_t c = s.cellOf[i + kAhead];
        __builtin_prefetch(mine.Holds(c) ? next + c : &sinkCount, 1);
      }
      const std::uint32_t c = s.cellOf[i];
      const bool in = mine.Holds(c);
      const std::uint32_t slot = (*(in ? next + c : &sinkCount))++;
      *(in ? s.order + slot : &sinkOrder) = static_cast<std::uint32_t>(i);
      *(in ? s.sorted + slot : &sinkX) = X[i];
    }
  }
}

// Each strip sorted by x: the cells are in x order already and hold about one particle each;
// equal x keep the order of the particle numbers.
void SortStripsByX(const CellSort& s) {
  const std::int64_t cellCount = static_cast<std::int64_t>(s.cells);
#pragma omp for schedule(dynamic, 4096)
  for (std::int64_t c = 0; c < cellCount; ++c) {
    const std::uint32_t begin = s.start[c], end = s.start[c + 1];
    for (std::uint32_t k = begin + 1; k < end; ++k) {
      const coord3D x = s.sorted[k];
      const std::uint32_t i = s.order[k];
      std::uint32_t j = k;
      for (; j > begin && x.x < s.sorted[j - 1].x; --j) {
        s.sorted[j] = s.sorted[j - 1];
        s.order[j] = s.order[j - 1];
      }
      s.sorted[j] = x;
      s.order[j] = i;
    }
  }
}

// A strip against itself and the four neighbours that follow it, so every pair is seen once; in
// each, a sweep along x visits only the particles within a diameter of the one at hand. A pair at
// least a diameter apart in x cannot pass the contact test, whose bound rounds as (2r)^2 does,
// and the sorted order makes the window move only forward.
void SweepStrip(const CellSort& s, std::uint64_t strip, double r, std::vector<Contact>& found) {
  const std::uint64_t nx = s.g.n[0], ny = s.g.n[1], nz = s.g.n[2];
  const double twoR = 2 * r;
  const double bound = 4 * r * r;
  const coord3D* sorted = s.sorted;
  const std::uint32_t* order = s.order;
  const std::uint64_t y = strip % ny, z = strip / ny;
  const std::uint32_t first = s.start[strip * nx], last = s.start[(strip + 1) * nx];
  if (first == last) return;
  std::uint64_t near[4];
  int count = 0;
  if (y + 1 < ny) near[count++] = strip + 1;
  if (z + 1 < nz) {
    if (y > 0) near[count++] = strip + ny - 1;
    near[count++] = strip + ny;
    if (y + 1 < ny) near[count++] = strip + ny + 1;
  }
  std::uint32_t from[4], to[4];
  int nonEmpty = 0;
  for (int k = 0; k < count; ++k) {
    from[nonEmpty] = s.start[near[k] * nx];
    to[nonEmpty] = s.start[(near[k] + 1) * nx];
    nonEmpty += from[nonEmpty] < to[nonEmpty];
  }
  for (std::uint32_t a = first; a < last; ++a) {
    const coord3D xa = sorted[a];
    auto test = [&](std::uint32_t b) {
      const coord3D dr = VectorDif(sorted[b], xa);
      if (dr.x * dr.x + dr.y * dr.y + dr.z * dr.z < bound) {
        const std::uint32_t i = order[a], j = order[b];
        found.push_back(i < j ? Contact{i, j} : Contact{j, i});
      }
    };
    for (std::uint32_t b = a + 1; b < last && sorted[b].x - xa.x < twoR; ++b) test(b);
    for (int k = 0; k < nonEmpty; ++k) {
      // Two steps without branches follow the window in all but the rarest cases; a window left
      // behind only costs distance tests that fail.
      for (int step = 0; step < 2; ++step) {
        const std::uint32_t f = from[k];
        const bool inside = f < to[k];
        from[k] += inside & (sorted[inside ? f : to[k] - 1].x - xa.x <= -twoR);
      }
      for (std::uint32_t b = from[k]; b < to[k] && sorted[b].x - xa.x < twoR; ++b) test(b);
    }
  }
}

// The same along periodic axes, where every pair is taken at its nearest image. A strip meets
// each of its neighbours (those across a periodic face included) once, from the lower of the
// two: a neighbour met along two directions, as happens where an axis has one or two strips, is
// still met once, its pairs at their nearest image. Along a periodic x, the sweep also takes the
// particles within a diameter across the far face: those at the other end of each strip.
void SweepStripPeriodic(const CellSort& s, std::uint64_t strip, double r,
                        std::vector<Contact>& found) {
  const CellLayout& g = s.g;
  const std::uint64_t nx = g.n[0], ny = g.n[1], nz = g.n[2];
  const double twoR = 2 * r;
  const double bound = 4 * r * r;
  const coord3D* sorted = s.sorted;
  const std::uint32_t* order = s.order;
  const std::uint64_t y = strip % ny, z = strip / ny;
  const std::uint32_t first = s.start[strip * nx], last = s.start[(strip + 1) * nx];
  if (first == last) return;
  std::uint64_t near[8];
  int count = 0;
  for (int dz = -1; dz <= 1; ++dz) {
    for (int dy = -1; dy <= 1; ++dy) {
      const std::int64_t at[2] = {static_cast<std::int64_t>(y) + dy,
                                  static_cast<std::int64_t>(z) + dz};
      const std::int64_t n[2] = {static_cast<std::int64_t>(ny), static_cast<std::int64_t>(nz)};
      std::uint64_t k[2];
      bool exists = true;
      for (int a = 0; a < 2; ++a) {
        if (at[a] >= 0 && at[a] < n[a]) {
          k[a] = static_cast<std::uint64_t>(at[a]);
        } else if (g.periodic[a + 1]) {
          k[a] = static_cast<std::uint64_t>(at[a] < 0 ? at[a] + n[a] : at[a] - n[a]);
        } else {
          exists = false;
        }
      }
      const std::uint64_t t = exists ? k[0] + ny * k[1] : strip;
      if (t <= strip || std::find(near, near + count, t) != near + count) continue;
      near[count++] = t;
    }
  }
  const Box box{{g.L[0], g.L[1], g.L[2]},
                {g.periodic[0] ? Boundary::Periodic : Boundary::Walls,
                 g.periodic[1] ? Boundary::Periodic : Boundary::Walls,
                 g.periodic[2] ? Boundary::Periodic : Boundary::Walls}};
  const bool wrapX = g.periodic[0];
  const double Lx = g.L[0];
  std::uint32_t from[8], to[8];
  for (int k = 0; k < count; ++k) {
    from[k] = s.start[near[k] * nx];
    to[k] = s.start[(near[k] + 1) * nx];
  }
  for (std::uint32_t a = first; a < last; ++a) {
    const coord3D xa = sorted[a];
    auto test = [&](std::uint32_t b) {
      const coord3D dr = MinimumImage(box, VectorDif(sorted[b], xa));
      if (dr.x * dr.x + dr.y * dr.y + dr.z * dr.z < bound) {
        const std::uint32_t i = order[a], j = order[b];
        found.push_back(i < j ? Contact{i, j} : Contact{j, i});
      }
    };
    // Across the far face x = L: b near x = 0 lies at x + L. Its nearest image is that one
    // (x + L - xa below 2r, so more than half the side from xa), and the windows do not meet.
    auto acrossHigh = [&](std::uint32_t from, std::uint32_t to) {
      for (std::uint32_t b = from; b < to && (sorted[b].x - xa.x) + Lx < twoR; ++b) test(b);
    };
    auto acrossLow = [&](std::uint32_t from, std::uint32_t to) {
      for (std::uint32_t b = to; b-- > from && (sorted[b].x - xa.x) - Lx > -twoR;) test(b);
    };
    for (std::uint32_t b = a + 1; b < last && sorted[b].x - xa.x < twoR; ++b) test(b);
    // Within the strip each pair across the face is taken from the one near x = L.
    if (wrapX) acrossHigh(first, a);
    for (int k = 0; k < count; ++k) {
      const std::uint32_t begin = s.start[near[k] * nx];
      while (from[k] < to[k] && sorted[from[k]].x - xa.x <= -twoR) ++from[k];
      for (std::uint32_t b = from[k]; b < to[k] && sorted[b].x - xa.x < twoR; ++b) test(b);
      if (wrapX) {
        acrossHigh(begin, to[k]);
        acrossLow(begin, to[k]);
      }
    }
  }
}

// The lists may run out of memory: the failure is kept and the other strips skipped.
void SweepStrips(const CellSort& s, double r, std::vector<Contact>& found, FirstFailure& failure) {
  const std::int64_t strips = static_cast<std::int64_t>(std::uint64_t{s.g.n[1]} * s.g.n[2]);
  const bool periodic = s.g.periodic[0] || s.g.periodic[1] || s.g.periodic[2];
#pragma omp for schedule(dynamic, 64) nowait
  for (std::int64_t strip = 0; strip < strips; ++strip) {
    if (failure.Failed()) continue;
    try {
      if (periodic) {
        SweepStripPeriodic(s, static_cast<std::uint64_t>(strip), r, found);
      } else {
        SweepStrip(s, static_cast<std::uint64_t>(strip), r, found);
      }
    } catch (...) {
      failure.Catch();
    }
  }
}

}  // namespace

CellLayout MakeSearchLayout(const GasParams& p) {
  const Box box = BoxOf(p);
  CellLayout g = MakeSearchLayout(box.L.data(), p.r, p.N);
  for (int a = 0; a < 3; ++a) g.periodic[a] = IsPeriodic(box.boundary, a);
  return g;
}

CellLayout MakeSearchLayout(const double L[3], double r, std::uint32_t n) {
  return MakeStripLayout(L, 2 * r * kCellMargin, n);
}

void FindContactsAllPairs(const coord3D* X, std::uint32_t N, double r,
                          std::vector<Contact>& contacts) {
  contacts.clear();
  for (std::uint32_t i = 0; i < N; ++i) {
    for (std::uint32_t j = i + 1; j < N; ++j) {
      if (Overlap(X[i], X[j], r)) contacts.push_back({i, j});
    }
  }
}

void FindContactsAllPairs(const Box& box, const coord3D* X, std::uint32_t N, double r,
                          std::vector<Contact>& contacts) {
  contacts.clear();
  for (std::uint32_t i = 0; i < N; ++i) {
    for (std::uint32_t j = i + 1; j < N; ++j) {
      if (OverlapAt(MinimumImage(box, VectorDif(X[j], X[i])), r)) contacts.push_back({i, j});
    }
  }
}

void FindContactsGrid(const coord3D* X, std::uint32_t N, double r, ContactWorkspace& ws,
                      coord3D* scratch, std::vector<Contact>& contacts) {
  contacts.clear();
  if (!(4 * r * r > 0)) return;  // no pair can pass the contact test
  const std::uint64_t cells = ws.grid.Count();
  const int asked = N >= ws.shareFrom ? static_cast<int>(std::max(1u, ws.threads)) : 1;
  const int threads = ws.sharing.Team(asked);
  [[maybe_unused]] const bool parallel = threads > 1;

  // Counting sort of the particles by cell; scratch receives their positions in cell order.
  SizeLargeArray(ws.cellOf, N);
  SizeLargeArray(ws.order, N);
  SizeLargeArray(ws.cellStart, cells + 3);
  std::fill(ws.cellStart.begin(), ws.cellStart.end(), 0);
  const CellSort sort{ws.grid,         ws.origin, cells, ws.cellOf.data(), ws.cellStart.data(),
                      ws.order.data(), scratch};
  const std::int64_t n = N;
  const std::uint64_t ranges = threads;
  ws.found.resize(threads);
  for (auto& f : ws.found) f.clear();
  FirstFailure failure;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  Clock::time_point idle = began;  // when the calling thread ran out of strips
  // One team for the whole search, and every share taken dynamically: a thread that the system
  // sets aside holds the others up by the piece it has in hand, not by a share fixed in advance.
#pragma omp parallel num_threads(threads) if (parallel)
  {
    AssignCells(X, n, sort);
    CountByCell(n, ranges, sort);
    PlaceByCell(X, n, ranges, sort);
    SortStripsByX(sort);
    SweepStrips(sort, r, ws.found[ThreadNumber()], failure);
    if (ThreadNumber() == 0) idle = Clock::now();
  }
  const Clock::time_point ended = Clock::now();
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  if (threads > 1) {
    ws.sharing.Shared(seconds(ended - began), N, seconds(ended - idle));
  } else if (asked > 1) {
    ws.sharing.Alone(seconds(ended - began), N);
  }
  failure.Rethrow();
  for (const auto& f : ws.found) contacts.insert(contacts.end(), f.begin(), f.end());
  std::sort(contacts.begin(), contacts.end());
}

}  // namespace gasbox
