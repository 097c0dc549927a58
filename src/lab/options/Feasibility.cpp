// Whether a run of these options can be done: combinations the options refuse together, figures
// that would leave the range of doubles, spheres no start can place, and this machine's memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>

#include "engine/Engines.h"
#include "lab/io/Gsd.h"
#include "lab/io/SafeFiles.h"
#include "lab/io/TextOutputs.h"
#include "lab/options/OptionCheck.h"
#include "measure/BlockAverage.h"
#include "model/PairStep.h"

namespace gasbox {

namespace {

// Free flights a particle may make in one sampling interval: event times keep about 12 bits
// below the shortest flight.
constexpr double kMaxFlightsPerInterval = 0x1p40;

// Refuses the combinations whose derived figures would leave the range of doubles; drawn: the
// velocities are drawn, not a file's taken as they are.
void CheckScales(const GasParams& p, const std::optional<double>& temperature, bool drawn) {
  const double N = p.N;
  const Box b = BoxOf(p);
  const double volume = Volume(b), area = WallArea(b);
  auto fits = [](double v) { return std::isfinite(v) && v >= DBL_MIN; };
  const std::string box = Format(b.L[0]) + " " + Format(b.L[1]) + " " + Format(b.L[2]);
  // A periodic box has no walls, and no wall area.
  if (!fits(volume) || (AnyWall(b.boundary) && !fits(area))) {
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
  if (!drawn) return;  // the file's own velocities set the scale: CheckFileVelocities
  if (!fits(p.m * N / 8) || !std::isfinite(1.5 * p.m * N) || !std::isfinite(12 * p.m * N)) {
    throw BadValue{"mass", "--mass must give " + Counted(p.N, "particle") +
                               " a finite positive kinetic energy and wall momentum; got " +
                               Format(p.m)};
  }
  if (!fits(p.m * N / (12 * volume))) {
    throw BadValue{"mass",
                   "--mass, --particles and --box must give a finite positive pressure; "
                   "got mass " +
                       Format(p.m) + " in a volume of " + Format(volume)};
  }
  if (!std::isfinite(12 * p.m * N * static_cast<double>(p.steps))) {
    throw BadValue{"steps", "--steps must be fewer for --mass " + Format(p.m) + " and " +
                                Counted(p.N, "particle") +
                                ": the wall momentum would overflow; got " +
                                std::to_string(p.steps)};
  }
}

// The longest a free flight is expected to be: the shortest side, or the mean free path.
double LongestFlight(const GasParams& p) {
  const Box box = BoxOf(p);
  double flight = ShortestSide(box);
  if (p.r > 0) {
    const double freePath =
        Volume(box) / (std::numbers::sqrt2 * std::numbers::pi * 4 * p.r * p.r * p.N);
    flight = std::min(flight, freePath);
  }
  return flight;
}

// Event times within a sampling interval are doubles from its start: a particle's flights must
// stay far above their resolution, or events would pile up at one instant and time stand still.
void CheckEventScales(const GasParams& p, const std::optional<double>& temperature) {
  // Drawn velocities without a temperature have a root-mean-square speed of about 1/2.
  const double speed = temperature ? std::sqrt(3 * kBoltzmann * *temperature / p.m) : 0.5;
  const double flights = speed * p.dt / LongestFlight(p);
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

// A velocity of --init FILE as the start takes it: momenta over the mass.
coord3D FileVelocity(const Configuration& c, double m, std::size_t i) {
  const coord3D& v = c.V[i];
  return c.momenta ? coord3D{v.x / m, v.y / m, v.z / m} : v;
}

// The velocities --init FILE gives, taken as they are or scaled to --temperature, are held to
// what drawn ones are: a finite energy, finite figures, and (event dynamics) flights that the
// event times can order. Speeds are taken over the largest component, which cannot overflow.
void CheckFileVelocities(const RunOptions& o, bool event) {
  const GasParams& p = o.params;
  const Configuration& c = *o.initFile->read;
  const std::string named = "--init " + Quote(o.initFile->path);
  const std::string mass = c.momenta ? " (its momentum over --mass " + Exact(p.m) + ")" : "";
  double largest = 0;
  for (std::size_t i = 0; i < c.V.size(); ++i) {
    const coord3D v = FileVelocity(c, p.m, i);
    if (!(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z))) {
      throw BadValue{"init", named + ": particle " + std::to_string(i) + "'s velocity" + mass +
                                 " is not finite"};
    }
    largest = std::max({largest, std::abs(v.x), std::abs(v.y), std::abs(v.z)});
  }
  if (!(largest > 0)) return;  // at rest: a temperature asked of it is refused at the start
  double squares = 0, fastest = 0;
  std::size_t which = 0;
  for (std::size_t i = 0; i < c.V.size(); ++i) {
    const coord3D v = FileVelocity(c, p.m, i);
    const coord3D u{v.x / largest, v.y / largest, v.z / largest};
    squares += VectScalIncrease(u, u);
    if (dlina(u) > fastest) {
      fastest = dlina(u);
      which = i;
    }
  }
  const bool hot = o.start.temperature.has_value();
  if (hot) {
    fastest *= std::sqrt(3 * p.N * kBoltzmann * *o.start.temperature / p.m) / std::sqrt(squares);
  } else {
    fastest *= largest;
    const double Ek = EnergyInBlocks(c.V.size(), p.m, o.threads,
                                     [&](std::size_t i) { return FileVelocity(c, p.m, i); });
    const double kT = 2 * Ek / (3 * p.N);
    const double volume = Volume(BoxOf(p));
    if (!std::isfinite(Ek) || !std::isfinite(p.N * kT / volume) ||
        !std::isfinite(60 * p.N * std::sqrt(p.m * kT) * static_cast<double>(p.steps))) {
      throw BadValue{"init", named + ": the kinetic energy of its velocities" + mass + " is " +
                                 Format(Ek) +
                                 ", beyond what a run's energies, pressures and wall momenta "
                                 "can hold with --box and --steps: give --temperature to scale "
                                 "them, or a file of slower ones"};
    }
  }
  if (!event) return;
  const double flights = fastest * p.dt / LongestFlight(p);
  if (!(flights <= kMaxFlightsPerInterval)) {
    throw BadValue{
        "init", named + ": particle " + std::to_string(which) + " moves at " + Format(fastest) +
                    (hot ? " at --temperature " + Format(*o.start.temperature) : "") +
                    ", which gives it about " + Format(flights) +
                    " free flights in one sampling interval of --dt " + Format(p.dt) +
                    " of the event dynamics, more than the arithmetic of its event "
                    "times can order (at most " +
                    Format(kMaxFlightsPerInterval) + "): make --dt shorter or " +
                    (hot ? "--temperature lower" : "give --temperature to scale the velocities")};
  }
}

// Spheres that must start apart: refused at once where no start can place them, and where the
// start asked for cannot, with the one that can.
// sized: the option that set the radius.
void CheckDensity(const GasParams& p, InitKind init, bool event, const std::string& sized) {
  if (!(p.r > 0) || (init == InitKind::Classic && !event)) return;
  const double eta = PackingFraction(p, p.N);
  const std::string filled = Counted(p.N, "sphere") + " of radius " + Format(p.r) +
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
  if (init == InitKind::Grow && p.N < 2) {
    throw BadValue{"init",
                   "--init grow needs at least 2 particles: with the drift removed a single "
                   "particle is at rest and never grows"};
  }
  // A fraction given as the bound comes back from its radius a rounding below it.
  if (init == InitKind::Grow && !(eta < GrowthLimit(p) * (1 - 1e-12))) {
    const std::string where =
        AllPeriodic(p.boundary)
            ? ""
            : ", " + Format(kRandomClosePacking) + ", less a layer of half a radius at each wall";
    throw BadValue{"init", "--init grow takes packing fractions below " + Format(GrowthLimit(p)) +
                               " (random close packing" + where + ", where growth jams); " +
                               filled + (p.N == 1 ? " asks" : " ask") + " for more: use a lower " +
                               sized + (latticeFits ? ", or --init lattice" : "")};
  }
  if (init == InitKind::Random && !randomMay) {
    throw BadValue{"init", "--init random cannot place " + filled +
                               ": random insertion jams near " + Format(kRandomInsertionJams) +
                               instead};
  }
}

// A radius refused as the option that set it was given: --radius, --packing-fraction (as its
// fraction, which the radius gives back only to a rounding), the checkpoint's or the file's.
[[noreturn]] void RejectRadius(const RunOptions& o, const std::string& accepted) {
  const double r = o.params.r;
  if (o.packingFraction) {
    throw BadValue{"packing-fraction", "--packing-fraction " + Exact(*o.packingFraction) +
                                           " gives spheres of radius " + Format(r) +
                                           ", which must be " + accepted + ": give a lower one"};
  }
  if (o.restart && !o.given.count("radius")) {
    throw BadValue{"radius", "the checkpoint's radius, " + Format(r) + ", must be " + accepted};
  }
  if (o.initFile && !o.given.count("radius")) {
    throw BadValue{"radius", "the radius of --init " + Quote(o.initFile->path) + ", " + Format(r) +
                                 ", must be " + accepted + ": give --radius"};
  }
  Reject("--radius", accepted, Exact(r));
}

// The pairs a uniform gas of the starting region has within 2r.
double ExpectedContacts(const GasParams& p, double r) {
  if (!(4 * r * r > 0)) return 0;
  const double region = ReachedVolume(BoxOf(p), r);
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

void CheckCombinations(const RunOptions& o, std::uint64_t memoryBytes) {
  const GasParams& p = o.params;
  if (o.restart && o.packingFraction) {
    Reject("--packing-fraction", "left out of a restart, which keeps the checkpoint's radius",
           Exact(*o.packingFraction));
  }
  // A GSD dump is not continued: a restart would have to find the checkpoint's frame in it.
  if (o.restart && o.dump && IsGsdName(*o.dump)) {
    Reject("--dump",
           "extended XYZ or H5MD (.h5) on a --restart, which does not continue a GSD dump (name "
           "a dump of another format, or leave --dump out)",
           *o.dump);
  }
  const bool event = o.dynamics == Dynamics::Event;
  if (o.given.count("replicas")) {
    const std::string spelled = ReplicasSpelled(o);
    if (SharedAmongRanks(o)) {
      Reject("--replicas",
             "used with --dynamics event (time steps are shared among the ranks instead)", spelled);
    }
    if (o.restart) {
      Reject("--replicas", "left out of a restart, which continues one gas", spelled);
    }
  }
  if (Mixed(p)) {
    // A mixture's heat flux carries its species' interdiffusion beside conduction, and
    // Enskog's coefficients beside the measured ones are of one size.
    if (o.transport) {
      Reject("--transport",
             "left out for spheres of several sizes (--radius R1,R2,... or --polydispersity), "
             "whose heat flux carries the species' interdiffusion beside conduction",
             "");
    }
  }
  // Each pair of species averages a g of its own, every bin with its blocks.
  if (Mixed(p) && o.rdf) {
    const std::uint64_t S = p.mix.species.size(), pairs = S * (S + 1) / 2;
    const std::uint64_t perBin =
        (pairs + 1) * sizeof(BlockAverager) + S * S * sizeof(std::uint64_t);
    const std::uint64_t most = memoryBytes / 2 / perBin;
    if (o.rdfBins > most) {
      Reject("--rdf-bins",
             "from 1 to " + std::to_string(std::max<std::uint64_t>(most, 1)) + " for the " +
                 std::to_string(pairs) + " pairs of " + std::to_string(S) +
                 " species in the available memory (" + std::to_string(perBin / 1024) +
                 " kB a bin)",
             std::to_string(o.rdfBins));
    }
  }
  if (event && o.classicOutput) Reject("--classic-output", "used with --dynamics step", "event");
  // What the collisions carry across is counted one collision at a time, in a bulk gas.
  for (const auto& [asked, name] :
       {std::pair{o.pressureTensor, "--pressure-tensor"}, std::pair{o.transport, "--transport"}}) {
    if (!asked) continue;
    if (!event) Reject(name, "used with --dynamics event", WordOf(o.dynamics));
    if (!AllPeriodic(p.boundary)) {
      Reject(name, "used with --boundary periodic on every axis", WordOf(p.boundary));
    }
  }
  if (event && o.given.count("pairs")) {
    Reject("--pairs", "used with --dynamics step", WordOf(o.pairs));
  }
  if (AnyPeriodic(p.boundary)) {
    if (!SupportsOf(o).periodic) {
      Reject("--boundary", "'walls' with --dynamics " + WordOf(o.dynamics), WordOf(p.boundary));
    }
    // The classic report is of the closed box: its pressure and area are the six walls'.
    if (o.classicOutput) {
      Reject("--classic-output", "used with --boundary walls", WordOf(p.boundary));
    }
    // One image of each partner: a diameter below half the shortest periodic side.
    const double shortest = ShortestPeriodicSide(BoxOf(p));
    if (!(4 * p.r < shortest)) {
      RejectRadius(o, AllPeriodic(p.boundary)
                          ? "below a quarter of the shortest box side (" + Format(shortest / 4) +
                                ") in a periodic box"
                          : "below a quarter of the shortest periodic side of the box (" +
                                Format(shortest / 4) + ")");
    }
  }
  if (!o.initFile) {
    CheckDensity(p, o.start.init, event, o.packingFraction ? "--packing-fraction" : "--radius");
  }
  const bool fileVelocities = o.initFile && o.initFile->read && !o.initFile->read->V.empty();
  CheckScales(p, o.start.temperature, !fileVelocities);
  if (event && !fileVelocities) CheckEventScales(p, o.start.temperature);
  if (fileVelocities) CheckFileVelocities(o, event);
  if (event &&
      static_cast<double>(p.N) * kEventBytesPerParticle > static_cast<double>(memoryBytes)) {
    Reject("--particles",
           "from 1 to " + std::to_string(memoryBytes / kEventBytesPerParticle) +
               " with --dynamics event (what the available memory holds)",
           std::to_string(p.N));
  }
  // The MSD's origins hold positions and velocities of every particle each, beside the
  // unwrapped positions of a sample.
  if (o.msd) {
    const double engine =
        static_cast<double>(p.N) * (event ? kEventBytesPerParticle : kStepBytesPerParticle);
    const double unwrapped = static_cast<double>(p.N) * sizeof(coord3D);
    const double perOrigin = 2 * unwrapped;
    const double left = static_cast<double>(memoryBytes) - engine - unwrapped;
    if (static_cast<double>(o.msdOrigins) * perOrigin > left) {
      const auto most = static_cast<std::int64_t>(std::max(0.0, left / perOrigin));
      Reject("--msd-origins",
             most > 0 ? "from 1 to " + std::to_string(std::min<std::int64_t>(most, 1024)) +
                            " for " + Counted(p.N, "particle") +
                            " in the available memory (48 bytes a particle each)"
                      : "fewer particles: no origin of the MSD fits in the available memory",
             std::to_string(o.msdOrigins));
    }
  }
  // The contact list of a dense or large-radius gas grows as N^2 r^3: it must fit too.
  const double particleBytes = static_cast<double>(p.N) * kStepBytesPerParticle;
  const double room = static_cast<double>(memoryBytes) - particleBytes;
  if (!event && ContactBytes(ExpectedContacts(p, p.r)) > room) {
    double lo = 0, hi = p.r;  // the largest radius whose contacts fit
    for (int k = 0; k < 60; ++k) {
      const double mid = (lo + hi) / 2;
      (ContactBytes(ExpectedContacts(p, mid)) <= room ? lo : hi) = mid;
    }
    RejectRadius(o, "below " + Format(lo) + " for " + Counted(p.N, "particle") +
                        " in the available memory (the overlapping pairs of a step grow as "
                        "N^2 r^3)");
  }
}

}  // namespace gasbox
