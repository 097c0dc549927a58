// Speed of the classic run, the contact search, whole steps and event-driven collisions; see
// BENCHMARKS.md.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "classic/Driver.h"
#include "events/EventEngine.h"
#include "lab/options/Options.h"
#include "lab/run/Session.h"
#include "model/ClassicRand.h"
#include "model/InitialState.h"
#include "model/StartingStates.h"
#include "stepped/ContactSearch.h"
#include "stepped/Step.h"

namespace {

using namespace gasbox;

struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

// The radius at which N spheres fill the given share of the classic box.
double RadiusForVolumeFraction(std::uint32_t N, double fraction) {
  return 10 * std::cbrt(3 * fraction / (4 * std::numbers::pi * N));
}

GasParams Params(std::uint32_t N, double fraction) {
  GasParams p;
  p.N = N;
  p.r = fraction > 0 ? RadiusForVolumeFraction(N, fraction) : 0;
  p.tracer.reset();
  return p;
}

GasState Gas(const GasParams& p) {
  GasState s = AllocateGas(p.N);
  ClassicRand rand;
  DrawInitialState(s, p, rand);
  return s;
}

void ClassicRun(benchmark::State& state, PairSearch search) {
  NullBuffer buffer;
  std::ostream out(&buffer), err(&buffer);
  for (auto _ : state) {
    ClassicRand rand;
    benchmark::DoNotOptimize(RunClassic(GasParams{}, rand, out, err, search));
  }
}
BENCHMARK_CAPTURE(ClassicRun, all, PairSearch::All)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ClassicRun, grid, PairSearch::Grid)->Unit(benchmark::kMillisecond);

