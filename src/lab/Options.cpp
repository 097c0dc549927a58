#include "lab/Options.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <type_traits>
#include <variant>

#include "lab/SafeFiles.h"
#include "model/PairStep.h"

namespace gasbox {

namespace {

// A rejected value: the message names the option and what it accepts.
struct BadValue {
  std::string option;  // without the dashes; empty when the message names several
  std::string message;
};

[[noreturn]] void Reject(const std::string& option, const std::string& accepted,
                         const std::string& got) {
  throw BadValue{option.substr(2), option + " must be " + accepted + "; got " + Quote(got)};
}

// The number the whole text spells, if it spells one.
template <class T>
std::optional<T> ReadNumber(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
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

double ParsePositive(const std::string& option, const std::string& text) {
  const std::optional<double> value = ReadNumber<double>(text);
  if (!value || !std::isfinite(*value) || !(*value > 0)) {
    Reject(option, "a positive finite number", text);
  }
  return *value;
}

std::string Format(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// --- The config file: lines of `option = value`, each option once, each value whole. ---

}  // namespace

const std::map<std::string, ValueKind>& NamedOptions() {
  static const std::map<std::string, ValueKind> keys{{"particles", ValueKind::Integer},
                                                     {"radius", ValueKind::Number},
                                                     {"box", ValueKind::Extents},
                                                     {"mass", ValueKind::Number},
                                                     {"dt", ValueKind::Number},
                                                     {"steps", ValueKind::Integer},
                                                     {"seed", ValueKind::Integer},
                                                     {"tracer", ValueKind::Tracer},
                                                     {"pairs", ValueKind::Word},
                                                     {"quiet", ValueKind::Flag},
                                                     {"classic-output", ValueKind::Flag},
                                                     {"thermo", ValueKind::Name},
                                                     {"dump", ValueKind::Name},
                                                     {"dump-every", ValueKind::Integer},
                                                     {"json", ValueKind::Name},
                                                     {"plot", ValueKind::Name},
                                                     {"dynamics", ValueKind::Word},
                                                     {"boundary", ValueKind::Word},
                                                     {"init", ValueKind::Word},
                                                     {"velocities", ValueKind::Word},
                                                     {"temperature", ValueKind::Number},
                                                     {"threads", ValueKind::Integer},
                                                     {"rng", ValueKind::Word},
                                                     {"checkpoint", ValueKind::Name},
                                                     {"checkpoint-every", ValueKind::Integer},
                                                     {"restart", ValueKind::Name}};
  return keys;
}

bool SimulationOption(const std::string& name) {
  // Files, console output and the length of a run are the program's; a Simulation has its own
  // ways to them (thermo, checkpoint(), run()).
  static const std::set<std::string> programOnly{
      "thermo",         "dump",       "dump-every",       "json",    "plot", "quiet",
      "classic-output", "checkpoint", "checkpoint-every", "restart", "steps"};
  return NamedOptions().count(name) > 0 && programOnly.count(name) == 0;
}

namespace {

struct ConfigEntry {
  std::string key;
  std::vector<std::string> values;  // as command-line tokens would carry them
  int line;
};

std::string Trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Cuts a `# comment` that follows a value after white space.
std::string WithoutComment(const std::string& s) {
  for (std::size_t k = 1; k < s.size(); ++k) {
    if (s[k] == '#' && (s[k - 1] == ' ' || s[k - 1] == '\t')) return Trim(s.substr(0, k));
  }
  return s;
}

struct ConfigReader {
  std::string file;
  bool simulation = false;  // read for a Simulation, which takes fewer options
  int line = 0;
  std::string key;

  [[noreturn]] void Fail(const std::string& what) const {
    std::string where = "--config " + Quote(file);
    if (line > 0) where += " line " + std::to_string(line);
    if (!key.empty()) where += " (" + Quote(key, 40) + ")";
    throw BadValue{"", where + ": " + what};
  }

  // A quoted string that makes up the whole value, with an optional comment after it.
  std::string Quoted(const std::string& v) const {
    const char q = v[0];
    std::string out;
    std::size_t k = 1;
    for (; k < v.size() && v[k] != q; ++k) {
      if (q == '"' && v[k] == '\\') {
        if (k + 1 == v.size() || (v[k + 1] != '"' && v[k + 1] != '\\')) {
          Fail("only \\\" and \\\\ may follow a backslash in a quoted value");
        }
        ++k;
      }
      out += v[k];
    }
    if (k == v.size()) Fail("the quoted value is not closed");
    const std::string rest = Trim(v.substr(k + 1));
    if (!rest.empty() && rest[0] != '#') Fail("text follows the quoted value: " + Quote(rest, 40));
    return out;
  }

  std::vector<std::string> Values(const std::string& raw, ValueKind kind) const {
    if (raw.empty() || raw[0] == '#') Fail("the value is missing");
    if (raw[0] == '"' || raw[0] == '\'') {
      if (kind != ValueKind::Name) Fail("expects no quotes; quote only file names");
      std::string value = Quoted(raw);
      if (value.empty()) Fail("the value is empty");
      return {value};
    }
    const std::string v = WithoutComment(raw);
    if (kind == ValueKind::Flag) {
      if (v != "true" && v != "false") Fail("must be true or false; got " + Quote(v, 40));
      return v == "true" ? std::vector<std::string>{""} : std::vector<std::string>{};
    }
    std::vector<std::string> items;
    if (v[0] == '[') {
      if (kind != ValueKind::Extents) Fail("takes one value, not a list");
      if (v.size() < 2 || v.back() != ']') Fail("the list is not closed with ']'");
      std::istringstream in(v.substr(1, v.size() - 2));
      for (std::string item; std::getline(in, item, ',');) items.push_back(Trim(item));
      if (items.empty() || v[v.size() - 2] == ',' ||
          std::count(items.begin(), items.end(), "") > 0) {
        Fail("the list must be numbers separated by commas");
      }
    } else {
      std::istringstream in(v);
      for (std::string item; in >> item;) items.push_back(item);
      if (items.size() > 1 && kind != ValueKind::Extents) {
        Fail("takes one value; got " + Quote(v, 40) +
             (kind == ValueKind::Name ? " (quote a name with spaces)" : ""));
      }
    }
    // The ranges are checked with the command line's; the form is checked here, for every
    // line, so that a value the command line overrides is not a malformed one.
    for (const std::string& item : items) {
      const bool whole = ReadNumber<std::int64_t>(item) || ReadNumber<std::uint64_t>(item);
      const bool number = ReadNumber<double>(item).has_value();
      if ((kind == ValueKind::Integer && !whole) ||
          (kind == ValueKind::Tracer && !whole && item != "none")) {
        Fail("must be a whole number" + std::string(kind == ValueKind::Tracer ? " or none" : "") +
             "; got " + Quote(item, 40));
      }
      if ((kind == ValueKind::Number || kind == ValueKind::Extents) && !number) {
        Fail("must be a number; got " + Quote(item, 40));
      }
      if (kind == ValueKind::Word) {
        static const std::map<std::string, std::vector<std::string>> words{
            {"pairs", {"grid", "all"}},
            {"dynamics", {"step", "event"}},
            {"boundary", {"walls", "periodic"}},
            {"init", {"classic", "random", "lattice"}},
            {"velocities", {"uniform", "maxwell"}},
            {"rng", {"classic", "philox"}}};
        const std::vector<std::string>& accepted = words.at(key);
        if (std::find(accepted.begin(), accepted.end(), item) == accepted.end()) {
          std::string list;
          for (std::size_t k = 0; k < accepted.size(); ++k) {
            list += (k == 0 ? "" : k + 1 == accepted.size() ? " or " : ", ") + accepted[k];
          }
          Fail("must be " + list + "; got " + Quote(item, 40));
        }
      }
    }
    return items;
  }

  std::vector<ConfigEntry> Read() {
    // Opened without blocking and checked before reading: a FIFO or a device is no config.
    const int fd = open(file.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) Fail(std::string("cannot be read: ") + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      Fail("must be a regular file");
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) {
      close(fd);
      Fail("is larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB");
    }
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        close(fd);
        Fail(std::string("cannot be read: ") + std::strerror(error));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got > kMaxConfigBytes) Fail("is larger than 1 MiB");
    text.resize(got);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);

    std::vector<ConfigEntry> entries;
    std::map<std::string, int> seen;
    std::istringstream in(text);
    for (std::string raw; std::getline(in, raw);) {
      ++line;
      key.clear();
      if (!raw.empty() && raw.back() == '\r') raw.pop_back();
      for (unsigned char c : raw) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) Fail("holds a control character");
      }
      const std::string entry = Trim(raw);
      if (entry.empty() || entry[0] == '#' || entry[0] == ';') continue;
      const std::size_t eq = entry.find('=');
      if (entry[0] == '[') Fail("sections are not read; write 'option = value' lines");
      if (eq == std::string::npos) Fail("is not 'option = value': " + Quote(entry, 40));
      key = Trim(entry.substr(0, eq));
      const auto known = NamedOptions().find(key);
      if (key == "config") Fail("a config file cannot name another");
      if (known == NamedOptions().end()) Fail("is not an option");
      // A config describes a run; which checkpoint to continue is said on the command line, or
      // a config meant for a fresh run would replace the checkpoint it names.
      if (key == "restart")
        Fail("is not an option a config may hold: give --restart on the command line");
      if (simulation && !SimulationOption(key)) {
        Fail("is not an option of a Simulation (it writes no files; give steps to run())");
      }
      if (const auto [at, fresh] = seen.emplace(key, line); !fresh) {
        Fail("is given twice (first on line " + std::to_string(at->second) + ")");
      }
      entries.push_back({key, Values(Trim(entry.substr(eq + 1)), known->second), line});
    }
    return entries;
  }
};

