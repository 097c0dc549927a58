#pragma once

// How options are checked: the refusal every check throws, and the checks of combinations.

#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "lab/options/Options.h"
#include "model/HardSpheres.h"

namespace gasbox {

// A rejected value: the message names the option and what it accepts.
struct BadValue {
  std::string option;  // without the dashes; empty when the message names several
  std::string message;
};

[[noreturn]] void Reject(const std::string& option, const std::string& accepted,
                         const std::string& got);

// The number the whole text spells, if it spells one.
template <class T>
std::optional<T> ReadNumber(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// A number as the help and the messages show it: the stream's default form.
inline std::string Format(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// What checking one option may look at beside its own value: the options before it in the table
// are already in place.
struct OptionContext {
  std::uint64_t memoryBytes = 0;
  std::uint32_t maxParticles = 0;
};

// A count and its noun, singular for one: "1 particle", "2 particles".
inline std::string Counted(std::uint64_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The value as messages show it: as it was given.
std::string Spelled(const GivenValue& given);

// A value as the checkpoint stores it, spelled for messages: items by spaces, null "(none)".
std::string SpelledStored(const nlohmann::json& v);

// Whether --init's value names a file: it is none of the words.
bool NamesInitFile(const GivenValue& g);

// Reads --init FILE (frame: --init-frame, if given) into o, before the options whose defaults
// it gives (--particles, --box, --boundary) are applied; throws BadValue.
void ReadInitFile(RunOptions& o, const GivenValue& init, const GivenValue* frame,
                  const OptionContext& context);

// Draws a polydisperse gas's radii to know its largest sphere and the volume the spheres fill,
// scaled to --packing-fraction where given (the start draws the same from the same seed), and
// refuses spheres the box cannot hold; throws BadValue. Run once the seed is in place.
void SettleSizes(RunOptions& o);

// Refuses what the options allow one by one but not together, and runs this machine cannot do:
// figures that would leave the range of doubles, spheres no start can place, memory.
void CheckCombinations(const RunOptions& o, std::uint64_t memoryBytes);

}  // namespace gasbox