// The pair phase alone; range(0) is N, range(1) the volume fraction in thousandths.
void PairPhase(benchmark::State& state, PairSearch search) {
  const GasParams p = Params(static_cast<std::uint32_t>(state.range(0)), state.range(1) / 1000.0);
  const GasState s = Gas(p);
  ContactWorkspace ws;
  ws.grid = MakeSearchLayout(p);
  std::vector<coord3D> scratch(p.N);
  std::vector<Contact> contacts;
  for (auto _ : state) {
    if (search == PairSearch::All) {
      FindContactsAllPairs(s.X.data(), p.N, p.r, contacts);
    } else {
      FindContactsGrid(s.X.data(), p.N, p.r, ws, scratch.data(), contacts);
    }
    benchmark::DoNotOptimize(contacts.data());
  }
  state.counters["contacts"] = static_cast<double>(contacts.size());
  state.counters["radius"] = p.r;
}
BENCHMARK_CAPTURE(PairPhase, all, PairSearch::All)
    ->ArgsProduct({{1000, 10000}, {5, 300}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PairPhase, grid, PairSearch::Grid)
    ->ArgsProduct({{1000, 10000, 100000, 1000000}, {5, 300}})
    ->Unit(benchmark::kMillisecond);

std::size_t Footprint(const GasState& s, const StepWorkspace& ws) {
  auto bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return bytes(s.X) + bytes(s.V) + bytes(s.NewX) + bytes(s.NewV) + bytes(ws.grid.cellOf) +
         bytes(ws.grid.order) + bytes(ws.grid.cellStart) + bytes(ws.contacts);
}

std::size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Whole steps; range(0) is N, range(1) the volume fraction in thousandths (0: point particles).
void WholeStep(benchmark::State& state) {
  const GasParams p = Params(static_cast<std::uint32_t>(state.range(0)), state.range(1) / 1000.0);
  GasState s = Gas(p);
  StepWorkspace ws = MakeStepWorkspace(p);
  double Pwall = 0;
  WallImpulse impulse{};
  for (auto _ : state) Step(s, p, PairSearch::Grid, ws, Pwall, impulse);
  state.SetItemsProcessed(state.iterations() * p.N);
  // Read X and V, write NewX and NewV.
  state.SetBytesProcessed(state.iterations() * p.N * 4 * sizeof(coord3D));
  state.counters["bytes_per_particle"] = static_cast<double>(Footprint(s, ws)) / p.N;
  // The process's peak resident memory; only the largest gas is not dominated by the others.
  state.counters["peak_rss_per_particle"] = static_cast<double>(PeakResidentBytes()) / p.N;
  state.counters["contacts"] = static_cast<double>(ws.contacts.size());
}
BENCHMARK(WholeStep)
    ->ArgsProduct({{10000, 1000000, 10000000}, {0, 5}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Whole steps of a point gas beside a thread that spins for as long as they run, as another
// program would on a shared machine; range(0) is N, range(1) the step's threads. The default of
// two threads on two cores should stay near one thread's speed, not collapse while it waits for
// a thread that the system has set aside.
void LoadedStep(benchmark::State& state) {
  const GasParams p = Params(static_cast<std::uint32_t>(state.range(0)), 0);
  GasState s = Gas(p);
  StepWorkspace ws = MakeStepWorkspace(p, static_cast<unsigned>(state.range(1)));
  double Pwall = 0;
  WallImpulse impulse{};
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  for (auto _ : state) Step(s, p, PairSearch::Grid, ws, Pwall, impulse);
  stop = true;
  busy.join();
  state.counters["particle_steps/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * p.N, benchmark::Counter::kIsRate);
}
BENCHMARK(LoadedStep)
    ->ArgsProduct({{20000, 1000000}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A plain copy of the bytes a step at radius 0 moves: two arrays read, two written.
void MemoryCopy(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * 2 * sizeof(coord3D);
  std::vector<char> from(bytes, 1), to(bytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 2 * bytes);
}
BENCHMARK(MemoryCopy)
    ->Arg(10000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Event-driven hard spheres in a periodic box at packing fraction 0.3, range(0) spheres of
// diameter 1 and kT = m = 1, melted from the lattice before the clock starts.
void EventCollisions(benchmark::State& state) {
  GasParams p;
  p.N = static_cast<std::uint32_t>(state.range(0));
  p.r = 0.5;
  p.m = 1;
  p.boundary = kAllPeriodic;
  p.Xmax = p.Ymax = p.Zmax = std::cbrt(p.N * std::numbers::pi / 6 / 0.3);
  GasState start = AllocateGas(p.N);
  ClassicRand rand;
  DrawStart(start, p, {InitKind::Lattice, VelocityKind::Maxwell, 1 / kBoltzmann}, rand);
  EventSystem s = MakeEventSystem(p, start.X, start.V);
  start = GasState{};
  Advance(s, 0.3);  // about three collisions a sphere
  const EventCounts before = s.counts;
  for (auto _ : state) Advance(s, 0.02);
  const double collisions = static_cast<double>(s.counts.pairCollisions - before.pairCollisions);
  state.counters["collisions/s"] = benchmark::Counter(collisions, benchmark::Counter::kIsRate);
  state.counters["bytes/particle"] = static_cast<double>(EventSystemBytes(s)) / p.N;
  // The other events a collision brings: cell crossings, and predictions made anew because
  // the partner had moved on.
  state.counters["crossings/collision"] =
      static_cast<double>(s.counts.cellCrossings - before.cellCrossings) /
      std::max(collisions, 1.0);
  state.counters["stale/collision"] =
      static_cast<double>(s.counts.staleEvents - before.staleEvents) / std::max(collisions, 1.0);
}
BENCHMARK(EventCollisions)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The explorer's loop as `gasbox-lab --tracer none --quiet` runs it, timed as its JSON reports
// (the start is drawn before the clock starts). Arguments: N, steps, radius in units of 10^-4,
// threads.
void LabLoop(benchmark::State& state) {
  const std::vector<std::string> args = {"--particles", std::to_string(state.range(0)),
                                         "--steps",     std::to_string(state.range(1)),
                                         "--radius",    std::to_string(state.range(2) * 1e-4),
                                         "--threads",   std::to_string(state.range(3)),
                                         "--tracer",    "none",
                                         "--quiet"};
  const auto parsed = ParseOptions(args, AvailableMemory());
  if (const auto* exit = std::get_if<EarlyExit>(&parsed)) {
    state.SkipWithError(exit->message.c_str());
    return;
  }
  const RunOptions& o = std::get<RunOptions>(parsed);
  double particleSteps = 0;
  for (auto _ : state) {
    auto start = PrepareStart(o);
    const RunResult r = RunGas(o, std::move(std::get<GasState>(start)), RunIo{});
    state.SetIterationTime(r.seconds);
    particleSteps += static_cast<double>(o.params.N) * static_cast<double>(r.stepsDone);
  }
  state.counters["particle_steps/s"] =
      benchmark::Counter(particleSteps, benchmark::Counter::kIsRate);
}
BENCHMARK(LabLoop)
    ->Args({1000000, 100, 0, 1})
    ->Args({1000000, 100, 0, 2})
    ->Args({100000, 1000, 0, 1})
    ->Args({100000, 1000, 0, 2})
    ->Args({1000000, 20, 100, 1})
    ->Args({1000000, 20, 100, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
// 10^8 spheres: about 11 GB and minutes to draw the start; run it by name.
BENCHMARK(LabLoop)
    ->Name("HugeLabLoop")
    ->Args({100000000, 2, 5, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// A whole process, started and waited for: the classic program against /bin/true.
void Process(benchmark::State& state, const char* path) {
  char* const argv[] = {const_cast<char*>(path), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, path, &quiet, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start the program");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&quiet);
}
BENCHMARK_CAPTURE(Process, gasbox, GASBOX_EXE)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Process, true, "/bin/true")->Unit(benchmark::kMillisecond)->UseRealTime();

// The Philox start of range(0) spheres of radius 0.0005 (uniform centres and velocities) drawn
// by range(1) threads; only X and V are allocated, 48 bytes a particle.
void PhiloxStartDraw(benchmark::State& state) {
  GasParams p;
  p.N = static_cast<std::uint32_t>(state.range(0));
  p.r = 0.0005;
  p.tracer.reset();
  GasState s = AllocateGas(p.N);
  const auto threads = static_cast<unsigned>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(DrawPhiloxStart(s, p, StartSpec{}, 1, threads));
  state.counters["particles/s"] =
      benchmark::Counter(static_cast<double>(p.N) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(PhiloxStartDraw)
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Args({1000000, 1})
    ->Args({1000000, 2})
    ->Args({100000000, 1})
    ->Args({100000000, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
