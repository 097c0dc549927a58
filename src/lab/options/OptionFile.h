#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lab/options/Options.h"

namespace gasbox {

// The largest config file read.
inline constexpr std::uint64_t kMaxConfigBytes = 1 << 20;

// One line of a config file: an option and its value.
struct ConfigEntry {
  std::string key;
  GivenValue value;
  int line;
};

// Reads a config file of `option = value` lines, each option once, each value whole and of its
// option's kind (ranges are checked with the other options'); for a Simulation, only its
// options. Throws a refusal naming the file, the line and the key.
std::vector<ConfigEntry> ReadConfig(const std::string& file, bool simulation);

}  // namespace gasbox
