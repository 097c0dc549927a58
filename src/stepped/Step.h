#pragma once

#include <vector>

#include "model/GasParams.h"
#include "model/GasState.h"
#include "model/PairStep.h"
#include "model/WallStep.h"
#include "stepped/ContactSearch.h"

namespace gasbox {

// How a step finds its overlapping pairs: every pair (the reference) or through a cell grid.
enum class PairSearch { All, Grid };

struct StepWorkspace {
  ContactWorkspace grid;
  std::vector<Contact> contacts;  // the overlapping pairs of the last step, in (i, j) order
};

StepWorkspace MakeStepWorkspace(const GasParams& p);

// One time step by the reference procedure: every pair i < j is visited right after the wall
// step of i. Adds the wall momentum to Pwall and impulse, leaves the overlapping pairs in
// contacts, and makes the new state current.
void StepAllPairs(GasState& s, const GasParams& p, double& Pwall, WallImpulse& impulse,
                  std::vector<Contact>& contacts);

// One time step with the same result, bit for bit, as StepAllPairs.
void Step(GasState& s, const GasParams& p, PairSearch search, StepWorkspace& ws, double& Pwall,
          WallImpulse& impulse);

}  // namespace gasbox