// Options given more than once are refused, as is a file option whose value is an option.
void RefuseRepeats(const std::vector<std::string>& args) {
  std::set<std::string> given;
  for (const std::string& a : args) {
    if (a.size() < 3 || !a.starts_with("--")) continue;
    const std::string name = a.substr(0, a.find('='));
    if (!given.insert(name).second) {
      throw BadValue{name.substr(2), name + " is given twice; give each option once"};
    }
  }
}

void RefuseOptionAsFileName(const std::string& option, const std::optional<std::string>& value) {
  if (value && value->starts_with("--")) {
    Reject(option, "a file name (one that starts with '--' is taken for an option: write ./--...)",
           *value);
  }
}

// The densest packing of equal spheres, pi / sqrt(18) (Kepler; Hales).
constexpr double kDensestPacking = 0.7404804896930610;
// Where random sequential insertion of spheres stops finding room (Torquato, Uche and
// Stillinger, Phys. Rev. E 74 (2006) 061308: 0.3841).
constexpr double kRandomInsertionJams = 0.3841;

// Free flights a particle may make in one sampling interval: event times keep about 12 bits
// below the shortest flight.
constexpr double kMaxFlightsPerInterval = 0x1p40;

// Refuses the combinations whose derived figures would leave the range of doubles.
void CheckScales(const GasParams& p, const std::optional<double>& temperature) {
  const double N = p.N;
  const double volume = p.Xmax * p.Ymax * p.Zmax, area = WallArea(p);
  auto fits = [](double v) { return std::isfinite(v) && v >= DBL_MIN; };
  const std::string box = Format(p.Xmax) + " " + Format(p.Ymax) + " " + Format(p.Zmax);
  if (!fits(volume) || !fits(area)) {
    Reject("--box", "extents whose volume and wall area are finite and positive", box);
  }
  const double duration = static_cast<double>(p.steps) * p.dt;
  if (!std::isfinite(duration)) {
    throw BadValue{"steps", "--steps times --dt must be a finite time; got " +
                                Format(static_cast<double>(p.steps)) + " steps of " + Format(p.dt)};
  }
  // Classic velocity components start within [-1, 1]: a typical energy is m N / 8, the most
  // 3 m N / 2, and a step hands the walls at most 2 m sqrt(3) per particle and axis (12 m N,
  // with room). A temperature asked for sets the scale instead.
  if (temperature) {
    const double kT = kBoltzmann * *temperature;
    if (!fits(1.5 * N * kT) || !fits(N * kT / volume) ||
        !std::isfinite(60 * N * std::sqrt(p.m * kT) * static_cast<double>(p.steps))) {
      throw BadValue{"temperature",
                     "--temperature must give finite positive energies, pressures and wall "
                     "momenta with --mass, --particles, --box and --steps; got " +
                         Format(*temperature)};
    }
    return;
  }
  if (!fits(p.m * N / 8) || !std::isfinite(1.5 * p.m * N)) {
    throw BadValue{"mass", "--mass must give " + std::to_string(p.N) +
                               " particles a finite positive kinetic energy; got " + Format(p.m)};
  }
  if (!fits(p.m * N / (12 * volume))) {
    throw BadValue{"mass",
                   "--mass, --particles and --box must give a finite positive pressure; "
                   "got mass " +
                       Format(p.m) + " in a volume of " + Format(volume)};
  }
  if (!std::isfinite(12 * p.m * N * static_cast<double>(p.steps))) {
    throw BadValue{"steps", "--steps must be fewer for --mass " + Format(p.m) + " and " +
                                std::to_string(p.N) +
                                " particles: the wall momentum would overflow; got " +
                                std::to_string(p.steps)};
  }
}

