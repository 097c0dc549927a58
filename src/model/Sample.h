#pragma once

#include <cstdint>

#include "model/WallStep.h"

namespace gasbox {

// What an engine brings from one sampled instant: the figures of the interval since the last.
struct Sample {
  WallImpulse impulse{};  // handed to the walls in the interval
  double pressure = 0;    // running
  double Ek = 0;
  std::uint64_t collisions = 0;  // in the interval
  double virial = 0;             // event dynamics: of the collisions in the interval
};

}  // namespace gasbox
