#pragma once

#include <vector>

#include "GasParams.h"
#include "GasState.h"
#include "PairStep.h"
#include "WallStep.h"

namespace gasbox {

// One time step by the reference procedure: every pair i < j is visited. Adds the wall momentum
// to Pwall and impulse, leaves the overlapping pairs in contacts in (i, j) order, and makes the
// new state current.
void StepAllPairs(GasState& s, const GasParams& p, double& Pwall, WallImpulse& impulse,
                  std::vector<Contact>& contacts);

}  // namespace gasbox