// Event times within a sampling interval are doubles from its start: a particle's flights must
// stay far above their resolution, or events would pile up at one instant and time stand still.
void CheckEventScales(const GasParams& p, const std::optional<double>& temperature) {
  // Drawn velocities without a temperature have a root-mean-square speed of about 1/2.
  const double speed = temperature ? std::sqrt(3 * kBoltzmann * *temperature / p.m) : 0.5;
  double flight = std::min({p.Xmax, p.Ymax, p.Zmax});
  if (p.r > 0) {
    const double freePath =
        p.Xmax * p.Ymax * p.Zmax / (std::numbers::sqrt2 * std::numbers::pi * 4 * p.r * p.r * p.N);
    flight = std::min(flight, freePath);
  }
  const double flights = speed * p.dt / flight;
  if (!(flights <= kMaxFlightsPerInterval)) {
    const bool hot = temperature.has_value();
    throw BadValue{hot ? "temperature" : "dt",
                   "--dt " + Format(p.dt) +
                       (hot ? " at --temperature " + Format(*temperature) : "") +
                       " gives a particle about " + Format(flights) +
                       " free flights in one sampling interval of the event dynamics, more than "
                       "the arithmetic of its event times can order (at most " +
                       Format(kMaxFlightsPerInterval) + "): make --dt shorter" +
                       (hot ? " or --temperature lower" : "")};
  }
}

