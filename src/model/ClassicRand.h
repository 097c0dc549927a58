#pragma once

#include <cstdint>

namespace gasbox {

// The linear congruential generator of the Microsoft C runtime's rand(); a fresh value is in its
// start-up state, so the classic run is reproducible on any platform.
struct ClassicRand {
  std::uint32_t state = 1;

  int operator()() {
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7FFFu);
  }
};

}  // namespace gasbox
