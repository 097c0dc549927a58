#pragma once

#include <cstdint>
#include <vector>

#include "model/Cells.h"
#include "model/GasParams.h"
#include "model/PairStep.h"
#include "model/Vectors.h"
#include "stepped/Parallel.h"

namespace gasbox {

// The search's strips: at least 2r wide in y and z, so the partners of an overlapping pair lie
// in the same or adjacent strips (across a periodic face too: the layout keeps the box's
// periodic axes).
CellLayout MakeSearchLayout(const GasParams& p);
// The same for n spheres of radius r in a region of edges L (a share of the box).
CellLayout MakeSearchLayout(const double L[3], double r, std::uint32_t n);

// Reused from step to step, so the step loop allocates nothing once sizes are known.
struct ContactWorkspace {
  CellLayout grid;
  coord3D origin{0, 0, 0};  // where the grid's first cell begins: a share of the box has its own
  std::vector<std::uint32_t> cellOf;     // cell of each particle
  std::vector<std::uint32_t> order;      // particle numbers sorted by cell
  std::vector<std::uint32_t> cellStart;  // first slot of each cell in order, and one past the end
  unsigned threads = 1;
  std::uint32_t shareFrom = kShareFrom;     // fewer particles are stepped on one thread
  SharingGauge sharing;                     // for the search's one region
  std::vector<std::vector<Contact>> found;  // each thread's contacts before they are merged
};

// The reference search: every pair i < j through the pair step's own tests.
void FindContactsAllPairs(const coord3D* X, std::uint32_t N, double r,
                          std::vector<Contact>& contacts);
// The same with each pair at its nearest image across the periodic axes of box.
void FindContactsAllPairs(const Box& box, const coord3D* X, std::uint32_t N, double r,
                          std::vector<Contact>& contacts);

// The same contacts in the same (i, j) order, in time proportional to N, on ws.threads threads
// with the same result for any number of them; at their nearest images along the periodic axes
// of ws.grid (positions must then lie in [0, L) along them). scratch must hold N records; its
// contents are left undefined.
void FindContactsGrid(const coord3D* X, std::uint32_t N, double r, ContactWorkspace& ws,
                      coord3D* scratch, std::vector<Contact>& contacts);

}  // namespace gasbox
