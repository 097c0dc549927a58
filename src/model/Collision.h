#pragma once

#include <cstdint>
#include <functional>

#include "model/Vectors.h"

namespace gasbox {

// One collision of the event dynamics, for what asks for each (a pressure tensor, transport by
// Helfand moments).
inline constexpr std::uint32_t kWallPartner = UINT32_MAX;
struct Collision {
  double time = 0;             // since the run's start
  double sinceSample = 0;      // since the last sampled instant
  std::uint32_t i = 0, j = 0;  // particle numbers; j is kWallPartner for a wall
  coord3D separation{};        // r_i - r_j at contact (the nearest image), for a pair
  coord3D impulse{};           // the momentum i received (j received its opposite)
  coord3D vi{}, vj{};          // the velocities before it (vj zero for a wall)
};

using CollisionSink = std::function<void(const Collision&)>;

}  // namespace gasbox
