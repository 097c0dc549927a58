/*
 * Turns the lab's command-line words into a LabOptions, or into a LabExit holding an exit code and
 * the text to print. CLI11 first gathers every value as raw text, and its parse, help and config
 * errors become exits. The texts are then converted one by one by the helpers here, which throw
 * BadValue that becomes exit code 2. The particle ceiling comes from MaxParticles of the memory
 * figure passed in, which AvailableMemory can supply.
 */
#include "LabOptions.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace gasbox {

namespace {

// A rejected value: the message names the option and what it accepts.
struct BadValue {
  std::string message;
};

// Being noreturn lets callers dereference an optional right after a failed check; the message
// reads like "--mass must be a positive finite number; got 'x'".
[[noreturn]] void Reject(const std::string& option, const std::string& accepted,
                         const std::string& got) {
  throw BadValue{option + " must be " + accepted + "; got '" + got + "'"};
}

// The number the whole text spells, if it spells one.
template <class T>
std::optional<T> ReadNumber(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  // from_chars accepts no leading whitespace or '+', and for unsigned types no '-', so "-1" fails
  // rather than wrapping.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Requiring ptr == end rejects trailing text, so "12x" or "1.5" read as an integer both fail
  // instead of yielding 12 or 1.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

template <class T>
T ParseInteger(const std::string& option, const std::string& text, T lo, T hi,
               const std::string& accepted) {
  const std::optional<T> value = ReadNumber<T>(text);
  if (!value || *value < lo || *value > hi) Reject(option, accepted, text);
  return *value;
}

// For doubles from_chars may read "inf" or "nan", hence the isfinite test; the negated comparison
// also rejects NaN.
double ParsePositive(const std::string& option, const std::string& text) {
  const std::optional<double> value = ReadNumber<double>(text);
  if (!value || !std::isfinite(*value) || !(*value > 0)) {
    Reject(option, "a positive finite number", text);
  }
  return *value;
}

// Default stream precision keeps the number in a message short, e.g. a bound of 5 prints as "5",
// not "5.000000".
std::string Format(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace

// Clamped to the uint32 range so a huge memory figure cannot wrap; when memoryBytes is below
// kLabBytesPerParticle the result is 0, and every --particles value is then rejected.
std::uint32_t MaxParticles(std::uint64_t memoryBytes) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      memoryBytes / kLabBytesPerParticle, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  // Reads whitespace-separated triples such as "MemAvailable: 123 kB" and takes the kB figure as
  // KiB.
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  // Fallback when no MemAvailable entry is read: available physical pages times page size, or 0 if
  // sysconf reports neither.
  const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * size : 0;
}

std::variant<LabOptions, LabExit> ParseLabOptions(const std::vector<std::string>& args,
                                                  std::uint64_t memoryBytes) {
  const GasParams classic;
  const std::uint32_t maxN = MaxParticles(memoryBytes);
  // Values are kept as text so that all conversion and range checks happen after parsing, with
  // messages written here rather than by CLI11.
  std::string particles = std::to_string(classic.N), radius = "0", mass = "250", dt = "0.015",
              steps = std::to_string(classic.time), seed = "1", tracer = "15", dumpEvery = "1",
              pairs = "grid";
  std::vector<std::string> box{"10"};
  LabOptions o;

  CLI::App app{
      "gasbox-lab: a gas of equal spheres in a closed box; measures the pressure on the walls\n"
      "and the temperature. With no options it runs the classic gas.",
      "gasbox-lab"};
  app.set_config("--config", "", "Read options from FILE (lines of 'option = value')");
  app.allow_config_extras(false);
  app.add_option(
         "--particles", particles,
         "Number of particles: 1 to " + std::to_string(maxN) + " (what the available memory holds)")
      ->default_str(particles);
  app.add_option("--radius", radius,
                 "Particle radius: 0 (point particles) or more, 2r below every box side")
      ->default_str(radius);
  app.add_option("--box", box, "Box extents: one side, or three (x y z); positive")
      ->default_str("10")
      ->expected(1, 3);
  app.add_option("--mass", mass, "Particle mass: positive")->default_str(mass);
  app.add_option("--dt", dt, "Time step: positive")->default_str(dt);
  app.add_option("--steps", steps, "Number of time steps: 0 or more")->default_str(steps);
  app.add_option("--seed", seed, "Random generator state: 0 to 4294967295")->default_str(seed);
  app.add_option("--tracer", tracer,
                 "Particle whose position is traced: an index below --particles, or 'none'; "
                 "by default 15, where the gas has more than 15 particles")
      ->default_str(tracer);
  app.add_option("--pairs", pairs, "Pair search: 'grid' (fast) or 'all' (every pair, reference)")
      ->default_str(pairs);
  app.add_flag("--quiet", o.quiet, "No progress on standard error");
  app.add_flag("--classic-output", o.classicOutput,
               "Print trace lines, 'Strike' lines and the report in the classic format");
  app.add_option("--thermo", o.thermo, "Write one CSV row per step to FILE");
  app.add_option("--dump", o.dump, "Write extended XYZ frames to FILE");
  app.add_option("--dump-every", dumpEvery, "Steps between XYZ frames: 1 or more")
      ->default_str(dumpEvery);
  app.add_option("--json", o.json, "Write the run summary as JSON to FILE");
  app.add_option("--plot", o.plot, "Draw the speed distribution and pressure to FILE (.svg, .png)");

  // CLI11's vector form of parse consumes arguments from the back, so it expects them in reverse
  // order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return LabExit{0, app.help()};
  } catch (const CLI::FileError& e) {
    return LabExit{2, std::string("--config must name a readable file: ") + e.what()};
  } catch (const CLI::ConfigError& e) {
    return LabExit{2, std::string("--config file is malformed: ") + e.what()};
  } catch (const CLI::ParseError& e) {
    return LabExit{2, std::string(e.what()) + " (see --help)"};
  }

  try {
    GasParams& p = o.params;
    p.N = ParseInteger<std::uint32_t>(
        "--particles", particles, 1, maxN,
        "from 1 to " + std::to_string(maxN) + " (what the available memory holds)");
    // expected(1, 3) lets exactly two extents through CLI11, so that case is refused here; a
    // single value gives a cube.
    if (box.size() == 2) Reject("--box", "one side or three extents", box[0] + " " + box[1]);
    p.Xmax = ParsePositive("--box", box[0]);
    p.Ymax = box.size() == 3 ? ParsePositive("--box", box[1]) : p.Xmax;
    p.Zmax = box.size() == 3 ? ParsePositive("--box", box[2]) : p.Xmax;
    const double shortest = std::min({p.Xmax, p.Ymax, p.Zmax});
    const std::optional<double> r = ReadNumber<double>(radius);
    // Example: --box 10 4 6 gives shortest 4, so the radius must be below 2; "2" is rejected and
    // the message shows the bound 2.
    if (!r || !(*r >= 0) || !(2 * *r < shortest)) {
      Reject("--radius",
             "at least 0 and below half the shortest box side (" + Format(shortest / 2) + ")",
             radius);
    }
    p.r = *r;
    p.m = ParsePositive("--mass", mass);
    p.dt = ParsePositive("--dt", dt);
    p.time = ParseInteger<std::int64_t>(
        "--steps", steps, 0, std::numeric_limits<std::int64_t>::max(), "a whole number, 0 or more");
    o.seed = ParseInteger<std::uint32_t>(
        "--seed", seed, 0, std::numeric_limits<std::uint32_t>::max(), "from 0 to 4294967295");
    if (tracer == "none") {
      p.tracer.reset();
    } else if (app.count("--tracer") == 0 && p.N <= 15) {
      p.tracer.reset();  // the classic tracer, where the gas has one
    } else {
      // p.N is at least 1 here, so p.N - 1 cannot underflow.
      p.tracer =
          ParseInteger<std::uint32_t>("--tracer", tracer, 0, p.N - 1,
                                      "'none' or an index from 0 to " + std::to_string(p.N - 1));
    }
    // "grid" keeps whatever o.pairs holds from construction; only "all" assigns it.
    if (pairs == "all") {
      o.pairs = PairSearch::All;
    } else if (pairs != "grid") {
      Reject("--pairs", "'grid' or 'all'", pairs);
    }
    o.dumpEvery = ParseInteger<std::uint64_t>("--dump-every", dumpEvery, 1,
                                              std::numeric_limits<std::uint64_t>::max(),
                                              "a whole number, 1 or more");
    if (o.plot) {
      const std::string ext = std::filesystem::path(*o.plot).extension().string();
      // The extension comparison is case-sensitive, so ".SVG" is rejected.
      if (ext != ".svg" && ext != ".png")
        Reject("--plot", "a file name ending in .svg or .png", *o.plot);
    }
  } catch (const BadValue& e) {
    return LabExit{2, e.message};
  }
  return o;
}

}  // namespace gasbox