// Spheres that must start apart: refused at once where no start can place them, and where the
// start asked for cannot, with the one that can.
void CheckDensity(const GasParams& p, InitKind init, bool event) {
  if (!(p.r > 0) || (init == InitKind::Classic && !event)) return;
  const double eta = PackingFraction(p, p.N);
  const std::string filled = std::to_string(p.N) + " spheres of radius " + Format(p.r) +
                             " (packing fraction " + Format(eta) + ")";
  if (eta > kDensestPacking) {
    throw BadValue{"particles", filled + " are denser than the densest packing of spheres (" +
                                    Format(kDensestPacking) +
                                    "): no start places them apart; use fewer or smaller "
                                    "spheres, or a larger --box"};
  }
  const FccLattice lattice = MakeFccLattice(p);
  const bool latticeFits = HoldsSpheres(lattice, p);
  const bool randomMay = eta <= kRandomInsertionJams;
  const std::string instead = latticeFits ? "; use --init lattice"
                              : randomMay ? "; use --init random"
                                          : "; use fewer or smaller spheres, or a larger --box";
  if (init == InitKind::Lattice && !latticeFits) {
    throw BadValue{"init", "--init lattice cannot hold " + filled + ": its sites lie " +
                               Format(lattice.nearest) + " apart, below the diameter " +
                               Format(2 * p.r) + instead};
  }
  if (init == InitKind::Random && !randomMay) {
    throw BadValue{"init", "--init random cannot place " + filled +
                               ": random insertion jams near " + Format(kRandomInsertionJams) +
                               instead};
  }
}

