#include "stepped/ContactSearch.h"

#include <algorithm>
#include <cmath>

#include "model/Cells.h"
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
  // About one particle a cell.
  const double L[3] = {p.Xmax, p.Ymax, p.Zmax};
  const CellLayout layout = MakeCellLayout(L, false, 2 * p.r * kCellMargin, std::max(p.N, 1u));
  CellGrid g;
  g.n = {layout.n[0], layout.n[1], layout.n[2]};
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
  const int threads = static_cast<int>(std::max(1u, ws.threads));
  const bool parallel = threads > 1;

  // Counting sort of the particles by cell; scratch receives their positions in cell order.
  // With threads the order within a cell depends on timing, which changes nothing: the
  // contacts are a set, sorted at the end.
  ws.cellOf.resize(N);
  ws.order.resize(N);
  ws.cellStart.assign(cells + 1, 0);
  std::uint32_t* cellOf = ws.cellOf.data();
  std::uint32_t* start = ws.cellStart.data();
  std::uint32_t* order = ws.order.data();
  const std::int64_t n = N;
#pragma omp parallel num_threads(threads) if (parallel)
  {
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      cellOf[i] = static_cast<std::uint32_t>(
          CellIndex(X[i].x, g.inv.x, g.n[0]) +
          nx * (CellIndex(X[i].y, g.inv.y, g.n[1]) + ny * CellIndex(X[i].z, g.inv.z, g.n[2])));
    }
    // The counts are scattered over a large array: fetch them ahead of their turn.
    constexpr std::int64_t kAhead = 16;
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      if (i + kAhead < n) __builtin_prefetch(start + cellOf[i + kAhead] + 1, 1);
      if (parallel) {
        __atomic_fetch_add(&start[cellOf[i] + 1], 1u, __ATOMIC_RELAXED);
      } else {
        ++start[cellOf[i] + 1];
      }
    }
#pragma omp single
    for (std::uint64_t c = 0; c < cells; ++c) start[c + 1] += start[c];
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
      if (i + kAhead < n) __builtin_prefetch(start + cellOf[i + kAhead], 1);
      const std::uint32_t slot = parallel
                                     ? __atomic_fetch_add(&start[cellOf[i]], 1u, __ATOMIC_RELAXED)
                                     : start[cellOf[i]]++;
      order[slot] = static_cast<std::uint32_t>(i);
      scratch[slot] = X[i];
    }
  }
  // The increments above shifted every start by one cell.
  std::copy_backward(start, start + cells, start + cells + 1);
  start[0] = 0;

  // The pair step's one-sided quick test cannot reject a pair that passes the contact test
  // (each |dr| component of a contact is below 2r), so the contact test alone decides, without
  // the branches that a random sign would mispredict.
  const double bound = 4 * r * r;
  ws.found.resize(threads);
  for (auto& f : ws.found) f.clear();
  // Each cell against itself and the 13 neighbours that follow it, so every pair is seen once.
  // Along x the cells of a row are contiguous slots, so a neighbour row is one range.
  const std::int64_t planeRows = static_cast<std::int64_t>(ny * nz);
  FirstFailure failure;  // the contact lists may run out of memory
#pragma omp parallel num_threads(threads) if (parallel)
  {
    std::vector<Contact>& mine = ws.found[ThreadNumber()];
    auto testRange = [&](std::uint32_t a, std::uint32_t from, std::uint32_t to) {
      const coord3D xa = scratch[a];
      for (std::uint32_t b = from; b < to; ++b) {
        const coord3D dr = VectorDif(scratch[b], xa);
        if (dr.x * dr.x + dr.y * dr.y + dr.z * dr.z < bound) {
          const std::uint32_t i = order[a], j = order[b];
          mine.push_back(i < j ? Contact{i, j} : Contact{j, i});
        }
      }
    };
#pragma omp for schedule(dynamic, 16)
    for (std::int64_t yz = 0; yz < planeRows; ++yz) {
      if (failure.Failed()) continue;
      try {
        const std::uint64_t y = static_cast<std::uint64_t>(yz) % ny;
        const std::uint64_t z = static_cast<std::uint64_t>(yz) / ny;
        const std::uint64_t row = nx * (y + ny * z);
        std::uint64_t rows[4];
        int nrows = 0;
        if (y + 1 < ny) rows[nrows++] = row + nx;
        if (z + 1 < nz) {
          const std::uint64_t above = row + nx * ny;
          if (y > 0) rows[nrows++] = above - nx;
          rows[nrows++] = above;
          if (y + 1 < ny) rows[nrows++] = above + nx;
        }
        for (std::uint64_t x = 0; x < nx; ++x) {
          const std::uint32_t begin = start[row + x], end = start[row + x + 1];
          if (begin == end) continue;
          const std::uint64_t lo = x > 0 ? x - 1 : 0, hi = x + 1 < nx ? x + 1 : x;
          const std::uint32_t rowEnd = start[row + hi + 1];
          for (std::uint32_t a = begin; a < end; ++a) {
            testRange(a, a + 1, rowEnd);
            for (int k = 0; k < nrows; ++k)
              testRange(a, start[rows[k] + lo], start[rows[k] + hi + 1]);
          }
        }
      } catch (...) {
        failure.Catch();
      }
    }
  }
  failure.Rethrow();
  for (const auto& f : ws.found) contacts.insert(contacts.end(), f.begin(), f.end());
  std::sort(contacts.begin(), contacts.end());
}

}  // namespace gasbox
