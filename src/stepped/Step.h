#pragma once

#include <cstdint>
#include <vector>

#include "model/GasParams.h"
#include "model/GasState.h"
#include "model/PairStep.h"
#include "model/WallStep.h"
#include "stepped/ContactSearch.h"

namespace gasbox {

// How a step finds its overlapping pairs: every pair (the reference) or through a cell grid.
enum class PairSearch { All, Grid };

// Momentum handed to a wall, kept in particle order so that threads sum it as one would.
struct WallHit {
  std::uint32_t i;  // the particle, as numbered in the arrays stepped
  int wall;
  double dp;
};

struct StepWorkspace {
  ContactWorkspace grid;          // with the thread count
  std::vector<Contact> contacts;  // the overlapping pairs of the last step, in (i, j) order
  std::vector<std::vector<WallHit>> hits;  // each block's, in particle order
  SharingGauge pointSharing, wallSharing, moveSharing, wrapSharing;  // the step's regions
};

// threads >= 1; the results are the same, bit for bit, for any number.
StepWorkspace MakeStepWorkspace(const GasParams& p, unsigned threads = 1);

// One time step by the reference procedure: every pair i < j is visited right after the wall
// step of i. Adds the wall momentum to Pwall and impulse, leaves the overlapping pairs in
// contacts, and makes the new state current. Along periodic axes pairs meet at their nearest
// images (positions must lie in [0, L) there), and a particle that leaves through a face comes
// back through the opposite one, counted in s.image.
void StepAllPairs(GasState& s, const GasParams& p, double& Pwall, WallImpulse& impulse,
                  std::vector<Contact>& contacts);

// One time step with the same result, bit for bit, as StepAllPairs, on ws's threads. Updates
// the arrays in place where it can: NewX and NewV are needed only when spheres touch.
void Step(GasState& s, const GasParams& p, PairSearch search, StepWorkspace& ws, double& Pwall,
          WallImpulse& impulse);

// One time step of spheres of several sizes or masses (s.sizes), on one thread: contact at
// r_i + r_j, each sphere's walls at its own radius, collisions sharing momentum by the masses, in
// the reference order of StepAllPairs.
void StepMixed(GasState& s, const GasParams& p, StepWorkspace& ws, double& Pwall,
               WallImpulse& impulse);

// The step of a share of the gas, which leaves positions unwrapped: particles [0, moved) of X and
// V are bounced, exchanged and moved; those after them, up to the end of the arrays, are partners
// only. contacts holds the overlapping pairs in these arrays' numbers, each (a, b) with a the lower
// number of the whole gas, in the order the whole gas's step takes them. The wall momenta are left
// in ws.hits, block by block in array order. With contacts, the new velocities are left in NewV
// (sized to the arrays); without, V is updated in place. Returns whether NewV holds them.
bool StepShare(coord3D* X, coord3D* V, coord3D* NewV, std::uint32_t moved,
               const std::vector<Contact>& contacts, const GasParams& p, StepWorkspace& ws);

}  // namespace gasbox