// The pairs a uniform gas of the starting region has within 2r.
double ExpectedContacts(const GasParams& p, double r) {
  if (!(4 * r * r > 0)) return 0;
  const double region = (p.Xmax - 2 * r) * (p.Ymax - 2 * r) * (p.Zmax - 2 * r);
  const double ball = 4.0 / 3 * std::numbers::pi * 8 * r * r * r;
  const double share = region > 0 ? std::min(1.0, ball / region) : 1.0;
  const double N = p.N;
  return N * (N - 1) / 2 * share;
}

double ContactBytes(double contacts) { return 2 * sizeof(Contact) * contacts; }

}  // namespace

double ExpectedContactBytes(const GasParams& p) { return ContactBytes(ExpectedContacts(p, p.r)); }

std::uint32_t MaxParticles(std::uint64_t memoryBytes) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      memoryBytes / kStepBytesPerParticle, std::numeric_limits<std::uint32_t>::max()));
}

unsigned DefaultThreads() {
#ifdef _OPENMP
  // The runtime reads OMP_NUM_THREADS and, without it, counts the cores we may run on.
  return std::clamp(static_cast<unsigned>(std::max(1, omp_get_max_threads())), 1u, kMaxThreads);
#else
  return 1;
#endif
}

std::uint64_t AvailableMemory() {
  std::uint64_t available = 0;
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string key, unit;
    std::uint64_t kib = 0;
    while (meminfo >> key >> kib >> unit) {
      if (key == "MemAvailable:") {
        available = kib * 1024;
        break;
      }
    }
  }
  if (available == 0) {
    const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    available = pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * size : 0;
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    std::uint64_t used = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> used;
    used *= static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t room = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    available = std::min(available, room);
  }
  return available;
}

