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

// Clamped to the grid: particles beyond a wall go to the edge cells, and NaN to cell 0.
std::uint32_t CellIndex(double x, double inv, std::uint32_t n) {
  const double c = x * inv;
  if (!(c >= 1)) return 0;
  if (!(c < n)) return n - 1;
  return static_cast<std::uint32_t>(c);
}

}  // namespace

CellGrid MakeCellGrid(const GasParams& p) {
  // Strips along x, at least a diameter wide in y and z and at most N of them; along a strip the
  // cells only bin the particles for sorting them by x, so their width does not matter.
  const double minWidth = 2 * p.r * kCellMargin;
  const double N = std::max(p.N, 1u);
  const double L[3] = {p.Xmax, p.Ymax, p.Zmax};
  double w = std::max(minWidth, std::sqrt(L[1]) * std::sqrt(L[2]) / std::sqrt(N));
  CellGrid g;
  for (;;) {
    for (int a = 1; a < 3; ++a) {
      const double k = std::floor(L[a] / w);
      g.n[a] = k >= 1 ? static_cast<std::uint32_t>(std::min(k, double{1 << 21})) : 1;
      // Rounding may leave L / n a hair below the width asked for.
      while (g.n[a] > 1 && L[a] / g.n[a] < minWidth) --g.n[a];
    }
    if (static_cast<double>(g.n[1]) * g.n[2] <= N) break;
    w *= 1.25;
  }
  g.n[0] = static_cast<std::uint32_t>(
      std::clamp(std::floor(N / (static_cast<double>(g.n[1]) * g.n[2])), 1.0, double{1 << 21}));
  g.inv = {g.n[0] / p.Xmax, g.n[1] / p.Ymax, g.n[2] / p.Zmax};
  return g;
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

void FindContactsGrid(const coord3D* X, std::uint32_t N, double r, ContactWorkspace& ws,
                      coord3D* scratch, std::vector<Contact>& contacts) {
  contacts.clear();
  if (!(4 * r * r > 0)) return;  // no pair can pass the contact test
  const CellGrid& g = ws.grid;
  const std::uint64_t nx = g.n[0], ny = g.n[1], nz = g.n[2];
  const std::uint64_t cells = nx * ny * nz;
  // A particle with a coordinate that is not finite touches nothing: it goes to a last cell,
  // which no search visits.
  const std::uint32_t nowhere = static_cast<std::uint32_t>(cells);
  const int asked = N >= ws.shareFrom ? static_cast<int>(std::max(1u, ws.threads)) : 1;
  const int threads = ws.sharing.Team(asked);
  [[maybe_unused]] const bool parallel = threads > 1;

  // Counting sort of the particles by cell; scratch receives their positions in cell order.
  // Cell c counts at start[c + 2], so that placing the particles leaves start[c] at the first
  // slot of cell c.
  SizeLargeArray(ws.cellOf, N);
  SizeLargeArray(ws.order, N);
  SizeLargeArray(ws.cellStart, cells + 3);
  std::fill(ws.cellStart.begin(), ws.cellStart.end(), 0);
  std::uint32_t* cellOf = ws.cellOf.data();
  std::uint32_t* start = ws.cellStart.data();
  std::uint32_t* order = ws.order.data();
  const std::int64_t n = N;
  const std::int64_t cellCount = static_cast<std::int64_t>(cells);
  const std::int64_t strips = static_cast<std::int64_t>(ny * nz);
  const double twoR = 2 * r;
  const double bound = 4 * r * r;
  ws.found.resize(threads);
  for (auto& f : ws.found) f.clear();
  FirstFailure failure;  // the contact lists may run out of memory
  using Clock = std::chrono::steady_clock;
  const Clock::time_point began = Clock::now();
  Clock::time_point idle = began;  // when the calling thread ran out of strips
  // One team for the whole search, and every share taken dynamically: a thread that the system
  // sets aside holds the others up by the piece it has in hand, not by a share fixed in advance.
#pragma omp parallel num_threads(threads) if (parallel)
  {
#pragma omp for schedule(dynamic, 16384)
    for (std::int64_t i = 0; i < n; ++i) {
      const coord3D& x = X[i];
      cellOf[i] = std::isfinite(x.x) && std::isfinite(x.y) && std::isfinite(x.z)
                      ? static_cast<std::uint32_t>(CellIndex(x.x, g.inv.x, g.n[0]) +
                                                   nx * (CellIndex(x.y, g.inv.y, g.n[1]) +
                                                         ny * CellIndex(x.z, g.inv.z, g.n[2])))
                      : nowhere;
    }
    // A range of cells is counted and placed by one thread, reading every particle's cell in
    // order: no two threads write the same count, and a cell holds its particles in the order of
    // their numbers whatever the number of threads. The other ranges' particles go to a sink,
    // without a branch that would guess wrong half the time.
    const std::uint64_t ranges = threads;
    struct Range {
      std::uint64_t lo, span;
      bool Holds(std::uint32_t c) const { return c - lo < span; }
    };
    auto rangeOf = [&](std::uint64_t k) {
      const std::uint64_t lo = (cells + 1) * k / ranges, hi = (cells + 1) * (k + 1) / ranges;
      return Range{lo, hi - lo};
    };
    std::uint32_t sinkCount = 0, sinkOrder = 0;
    coord3D sinkX{};
    // The counts are scattered over a large array: fetch them ahead of their turn.
    constexpr std::int64_t kAhead = 16;
#pragma omp for schedule(dynamic, 1)
    for (std::uint64_t k = 0; k < ranges; ++k) {
      const Range mine = rangeOf(k);
      std::uint32_t* const count = start + 2;
      for (std::int64_t i = 0; i < n; ++i) {
        if (i + kAhead < n) {
          const std::uint32_t c = cellOf[i + kAhead];
          __builtin_prefetch(mine.Holds(c) ? count + c : &sinkCount, 1);
        }
        const std::uint32_t c = cellOf[i];
        ++*(mine.Holds(c) ? count + c : &sinkCount);
      }
    }
#pragma omp single
    for (std::uint64_t c = 0; c <= cells; ++c) start[c + 2] += start[c + 1];
#pragma omp for schedule(dynamic, 1)
    for (std::uint64_t k = 0; k < ranges; ++k) {
      const Range mine = rangeOf(k);
      std::uint32_t* const next = start + 1;
      for (std::int64_t i = 0; i < n; ++i) {
        if (i + kAhead < n) {
          const std::uint32_t c = cellOf[i + kAhead];
          __builtin_prefetch(mine.Holds(c) ? next + c : &sinkCount, 1);
        }
        const std::uint32_t c = cellOf[i];
        const bool in = mine.Holds(c);
        const std::uint32_t slot = (*(in ? next + c : &sinkCount))++;
        *(in ? order + slot : &sinkOrder) = static_cast<std::uint32_t>(i);
        *(in ? scratch + slot : &sinkX) = X[i];
      }
    }

    // Each strip sorted by x: the cells are in x order already and hold about one particle
    // each; equal x keep the order of the particle numbers.
#pragma omp for schedule(dynamic, 4096)
    for (std::int64_t c = 0; c < cellCount; ++c) {
      const std::uint32_t begin = start[c], end = start[c + 1];
      for (std::uint32_t k = begin + 1; k < end; ++k) {
        const coord3D x = scratch[k];
        const std::uint32_t i = order[k];
        std::uint32_t j = k;
        for (; j > begin && x.x < scratch[j - 1].x; --j) {
          scratch[j] = scratch[j - 1];
          order[j] = order[j - 1];
        }
        scratch[j] = x;
        order[j] = i;
      }
    }

    // Each strip against itself and the four neighbours that follow it, so every pair is seen
    // once; in each, a sweep along x visits only the particles within a diameter of the one at
    // hand. A pair at least a diameter apart in x cannot pass the contact test, whose bound
    // rounds as (2r)^2 does, and the sorted order makes the window move only forward.
    std::vector<Contact>& mine = ws.found[ThreadNumber()];
#pragma omp for schedule(dynamic, 64) nowait
    for (std::int64_t strip = 0; strip < strips; ++strip) {
      if (failure.Failed()) continue;
      try {
        const std::uint64_t y = static_cast<std::uint64_t>(strip) % ny;
        const std::uint64_t z = static_cast<std::uint64_t>(strip) / ny;
        const std::uint32_t first = start[strip * nx], last = start[(strip + 1) * nx];
        if (first == last) continue;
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
          from[nonEmpty] = start[near[k] * nx];
          to[nonEmpty] = start[(near[k] + 1) * nx];
          nonEmpty += from[nonEmpty] < to[nonEmpty];
        }
        for (std::uint32_t a = first; a < last; ++a) {
          const coord3D xa = scratch[a];
          auto test = [&](std::uint32_t b) {
            const coord3D dr = VectorDif(scratch[b], xa);
            if (dr.x * dr.x + dr.y * dr.y + dr.z * dr.z < bound) {
              const std::uint32_t i = order[a], j = order[b];
              mine.push_back(i < j ? Contact{i, j} : Contact{j, i});
            }
          };
          for (std::uint32_t b = a + 1; b < last && scratch[b].x - xa.x < twoR; ++b) test(b);
          for (int k = 0; k < nonEmpty; ++k) {
            // Two steps without branches follow the window in all but the rarest cases; a
            // window left behind only costs distance tests that fail.
            for (int step = 0; step < 2; ++step) {
              const std::uint32_t f = from[k];
              const bool inside = f < to[k];
              from[k] += inside & (scratch[inside ? f : to[k] - 1].x - xa.x <= -twoR);
            }
            for (std::uint32_t b = from[k]; b < to[k] && scratch[b].x - xa.x < twoR; ++b) test(b);
          }
        }
      } catch (...) {
        failure.Catch();
      }
    }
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
