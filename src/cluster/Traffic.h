#pragma once

#include <cstdint>

namespace gasbox {

// What the ranks sent each other, over every rank and step: the halos, the particles that moved
// to another brick, and the figures summed in particle order (energy terms, wall hits).
struct BrickTraffic {
  std::uint64_t steps = 0;
  std::uint64_t haloBytes = 0, haloMessages = 0;
  std::uint64_t movedBytes = 0, sumBytes = 0;
};

}  // namespace gasbox