std::variant<RunOptions, EarlyExit> ParseOptions(const std::vector<std::string>& args,
                                                 std::uint64_t memoryBytes,
                                                 const ParseInputs& inputs) {
  const GasParams classic;
  const std::uint32_t maxN = MaxParticles(memoryBytes);
  std::string particles = std::to_string(classic.N), radius = "0", mass = "250", dt = "0.015",
              steps = std::to_string(classic.steps), seed = "1", tracer = "15", dumpEvery = "1",
              pairs = "grid", dynamics = "step", boundary = "walls", init, velocities = "uniform",
              temperature, threads = std::to_string(DefaultThreads()), rng = "classic";
  std::vector<std::string> box{"10"};
  RunOptions o;
  std::map<std::string, int> fromConfig;  // option -> line of the config that gave it

  CLI::App app{
      "gasbox-lab: a gas of equal spheres in a closed box; measures the pressure on the walls\n"
      "and the temperature. With no options it runs the classic gas.",
      "gasbox-lab"};
  app.add_option("--config", o.config,
                 "Read options from FILE: 'option = value' lines (INI or TOML), each option "
                 "once; the command line wins");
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
  app.add_option("--seed", seed,
                 "Random generator state (the classic one's, or Philox's key): 0 to 4294967295")
      ->default_str(seed);
  app.add_option("--rng", rng,
                 "Random source of the start: 'classic' (the classic 15-bit generator) or "
                 "'philox' (Philox 4x32-10: full-resolution draws, drawn in parallel)")
      ->default_str(rng);
  app.add_option("--tracer", tracer,
                 "Particle whose position is traced: an index below --particles, or 'none'; "
                 "by default 15, where the gas has more than 15 particles")
      ->default_str(tracer);
  app.add_option("--pairs", pairs, "Pair search: 'grid' (fast) or 'all' (every pair, reference)")
      ->default_str(pairs);
  app.add_option("--dynamics", dynamics,
                 "'step': time steps of --dt, the classic model; 'event': exact hard spheres, "
                 "every collision at its own time (--dt then spaces the samples)")
      ->default_str(dynamics);
  app.add_option("--boundary", boundary,
                 "'walls' (the pressure is measured on them) or 'periodic' (event dynamics)")
      ->default_str(boundary);
  app.add_option("--init", init,
                 "Starting centres: 'classic' (uniform, may overlap), 'random' (uniform without "
                 "overlaps) or 'lattice' (face-centred cubic); default classic for step, random "
                 "for event");
  app.add_option("--velocities", velocities,
                 "Starting velocities: 'uniform' (classic) or 'maxwell' (Maxwell-Boltzmann)")
      ->default_str(velocities);
  app.add_option("--temperature", temperature,
                 "Starting temperature per particle (k = 1.38): positive; the velocities are "
                 "scaled to it; default: as drawn (about m / 16.56)");
  app.add_option("--threads", threads,
                 "Threads for the time-stepped engine and the philox start: 1 to " +
                     std::to_string(kMaxThreads) +
                     "; every count gives the same results, bit for bit; default: the cores "
                     "this process may use, or OMP_NUM_THREADS")
      ->default_str(threads);
  app.add_flag("--quiet", o.quiet, "No progress on standard error");
  app.add_flag("--classic-output", o.classicOutput,
               "Print trace lines, 'Strike' lines and the report in the classic format");
  app.add_option("--thermo", o.thermo, "Write one CSV row per step to FILE");
  app.add_option("--dump", o.dump,
                 "Write extended XYZ frames to FILE, or H5MD when it ends in .h5 or .hdf5");
  app.add_option("--dump-every", dumpEvery, "Steps between frames: 1 or more")
      ->default_str(dumpEvery);
  app.add_option("--json", o.json, "Write the run summary as JSON to FILE");
  app.add_option("--plot", o.plot, "Draw the speed distribution and pressure to FILE (.svg, .png)");
  std::string checkpointEvery;
  app.add_option("--checkpoint", o.checkpoint,
                 "Write the state to FILE (H5MD) at the end, on an interrupt, and every "
                 "--checkpoint-every steps");
  app.add_option("--checkpoint-every", checkpointEvery, "Steps between checkpoints: 1 or more");
  app.add_option("--restart", o.restart,
                 "Continue the run saved in FILE by --checkpoint; --steps then counts the steps "
                 "added");

  try {
    RefuseRepeats(args);
  } catch (const BadValue& e) {
    return EarlyExit{2, e.message};
  }
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return EarlyExit{0, app.help()};
  } catch (const CLI::ParseError& e) {
    return EarlyExit{2, std::string(e.what()) + " (see --help)"};
  }
  for (const std::string& a : args) {
    if (a.size() > 2 && a.starts_with("--")) o.given.insert(a.substr(2, a.find('=') - 2));
  }

  // Values given by name reach their option whole: none is read again as command-line text, so
  // none can pass for another option.
  using Slot =
      std::variant<std::string*, std::vector<std::string>*, bool*, std::optional<std::string>*>;
  const std::map<std::string, Slot> slots{{"particles", &particles},
                                          {"radius", &radius},
                                          {"box", &box},
                                          {"mass", &mass},
                                          {"dt", &dt},
                                          {"steps", &steps},
                                          {"seed", &seed},
                                          {"tracer", &tracer},
                                          {"pairs", &pairs},
                                          {"quiet", &o.quiet},
                                          {"classic-output", &o.classicOutput},
                                          {"thermo", &o.thermo},
                                          {"dump", &o.dump},
                                          {"dump-every", &dumpEvery},
                                          {"json", &o.json},
                                          {"plot", &o.plot},
                                          {"dynamics", &dynamics},
                                          {"boundary", &boundary},
                                          {"init", &init},
                                          {"velocities", &velocities},
                                          {"temperature", &temperature},
                                          {"threads", &threads},
                                          {"rng", &rng},
                                          {"checkpoint", &o.checkpoint},
                                          {"checkpoint-every", &checkpointEvery},
                                          {"restart", &o.restart},
                                          {"config", &o.config}};
  auto assign = [&](const std::string& name, const std::vector<std::string>& values) {
    const auto slot = slots.find(name);
    if (slot == slots.end()) throw BadValue{"", "--" + name + " is not an option"};
    if (values.size() > 1 && !std::holds_alternative<std::vector<std::string>*>(slot->second)) {
      throw BadValue{name, "--" + name + " takes one value; got " + std::to_string(values.size())};
    }
    std::visit(
        [&](auto* to) {
          using T = std::remove_pointer_t<decltype(to)>;
          if constexpr (std::is_same_v<T, bool>) {
            *to = !values.empty();
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            *to = values;
          } else {
            *to = values.empty() ? std::string() : values[0];
          }
        },
        slot->second);
  };
  try {
    for (const auto& [name, values] : inputs.named) {
      if (o.given.count(name)) continue;
      if (inputs.simulation && name != "config" && !SimulationOption(name)) {
        throw BadValue{"", "--" + name + " is not an option of a Simulation"};
      }
      assign(name, values);
      o.given.insert(name);
    }
    RefuseOptionAsFileName("--config", o.config);
    if (o.config) {
      // The config's options join the others, which win.
      ConfigReader reader;
      reader.file = *o.config;
      reader.simulation = inputs.simulation;
      for (ConfigEntry& e : reader.Read()) {
        if (o.given.count(e.key)) continue;
        fromConfig[e.key] = e.line;
        assign(e.key, e.values);
        o.given.insert(e.key);
      }
    }
    for (const auto& [name, values] : inputs.fallback) {
      if (!o.given.count(name) && !values.empty()) assign(name, values);
    }
  } catch (const BadValue& e) {
    return EarlyExit{2, e.message};
  }

  try {
    GasParams& p = o.params;
    p.N = ParseInteger<std::uint32_t>(
        "--particles", particles, 1, maxN,
        "from 1 to " + std::to_string(maxN) + " (what the available memory holds)");
    if (box.size() != 1 && box.size() != 3) {
      std::string given;
      for (const std::string& b : box) given += (given.empty() ? "" : " ") + b;
      Reject("--box", "one side or three extents", given);
    }
    p.Xmax = ParsePositive("--box", box[0]);
    p.Ymax = box.size() == 3 ? ParsePositive("--box", box[1]) : p.Xmax;
    p.Zmax = box.size() == 3 ? ParsePositive("--box", box[2]) : p.Xmax;
    const double shortest = std::min({p.Xmax, p.Ymax, p.Zmax});
    const std::optional<double> r = ReadNumber<double>(radius);
    if (!r || !(*r >= 0) || !(2 * *r < shortest)) {
      Reject("--radius",
             "at least 0 and below half the shortest box side (" + Format(shortest / 2) + ")",
             radius);
    }
    p.r = *r;
    p.m = ParsePositive("--mass", mass);
    p.dt = ParsePositive("--dt", dt);
    p.steps = ParseInteger<std::int64_t>(
        "--steps", steps, 0, std::numeric_limits<std::int64_t>::max(), "a whole number, 0 or more");
    o.seed = ParseInteger<std::uint32_t>(
        "--seed", seed, 0, std::numeric_limits<std::uint32_t>::max(), "from 0 to 4294967295");
    if (rng == "philox") {
      o.rng = RngKind::Philox;
    } else if (rng != "classic") {
      Reject("--rng", "'classic' or 'philox'", rng);
    }
    if (tracer == "none") {
      p.tracer.reset();
    } else if (o.given.count("tracer") == 0 && p.N <= 15) {
      p.tracer.reset();  // the classic tracer, where the gas has one
    } else {
      p.tracer =
          ParseInteger<std::uint32_t>("--tracer", tracer, 0, p.N - 1,
                                      "'none' or an index from 0 to " + std::to_string(p.N - 1));
    }
    if (pairs == "all") {
      o.pairs = PairSearch::All;
    } else if (pairs != "grid") {
      Reject("--pairs", "'grid' or 'all'", pairs);
    }
    if (dynamics == "event") {
      o.dynamics = Dynamics::Event;
    } else if (dynamics != "step") {
      Reject("--dynamics", "'step' or 'event'", dynamics);
    }
    const bool event = o.dynamics == Dynamics::Event;
    if (event && o.classicOutput) Reject("--classic-output", "used with --dynamics step", "event");
    if (event && o.given.count("pairs")) Reject("--pairs", "used with --dynamics step", pairs);
    if (boundary == "periodic") {
      if (!event) Reject("--boundary", "'walls' with --dynamics step", boundary);
      p.boundary = Boundary::Periodic;
      // One image of each partner: a diameter below half the shortest side.
      if (!(4 * p.r < shortest)) {
        Reject("--radius",
               "below a quarter of the shortest box side (" + Format(shortest / 4) +
                   ") in a periodic box",
               radius);
      }
    } else if (boundary != "walls") {
      Reject("--boundary", "'walls' or 'periodic'", boundary);
    }
    if (init.empty()) init = event ? "random" : "classic";
    if (init == "random") {
      o.start.init = InitKind::Random;
    } else if (init == "lattice") {
      o.start.init = InitKind::Lattice;
    } else if (init != "classic") {
      Reject("--init", "'classic', 'random' or 'lattice'", init);
    }
    CheckDensity(p, o.start.init, event);
    if (velocities == "maxwell") {
      o.start.velocities = VelocityKind::Maxwell;
    } else if (velocities != "uniform") {
      Reject("--velocities", "'uniform' or 'maxwell'", velocities);
    }
    if (!temperature.empty()) {
      o.start.temperature = ParsePositive("--temperature", temperature);
      if (p.N == 1) {
        throw BadValue{"temperature",
                       "--temperature needs at least 2 particles: with the drift removed a single "
                       "particle is at rest and has no temperature to set"};
      }
      if (!std::isfinite(std::sqrt(kBoltzmann * *o.start.temperature / p.m) * 4)) {
        Reject("--temperature", "a temperature whose speeds are finite for --mass " + Format(p.m),
               temperature);
      }
    }
    o.threads = ParseInteger<unsigned>("--threads", threads, 1, kMaxThreads,
                                       "from 1 to " + std::to_string(kMaxThreads));
    o.dumpEvery = ParseInteger<std::uint64_t>("--dump-every", dumpEvery, 1,
                                              std::numeric_limits<std::uint64_t>::max(),
                                              "a whole number, 1 or more");
    RefuseOptionAsFileName("--thermo", o.thermo);
    RefuseOptionAsFileName("--dump", o.dump);
    RefuseOptionAsFileName("--json", o.json);
    RefuseOptionAsFileName("--plot", o.plot);
    RefuseOptionAsFileName("--checkpoint", o.checkpoint);
    RefuseOptionAsFileName("--restart", o.restart);
    if (!checkpointEvery.empty()) {
      if (!o.checkpoint) Reject("--checkpoint-every", "used with --checkpoint", checkpointEvery);
      o.checkpointEvery = ParseInteger<std::uint64_t>("--checkpoint-every", checkpointEvery, 1,
                                                      std::numeric_limits<std::uint64_t>::max(),
                                                      "a whole number, 1 or more");
    }
    if (o.plot && !o.plot->ends_with(".svg") && !o.plot->ends_with(".png")) {
      Reject("--plot", "a file name ending in .svg or .png", *o.plot);
    }
    CheckScales(p, o.start.temperature);
    if (o.dynamics == Dynamics::Event) CheckEventScales(p, o.start.temperature);
    if (o.dynamics == Dynamics::Event &&
        static_cast<double>(p.N) * kEventBytesPerParticle > static_cast<double>(memoryBytes)) {
      Reject("--particles",
             "from 1 to " + std::to_string(memoryBytes / kEventBytesPerParticle) +
                 " with --dynamics event (what the available memory holds)",
             particles);
    }
    // The contact list of a dense or large-radius gas grows as N^2 r^3: it must fit too.
    const double particleBytes = static_cast<double>(p.N) * kStepBytesPerParticle;
    const double room = static_cast<double>(memoryBytes) - particleBytes;
    if (o.dynamics == Dynamics::Step && ContactBytes(ExpectedContacts(p, p.r)) > room) {
      double lo = 0, hi = p.r;  // the largest radius whose contacts fit
      for (int k = 0; k < 60; ++k) {
        const double mid = (lo + hi) / 2;
        (ContactBytes(ExpectedContacts(p, mid)) <= room ? lo : hi) = mid;
      }
      Reject("--radius",
             "below " + Format(lo) + " for " + std::to_string(p.N) +
                 " particles in the available memory (the overlapping pairs of a step grow as "
                 "N^2 r^3)",
             radius);
    }
  } catch (const BadValue& e) {
    const auto line = fromConfig.find(e.option);
    if (line == fromConfig.end()) return EarlyExit{2, e.message};
    return EarlyExit{2, e.message + " (from --config " + Quote(*o.config) + " line " +
                            std::to_string(line->second) + ")"};
  }
  return o;
}

}  // namespace gasbox
