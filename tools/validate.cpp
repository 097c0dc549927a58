// gasbox_validate: runs the event-driven engine long enough to compare what it measures with
// the theory of hard spheres and of the ideal gas, and writes VALIDATION.md into the directory
// given as its argument. Exit status 0 when every row passes, 1 when one fails, 2 when the file
// cannot be written.

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "events/EventEngine.h"
#include "events/Growth.h"
#include "measure/BlockAverage.h"
#include "measure/BondOrder.h"
#include "measure/Msd.h"
#include "measure/Rdf.h"
#include "measure/Transport.h"
#include "model/ClassicRand.h"
#include "model/GasState.h"
#include "model/HardSpheres.h"
#include "model/Measures.h"
#include "model/StartingStates.h"
#include "model/Statistics.h"

namespace {

using namespace gasbox;
using Clock = std::chrono::steady_clock;

// 4 * 14^3: a perfect FCC lattice fills the cube.
constexpr std::uint32_t kSpheres = 10976;
// The hard-sphere runs use m = sigma = kT = 1.
constexpr double kT0 = 1, kSigma = 1, kMass = 1;
// The densities used by checks 1-4, 8 and 9. Code later indexes the resulting runs 0 to 5 and
// takes index 4 as η = 0.45, so the order and the count of six matter.
constexpr double kDensities[] = {0.1, 0.2, 0.3, 0.4, 0.45, 0.49};
// In collisions per particle: a dilute lattice is gone after a few; a dense fluid's structure
// takes longer to forget it (the MSD's two D's, which agree only in a steady state, tell), and
// near freezing the lattice itself melts over hundreds (750-950 at 0.49).
double EquilibrationOf(double eta) {
  // Thresholds by density. η = 0.1, 0.2 and 0.3 get 20; 0.4 gets 200; 0.45 gets 1000; 0.49 gets
  // 2000. The dilute diffusion run at 0.05 gets 20, and the crystal density 0.56 gets 2000.
  return eta < 0.35 ? 20 : eta < 0.42 ? 200 : eta < 0.47 ? 1000 : 2000;
}
// The dense runs use seeds 1 to 10 at each density.
constexpr std::uint32_t kDenseSeeds = 10;
// Production length in Enskog mean free times. `MeasureDense` multiplies it by the mean free time.
constexpr double kProduction = 100;
// Samples a seed's production is cut into, each a tenth of a mean free time: enough levels for
// blocking to see the correlations, either sign.
constexpr long kSamples = 1000;
// g(r) is counted every 10th sample, once a mean free time, giving 100 counts over a seed's
// production.
constexpr long kRdfEvery = 10;
// The MSD followed to a quarter of the production, from 8 origins at once.
constexpr long kMsdLongest = kSamples / 4;
// The packing fraction of the extra dilute run used only for the diffusion rows.
constexpr double kDiluteDiffusion = 0.05;
constexpr std::uint32_t kWallSeeds = 8;
constexpr double kWallTime = 2000;
// The conservation check runs until the total number of pair collisions reaches this count.
constexpr double kConservedCollisions = 1.0e7;

template <class... Args>
std::string Format(const char* format, Args... args) {
  // The first `snprintf`, given a null buffer, only returns the length the text needs. The second
  // writes into a buffer one longer, leaving room for the terminating NUL, and `pop_back` then
  // drops that NUL from the string.
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), format, args...);
  s.pop_back();
  return s;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A mean and its standard error, as filled by `MeanAndError`. Other checks also fill one by hand.
struct Estimate {
  double mean = 0;
  double error = 0;  // standard error of the mean
};

// Needs at least two values, since the variance divides by n - 1. For example, {1, 3} gives mean
// 2, summed squares 2, and error sqrt(2/1/2) = 1.
Estimate MeanAndError(const std::vector<double>& x) {
  const double n = static_cast<double>(x.size());
  const double mean = std::accumulate(x.begin(), x.end(), 0.0) / n;
  const double squares = std::transform_reduce(x.begin(), x.end(), 0.0, std::plus<>(),
                                               [&](double v) { return (v - mean) * (v - mean); });
  return {mean, std::sqrt(squares / (n - 1) / n)};
}

// One line of a table, already formatted.
struct Row {
  // The fields are the table's columns, in the order `Markdown` writes them.
  std::string name, measured, theory, difference, error, bound;
  bool pass = false;
  // In `Markdown`, "shown" outranks pass, and `Write` counts a shown row as passing whatever
  // `pass` holds.
  bool shown = false;  // set beside the others, with no bound to meet
};

// A `seconds` of 0 leaves the section's run-time line out of the report.
struct Section {
  std::string title, setup;
  std::vector<Row> rows;
  double seconds = 0;
};

// Goes to the error stream, and `endl` flushes it, so progress appears during runs that take
// minutes.
void Progress(const std::string& line) { std::cerr << "validate: " << line << std::endl; }

// --- Hard spheres -------------------------------------------------------------------------

GasParams SphereParams(double eta) {
  GasParams p;
  p.N = kSpheres;
  p.m = kMass;
  p.r = kSigma / 2;
  p.boundary = kAllPeriodic;
  // With σ = 1 the packing fraction is N π/6 / V, so the side is cbrt(N π/6 / η). At η = 0.3 that
  // is cbrt(5747.0 / 0.3) ≈ 26.8.
  p.Xmax = p.Ymax = p.Zmax = std::cbrt(kSpheres * std::numbers::pi / 6 / eta);
  return p;
}

// The temperature is given as kT0 / kBoltzmann, so that k_B T comes out as 1. The event system is
// built from the drawn positions and velocities, and the local `GasState` is dropped.
EventSystem LatticeStart(const GasParams& p, VelocityKind velocities, std::uint32_t seed) {
  GasState s = AllocateGas(p.N);
  ClassicRand rand{seed};
  StartSpec spec;
  spec.init = InitKind::Lattice;
  spec.velocities = velocities;
  spec.temperature = kT0 / kBoltzmann;
  DrawStart(s, p, spec, rand);
  return MakeEventSystem(p, s.X, s.V);
}

// Slices keep the engine's renumbering and clock rebasing frequent.
void AdvanceFor(EventSystem& s, double time, double slice) {
  // The time is cut into a whole number of equal slices, at least one, so the total advanced is
  // always `time`. For example, 20 τ in slices of τ gives 20 advances, and a time of 0.3 in slices
  // of 1 still gives one.
  const auto slices = std::max<long>(1, std::lround(time / slice));
  for (long k = 0; k < slices; ++k) Advance(s, time / static_cast<double>(slices));
}

// Equipartition over three degrees of freedom per particle: kT = 2 KE / (3N).
double MeasuredKT(const EventSystem& s) { return 2 * KineticEnergy(s) / (3 * s.N); }

struct DenseRun {
  double eta = 0;
  Estimate Z, rate;
  Estimate blockingError;             // of each seed's Z, by blocking its slices
  double seedSpread = 0;              // standard deviation of Z over the seeds
  Estimate contact;                   // g(sigma+) from g(r)
  Estimate einstein, greenKubo, gap;  // D, and the difference of the two per seed
  double kT = 0;                      // mean over the seeds
  std::uint64_t collisions = 0;
  double ballistic[2] = {};  // seed 1: MSD / <v^2> t^2 at 0.001 and 0.01 mean free times
};

// One independent run: Z and the collision rate over its production part.
struct DenseSample {
  double Z, rate, kT;
  std::uint64_t collisions;
  double blockingError, contact, einstein, greenKubo;
};

// The positions at the current instant, read into X, and with the box lengths crossed added
// back into unwrapped.
void ReadUnwrapped(const EventSystem& s, std::vector<coord3D>& X, std::vector<coord3D>& V,
                   std::vector<coord3D>& unwrapped) {
  // `X` is overwritten by `ReadState` and then passed to `Unwrap` to build `unwrapped`, so these
  // two calls must stay in this order.
  ReadState(s, X, V);
  Unwrap(s, X, unwrapped);
}

// The MSD over the first lags of a very fine grid, over <v^2> t^2: 1 where the flight is
// still straight.
std::array<double, 2> Ballistic(EventSystem& s, double slice) {
  // The grid step is a thousandth of a mean free time. After ten steps, few spheres have collided
  // and the ratio should still be close to 1.
  const double dt = slice / 1000;
  Msd msd = MakeMsd(dt, 0, 10, 10);
  std::vector<coord3D> X, V, unwrapped;
  // Eleven samples: t = 0 is taken at the current instant without advancing, then one `Advance` of
  // `dt` before each later sample.
  for (std::int64_t t = 0; t <= 10; ++t) {
    if (t > 0) Advance(s, dt);
    ReadUnwrapped(s, X, V, unwrapped);
    SampleMsd(msd, t, unwrapped, V);
  }
  // ⟨v²⟩ is read from the kinetic energy as 2 KE / (m N), after the last sample.
  const double v2 = 2 * KineticEnergy(s) / (s.m * s.N);
  const auto ratio = [&](std::size_t k) {
    const double time = static_cast<double>(msd.lags[k]) * dt;
    return msd.msd[k].levels[0].mean / (v2 * time * time);
  };
  // The first and the tenth lag, reported in the table as 0.001 and 0.01 mean free times.
  return {ratio(0), ratio(9)};
}

// Equilibrates s for that many collisions per particle, then measures.
DenseSample MeasureDense(EventSystem& s, const GasParams& p, double eta, double equilibration,
                         std::array<double, 2>* ballistic) {
  // The Enskog mean free time at kT = 1 is the unit throughout. Equilibration and production,
  // though given in time, count roughly collisions per particle.
  const double slice = EnskogMeanFreeTime(eta, kSigma, kT0, kMass);
  AdvanceFor(s, equilibration * slice, slice);
  // The counters and the clock are snapshotted after equilibration, so Z and the rate cover only
  // the production part.
  const EventCounts before = s.counts;
  const double t0 = s.elapsed;
  // Each sample's Z into blocks, g(r) every few samples, and the MSD where it asks.
  BlockAverager blocks;
  Rdf rdf = MakeRdf(p, 1.5 * kSigma, 75);
  // The length of one sample: 100 τ / 1000 = 0.1 τ.
  const double each = kProduction * slice / static_cast<double>(kSamples);
  Msd msd = MakeMsd(each, 0, kMsdLongest, kMsdLongest / 8);
  std::vector<coord3D> X(p.N), V(p.N), unwrapped(p.N);
  ReadUnwrapped(s, X, V, unwrapped);
  // The MSD's origin at sample 0 is taken before the first advance.
  SampleMsd(msd, 0, unwrapped, V);
  for (long k = 1; k <= kSamples; ++k) {
    const double virial = s.counts.virial;
    Advance(s, each);
    // This sample's Z is 1 + ΔW / (3 Δt N kT), with kT read at its end. These per-sample values
    // feed only the blocking error. The returned Z uses the whole production instead.
    AddSample(blocks, 1 + (s.counts.virial - virial) / (3 * each * p.N * MeasuredKT(s)));
    if (k % kRdfEvery == 0) {
      ReadState(s, X, V);
      SampleRdf(rdf, p, X);
    }
    // The MSD decides which sample indices it needs, from the lags and origin spacing it was made
    // with.
    if (MsdWants(msd, k)) {
      ReadUnwrapped(s, X, V, unwrapped);
      SampleMsd(msd, k, unwrapped, V);
    }
  }
  // This runs before `t` and the counters are read. For the seed that measures the ballistic
  // flight, its extra 10 fine steps therefore also enter that seed's Z and rate.
  if (ballistic) *ballistic = Ballistic(s, slice);
  const double t = s.elapsed - t0;
  const double kT = MeasuredKT(s);
  const std::uint64_t collisions = s.counts.pairCollisions - before.pairCollisions;
  // Each pair collision involves two spheres, hence 2C / (N t) collisions per particle per unit
  // time. For example, C = 5.488e6 over t = 100 with N = 10976 gives 10.
  return {1 + (s.counts.virial - before.virial) / (3 * t * p.N * kT),
          2.0 * static_cast<double>(collisions) / (p.N * t),
          kT,
          collisions,
          gasbox::Estimate(blocks).error,
          gasbox::Estimate(rdf.contact).mean,
          gasbox::Estimate(msd.einstein).mean,
          gasbox::Estimate(msd.greenKubo).mean};
}

DenseSample RunDenseSeed(double eta, std::uint32_t seed, std::array<double, 2>* ballistic) {
  const GasParams p = SphereParams(eta);
  EventSystem s = LatticeStart(p, VelocityKind::Maxwell, seed);
  return MeasureDense(s, p, eta, EquilibrationOf(eta), ballistic);
}

DenseRun RunDense(double eta) {
  DenseRun run;
  run.eta = eta;
  std::vector<double> Z, rate, blockingError, contact, einstein, greenKubo, gap;
  // The seeds are fixed, so the dense figures repeat exactly from run to run on the same build.
  for (std::uint32_t seed = 1; seed <= kDenseSeeds; ++seed) {
    std::array<double, 2> ballistic{};
    // Only seed 1 measures the ballistic flight. The other seeds pass null and skip it.
    const DenseSample r = RunDenseSeed(eta, seed, seed == 1 ? &ballistic : nullptr);
    if (seed == 1) std::copy(ballistic.begin(), ballistic.end(), run.ballistic);
    Progress(
        Format("η = %.2f, seed %u: Z = %.5f, %.4f collisions per particle per unit time, "
               "D = %.5f (Green-Kubo %.5f)",
               eta, seed, r.Z, r.rate, r.einstein, r.greenKubo));
    einstein.push_back(r.einstein);
    greenKubo.push_back(r.greenKubo);
    gap.push_back(r.einstein - r.greenKubo);
    Z.push_back(r.Z);
    rate.push_back(r.rate);
    blockingError.push_back(r.blockingError);
    contact.push_back(r.contact);
    // kT is averaged over the seeds by adding a tenth of each seed's value. It is the kT that the
    // collision rate and diffusion theories are evaluated at.
    run.kT += r.kT / kDenseSeeds;
    run.collisions += r.collisions;
  }
  run.Z = MeanAndError(Z);
  run.rate = MeanAndError(rate);
  run.blockingError = MeanAndError(blockingError);
  // Multiplying the standard error back by sqrt(10) recovers the sample standard deviation of the
  // ten seeds' Z, which check 3 compares against the blocking error.
  run.seedSpread = run.Z.error * std::sqrt(static_cast<double>(kDenseSeeds));
  run.contact = MeanAndError(contact);
  run.einstein = MeanAndError(einstein);
  run.greenKubo = MeanAndError(greenKubo);
  run.gap = MeanAndError(gap);
  return run;
}

// The difference and the error are both relative to the theory, and a row passes when the absolute
// relative difference is at most `bound`. For example, a measured 1.0100 against a theory of
// 1.0000 with bound 0.005 shows +1.000 % and fails.
Row RelativeRow(const std::string& name, const Estimate& measured, double theory, double bound) {
  const double difference = measured.mean / theory - 1;
  return {name,
          Format("%.5f", measured.mean),
          Format("%.5f", theory),
          Format("%+.3f %%", 100 * difference),
          Format("%.3f %%", 100 * measured.error / theory),
          Format("±%.1f %%", 100 * bound),
          std::fabs(difference) <= bound};
}

// Sums the measured pair collisions over every density passed in, for the setup text.
std::string DenseSetup(const std::vector<DenseRun>& runs) {
  std::uint64_t collisions = 0;
  for (const DenseRun& r : runs) collisions += r.collisions;
  return Format(
      "Periodic cube, N = %u hard spheres (m = 1, sigma = 1) started on an FCC lattice with "
      "Maxwell velocities at kT = 1; %.0f collisions per particle to melt the lattice (%.0f at "
      "η = 0.4, %.0f at 0.45, %.0f at 0.49), then about %.0f collisions per particle measured in "
      "%ld "
      "samples (%.2e measured pair collisions over all densities). Statistical error: standard "
      "error of the mean over %u independent seeds (velocity draws) at each density.",
      kSpheres, EquilibrationOf(0.1), EquilibrationOf(0.4), EquilibrationOf(0.45),
      EquilibrationOf(0.49), kProduction, kSamples, static_cast<double>(collisions), kDenseSeeds);
}

// Each density must lie within 0.5 % of Carnahan-Starling. `seconds` is the time of all the dense
// runs, and only this section carries it.
Section EquationOfState(const std::vector<DenseRun>& runs, double seconds) {
  Section s{"1. Equation of state against Carnahan-Starling",
            DenseSetup(runs) +
                "\n\nZ = PV/(NkT) = 1 + W/(3 t NkT), W the summed collision virial and NkT = "
                "2 KE/3. Carnahan-Starling lies 0.03-0.3 % below the exact values at these "
                "densities, so a measured Z slightly above it is expected.",
            {},
            seconds};
  for (const DenseRun& r : runs)
    s.rows.push_back(RelativeRow(Format("η = %.2g", r.eta), r.Z, CarnahanStarlingZ(r.eta), 0.005));
  return s;
}

// The theory uses each density's own measured kT, not kT0. The bound is 2 %.
Section CollisionRate(const std::vector<DenseRun>& runs) {
  Section s{"2. Collision rate against Enskog",
            "The same runs as check 1. Collisions per particle per unit time, 2 C/(N t), "
            "against 4 n sigma^2 g(sigma) sqrt(pi kT/m) with g(sigma) = (1 - η/2)/(1 - η)^3 "
            "and the measured kinetic temperature.",
            {},
            0};
  for (const DenseRun& r : runs)
    s.rows.push_back(RelativeRow(Format("η = %.2g", r.eta), r.rate,
                                 EnskogCollisionRate(r.eta, kSigma, r.kT, kMass), 0.02));
  return s;
}

// A pass needs the mean blocking error divided by the spread over the seeds to lie in [0.6, 1.6].
// For example, 0.0010 / 0.0008 gives a ratio of 1.25, which passes.
Section ErrorBars(const std::vector<DenseRun>& runs) {
  Section s{"3. Error bars by blocking against the spread over seeds",
            "The same runs as check 1. Each seed's Z is also sampled ten times a mean free "
            "time and its standard error found by blocking (Flyvbjerg-Petersen, as the explorer "
            "reports it); the mean of those errors over the seeds is set against the standard "
            "deviation of the seeds' Z, which it estimates. Their ratio must lie between 0.6 "
            "and 1.6 (with 10 seeds the spread itself is known to about 25 %). In a dilute gas "
            "the collision virial over a time is the change of the sum of r.p less 2 K t, so "
            "its sum nearly telescopes and the error of the mean falls faster than 1/sqrt(t): "
            "successive samples are anticorrelated. With 100 samples a seed the blocks could "
            "not see it and overestimated the error 2.4 times at 0.1; with 1000 they reach "
            "the plateau from above, as the explorer's blocking takes it.",
            {},
            0};
  for (const DenseRun& r : runs) {
    const double ratio = r.blockingError.mean / r.seedSpread;
    s.rows.push_back({Format("η = %.2g", r.eta), Format("%.3g", r.blockingError.mean),
                      Format("%.3g", r.seedSpread), Format("ratio %.2f", ratio),
                      Format("%.2g", r.blockingError.error), "0.6 to 1.6",
                      ratio >= 0.6 && ratio <= 1.6});
  }
  return s;
}

// The error combines the contact term's error, scaled by 4η, with Z's error in quadrature. The row
// passes within three of that.
Section ContactTheorem(const std::vector<DenseRun>& runs) {
  Section s{"4. Contact value against the virial: Z = 1 + 4 η g(σ+)",
            "The same runs as check 1, g(r) counted at the end of every mean free time out to "
            "1.5 σ in bins of σ/50; g(σ+) extrapolated from the 8 bins beyond contact as the "
            "explorer does (a parabola through log g). 1 + 4 η g(σ+) against the virial's Z; "
            "the error is the two combined (each over the seeds), and the bound three of it.",
            {},
            0};
  for (const DenseRun& r : runs) {
    const double fromContact = 1 + 4 * r.eta * r.contact.mean;
    const double error = std::hypot(4 * r.eta * r.contact.error, r.Z.error);
    const double difference = fromContact - r.Z.mean;
    s.rows.push_back({Format("η = %.2g", r.eta), Format("%.5f", fromContact),
                      Format("%.5f", r.Z.mean), Format("%+.5f", difference), Format("%.5f", error),
                      Format("±%.5f", 3 * error), std::fabs(difference) <= 3 * error});
  }
  return s;
}

// Liu's equation of state (HardSpheres.h) follows the precise simulations of Kolafa, Labik
// and Malijevsky (Phys. Chem. Chem. Phys. 6 (2004) 2335) within about 1e-4 through the stable
// fluid, where Carnahan-Starling falls 0.1-0.2 % below them; the bound allows it 0.02 %.
constexpr double kLiuAccuracy = 0.0002;

// Rows below η = 0.44 are skipped. From the six dense runs this keeps 0.45 and 0.49, and in the
// "freezing" mode it keeps exactly the two runs given.
Section NearFreezing(const std::vector<DenseRun>& runs) {
  Section s{"8. Equation of state near freezing against Liu",
            "The same runs as check 1 at η = 0.45 and 0.49, melted from the lattice first (the "
            "lattice's pressure is lower: averaged from the start the summary's Z at 0.45 was "
            "0.6 % low). Theory: Liu's Z = (1 + η + η² - 8η³/13 - η⁴ + η⁵/2)/(1 - η)³ (H. Liu, "
            "Mol. Phys. 119 (2021) e1886364), which follows the precise simulations of Kolafa, "
            "Labík and Malijevský (Phys. Chem. Chem. Phys. 6 (2004) 2335) within about 1e-4, "
            "where Carnahan-Starling (CS) falls 0.1-0.2 % below them; Kolafa's equation of 1986 "
            "(K86, in Boublík and Nezbeda, Collect. Czech. Chem. Commun. 51 (1986) 2301) shown "
            "beside it. Bound: three times the statistical error and 0.02 % for the equation "
            "combined. No finite-size correction is applied (N = 10976).",
            {},
            0};
  for (const DenseRun& r : runs) {
    if (r.eta < 0.44) continue;
    const double theory = LiuZ(r.eta);
    // The bound is three times the relative statistical error and the equation's 0.02 %, added in
    // quadrature. For example, a relative error of 0.03 % gives 3 × sqrt(0.03² + 0.02²) % ≈ 0.11
    // %.
    const double bound = 3 * std::hypot(r.Z.error / theory, kLiuAccuracy);
    Row row = RelativeRow(Format("η = %.2f", r.eta), r.Z, theory, bound);
    // Replaces `RelativeRow`'s one-decimal bound text with two decimals, since these bounds are a
    // fraction of a percent.
    row.bound = Format("±%.2f %%", 100 * bound);
    row.theory += Format(" (K86 %.5f, CS %.5f)", Kolafa1986Z(r.eta), CarnahanStarlingZ(r.eta));
    s.rows.push_back(row);
  }
  return s;
}

// Enskog's shear viscosity, eta_0 (1/g + 0.8 b rho + 0.761 (b rho)^2 g) with b rho = 4 eta and
// eta_0 = 1.016 (5/16) sqrt(m kT / pi) / sigma^2 the dilute gas's.
double EnskogViscosity(double eta, double kT) {
  // g is Carnahan-Starling's contact value. The bracket is the one given above the function, with
  // bρ = 4η.
  const double g = CarnahanStarlingContact(eta);
  const double dilute =
      1.016 * 5.0 / 16 * std::sqrt(kMass * kT / std::numbers::pi) / (kSigma * kSigma);
  return dilute * (1 / g + 0.8 * 4 * eta + 0.761 * 16 * eta * eta * g);
}

// Yeh and Hummer (J. Phys. Chem. B 108 (2004) 15873): a periodic box of side L slows
// diffusion by xi kT / (6 pi eta_s L), xi = 2.837297.
double YehHummer(double eta, double kT) {
  // The side is recomputed with `SphereParams`' formula for `kSpheres`, so it matches the box that
  // checks 1 and 9 ran in.
  const double side = std::cbrt(kSpheres * std::numbers::pi / 6 / eta) * kSigma;
  return 2.837297 * kT / (6 * std::numbers::pi * EnskogViscosity(eta, kT) * side);
}

// Needs `runs` to hold the six dense densities in `kDensities` order: the second loop indexes
// runs[0] to runs[5].
Section Diffusion(const std::vector<DenseRun>& runs, const DenseRun& dilute) {
  Section s{"9. Self-diffusion",
            Format("The same runs as check 1, and the same at η = %.2f. The MSD is taken from "
                   "unwrapped positions at time origins every %ld samples, followed to %.0f mean "
                   "free times; D twice as the mean of the running D(t) over the upper half of the "
                   "lags: from the MSD's rise across it (Einstein) and from the velocity "
                   "autocorrelation integrated to each lag (Green-Kubo, exact between samples: "
                   "the integral of v is the displacement), each the mean over the origins of a "
                   "seed, then over the seeds. Rows: the "
                   "MSD against ⟨v²⟩t² at 0.001 and 0.01 mean free times (seed 1, before any "
                   "but a few collisions; bound 0.5 %%); Einstein against Green-Kubo (the "
                   "difference per seed, its error over the seeds, bound three of it); D at "
                   "η = %.2f against Enskog's 3/(8 n σ² g(σ)) sqrt(kT/(π m)), its first "
                   "approximation, which lies below the dilute gas's exact D; with the value "
                   "corrected to an infinite box by Yeh and Hummer's ξ kT/(6π η_s L) with "
                   "Enskog's viscosity shown, while the check is on D as measured (bound 5 %%); "
                   "and D/D_E so corrected at "
                   "each density against what Alder, "
                   "Gass and Wainwright (J. Chem. Phys. 53 (1970) 3813) found: above 1 at "
                   "moderate densities (the vortex behind a moving sphere), below 1 near "
                   "freezing (the cage), each by more than three errors; at 0.4, where the two "
                   "cross, the ratio is shown only. Enskog's viscosity is below the true one at "
                   "high density, so there the correction is an upper bound. Published values "
                   "of D at these densities are not yet set against these.",
                   dilute.eta, kMsdLongest / 8,
                   kProduction * static_cast<double>(kMsdLongest) / kSamples, dilute.eta),
            {},
            0};
  for (const DenseRun& r : runs) {
    // Every run holds seed 1's ballistic figures, but only η = 0.3 and 0.45 are shown. The exact
    // comparison works because `eta` is copied from the same literals.
    if (r.eta != 0.3 && r.eta != 0.45) continue;
    const double at[2] = {0.001, 0.01};
    for (int k = 0; k < 2; ++k) {
      const double difference = r.ballistic[k] - 1;
      s.rows.push_back({Format("ballistic, η = %.2f, t = %.3f τ", r.eta, at[k]),
                        Format("%.5f", r.ballistic[k]), "1", Format("%+.3f %%", 100 * difference),
                        "—", "±0.5 %", std::fabs(difference) <= 0.005});
    }
  }
  // The dilute run comes first, then each dense density. Each row passes when the mean per-seed
  // gap between Einstein and Green-Kubo lies within three of its errors.
  for (const DenseRun* r : {&dilute, &runs[0], &runs[1], &runs[2], &runs[3], &runs[4], &runs[5]}) {
    s.rows.push_back({Format("Einstein vs Green-Kubo, η = %.2f", r->eta),
                      Format("%.5f", r->einstein.mean), Format("%.5f", r->greenKubo.mean),
                      Format("%+.5f", r->gap.mean), Format("%.5f", r->gap.error),
                      Format("±%.5f", 3 * r->gap.error),
                      std::fabs(r->gap.mean) <= 3 * r->gap.error});
  }
  // Alder, Gass and Wainwright (J. Chem. Phys. 53 (1970) 3813) found D above Enskog's at
  // moderate densities, where the vortex behind a moving sphere pushes it on, and below it
  // near freezing, where its neighbours cage it; in between the two cross.
  for (const DenseRun& r : runs) {
    const double enskog = EnskogDiffusion(r.eta, kSigma, r.kT, kMass);
    // The measured D plus the Yeh-Hummer finite-box term, over Enskog's D at the run's kT.
    const double ratio = (r.einstein.mean + YehHummer(r.eta, r.kT)) / enskog;
    Row row{Format("D / D_E, η = %.2f (Yeh-Hummer %+.4f)", r.eta, YehHummer(r.eta, r.kT)),
            Format("%.4f", ratio),
            "",
            "",
            Format("%.4f", r.einstein.error / enskog),
            "",
            true};
    // With `kDensities`, η = 0.1, 0.2 and 0.3 must lie above 1, 0.45 and 0.49 below 1, and 0.4 is
    // only shown.
    if (r.eta <= 0.35) {
      row.theory = "above 1";
      row.bound = "> 1";
      // Passes only if the ratio stays above 1 even after three errors are taken off. An error of
      // 0.01 needs a ratio above 1.03.
      row.pass = ratio - 3 * r.einstein.error / enskog > 1;
    } else if (r.eta >= 0.44) {
      row.theory = "below 1";
      row.bound = "< 1";
      row.pass = ratio + 3 * r.einstein.error / enskog < 1;
    } else {
      row.theory = "near 1";
      row.bound = "—";
      row.shown = true;
    }
    s.rows.push_back(row);
  }
  const double enskog = EnskogDiffusion(dilute.eta, kSigma, dilute.kT, kMass);
  // The check is on D as measured, within 5 % of Enskog.
  s.rows.push_back(RelativeRow(Format("D, η = %.2f", dilute.eta), dilute.einstein, enskog, 0.05));
  Estimate corrected = dilute.einstein;
  corrected.mean += YehHummer(dilute.eta, dilute.kT);
  Row row = RelativeRow(Format("D, η = %.2f, infinite box (Yeh-Hummer %+.4f)", dilute.eta,
                               YehHummer(dilute.eta, dilute.kT)),
                        corrected, enskog, 0.05);
  // The corrected value gets the same comparison but is only shown, with no bound.
  row.bound = "—";
  row.shown = true;
  s.rows.push_back(row);
  return s;
}

// --- Point gas in walls ---------------------------------------------------------------------

// Wall pressure over NkT/V on the x, y and z walls and on all six.
std::array<double, 4> WallPressureRatios(std::uint32_t seed) {
  // All other parameters keep the defaults described in the comment.
  GasParams p;  // the classic gas: 10^4 points of mass 250 in a box of 10
  GasState start = AllocateGas(p.N);
  ClassicRand rand{seed};
  StartSpec spec;
  spec.init = InitKind::Random;  // with points, the classic uniform start
  DrawStart(start, p, spec, rand);
  EventSystem s = MakeEventSystem(p, start.X, start.V);
  // Twenty slices of 100 time units each.
  AdvanceFor(s, kWallTime, kWallTime / 20);
  const Box box = BoxOf(p);
  // NkT / V, with NkT = 2 KE / 3 read at the end of the run.
  const double ideal = 2 * KineticEnergy(s) / 3 / Volume(box);
  const auto& w = s.counts.wallMomentum;
  const std::array<double, 3> faces = FaceAreas(box);
  std::array<double, 4> ratio{};
  // For axis a, walls 2a and 2a+1 are taken as the opposite pair. Their summed momentum, over time
  // and two faces of area `faces[a]`, gives that axis's pressure.
  for (int a = 0; a < 3; ++a) ratio[a] = (w[2 * a] + w[2 * a + 1]) / (s.elapsed * 2 * faces[a]);
  ratio[3] = std::accumulate(w.begin(), w.end(), 0.0) / (s.elapsed * WallArea(box));
  // Dividing by NkT/V makes 1 the ideal-gas value in every entry.
  for (double& r : ratio) r /= ideal;
  return ratio;
}

// Each of the four figures is averaged over eight seeds.
Section WallPressure() {
  const auto start = Clock::now();
  std::array<std::vector<double>, 4> ratios;
  for (std::uint32_t seed = 1; seed <= kWallSeeds; ++seed) {
    const auto r = WallPressureRatios(seed);
    for (int k = 0; k < 4; ++k) ratios[k].push_back(r[k]);
    Progress(Format("point gas, seed %u: P/(NkT/V) = %.5f", seed, r[3]));
  }
  Section s{"5. Wall pressure of a point gas",
            Format("N = 10^4 points (r = 0) of mass 250 in walls, box 10 × 10 × 10, the classic "
                   "uniform velocity components with the drift removed, run for t = %.0f. "
                   "Measured: momentum handed to the walls / (t × wall area), over NkT/V with "
                   "NkT = 2 KE/3. Statistical error: standard error of the mean over %u "
                   "independent seeds; a row passes within 3 standard errors. The x, y and z "
                   "rows also carry the anisotropy of each seed's draw.",
                   kWallTime, kWallSeeds),
            {},
            0};
  const char* names[4] = {"x walls", "y walls", "z walls", "all walls"};
  for (int k = 0; k < 4; ++k) {
    const Estimate e = MeanAndError(ratios[k]);
    const double difference = e.mean - 1;
    // A row passes when its mean lies within three standard errors of 1. The bound text is 300 ×
    // error, which is three errors in percent.
    s.rows.push_back({names[k], Format("%.6f", e.mean), "1", Format("%+.4f %%", 100 * difference),
                      Format("%.4f %%", 100 * e.error), Format("±%.4f %%", 300 * e.error),
                      std::fabs(difference) <= 3 * e.error});
  }
  s.seconds = Seconds(start);
  return s;
}

// --- Conservation -------------------------------------------------------------------------

coord3D Momentum(const EventSystem& s, std::vector<coord3D>& X, std::vector<coord3D>& V) {
  // Fills `X` and `V` through `ReadState`, then sums m v over all particles.
  ReadState(s, X, V);
  coord3D P{0, 0, 0};
  for (const coord3D& v : V) P = VectorSum(P, VectorNumbIncrease(s.m, v));
  return P;
}

Section Conservation() {
  const auto start = Clock::now();
  const double eta = 0.3;
  const GasParams p = SphereParams(eta);
  EventSystem s = LatticeStart(p, VelocityKind::Maxwell, 11);
  std::vector<coord3D> X, V;
  const double E0 = KineticEnergy(s);
  const coord3D P0 = Momentum(s, X, V);
  // N times the thermal momentum m sqrt(kT/m). With m = 1 and N = 10976 this is 10976, so the
  // momentum drifts are per this scale.
  const double scale = s.m * s.N * std::sqrt(kT0 / s.m);
  double dE = 0;
  double dP[3] = {0, 0, 0};
  const double slice = EnskogMeanFreeTime(eta, kSigma, kT0, kMass);
  // Checks happen every 10 mean free times. That is about 10 × N / 2 ≈ 55000 pair collisions each,
  // so roughly 180 checks are made before 1e7.
  while (static_cast<double>(s.counts.pairCollisions) < kConservedCollisions) {
    AdvanceFor(s, 10 * slice, slice);
    // The largest deviation seen at any check is kept, not only the last one.
    dE = std::max(dE, std::fabs(KineticEnergy(s) - E0) / E0);
    const coord3D P = Momentum(s, X, V);
    dP[0] = std::max(dP[0], std::fabs(P.x - P0.x) / scale);
    dP[1] = std::max(dP[1], std::fabs(P.y - P0.y) / scale);
    dP[2] = std::max(dP[2], std::fabs(P.z - P0.z) / scale);
  }
  Progress(Format("conservation: %.3g pair collisions, max dE/E = %.2e",
                  static_cast<double>(s.counts.pairCollisions), dE));
  Section c{"6. Conservation of energy and momentum",
            Format("Periodic cube, η = 0.3, N = %u, lattice start with Maxwell velocities, "
                   "%.3g pair collisions, sampled every 10 collisions per particle. Measured: the "
                   "largest |E - E0|/E0 of the kinetic energy, and for each component of the "
                   "total momentum P = sum of m v (from the particle states) the largest "
                   "|P - P0|/(m N sqrt(kT/m)). Exact laws: no statistical error, only rounding.",
                   kSpheres, static_cast<double>(s.counts.pairCollisions)),
            {},
            0};
  // Exact conservation makes the theory 0, so the difference column repeats the measured
  // deviation.
  auto row = [](const std::string& name, double measured, double bound) {
    return Row{name,
               Format("%.2e", measured),
               "0",
               Format("%.2e", measured),
               "—",
               Format("%.0e", bound),
               measured <= bound};
  };
  // The energy may drift by at most 1e-10 relative, and each momentum component by at most 1e-12
  // of the scale.
  c.rows.push_back(row("kinetic energy", dE, 1e-10));
  const char* axes[3] = {"x", "y", "z"};
  for (int a = 0; a < 3; ++a) c.rows.push_back(row(Format("momentum %s", axes[a]), dP[a], 1e-12));
  c.seconds = Seconds(start);
  return c;
}

// --- Relaxation to Maxwell-Boltzmann --------------------------------------------------------

// The 3N velocity components, drift-free, in units of the measured sqrt(kT/m).
std::vector<double> ScaledComponents(const EventSystem& s) {
  std::vector<coord3D> X, V;
  ReadState(s, X, V);
  coord3D drift{0, 0, 0};
  for (const coord3D& v : V) drift = VectorSum(drift, v);
  // The mean velocity is subtracted before the spread is taken, so a drift neither widens nor
  // shifts the distribution being tested.
  drift = VectorNumbIncrease(1.0 / s.N, drift);
  double squares = 0;
  for (coord3D& v : V) {
    v = VectorDif(v, drift);
    squares += VectScalIncrease(v, v);
  }
  // The spread is the root-mean-square component after drift removal. Each component divided by it
  // has unit variance by construction.
  const double spread = std::sqrt(squares / (3.0 * s.N));
  std::vector<double> c;
  c.reserve(3 * V.size());
  for (const coord3D& v : V) c.insert(c.end(), {v.x / spread, v.y / spread, v.z / spread});
  return c;
}

Section Relaxation() {
  const auto start = Clock::now();
  const double eta = 0.2;
  const GasParams p = SphereParams(eta);
  EventSystem s = LatticeStart(p, VelocityKind::Uniform, 21);
  // The distance at the start, from uniform velocity components. It should be large enough to
  // reject.
  const double D0 = NormalKsDistance(ScaledComponents(s));
  const double slice = EnskogMeanFreeTime(eta, kSigma, kT0, kMass);
  AdvanceFor(s, EquilibrationOf(eta) * slice, slice);
  const double D1 = NormalKsDistance(ScaledComponents(s));
  // Each pair collision involves two spheres, so collisions per particle is 2C / N.
  const double collisions = 2.0 * static_cast<double>(s.counts.pairCollisions) / s.N;
  Progress(Format("relaxation: D = %.4f at the start, %.4f after %.1f collisions per particle", D0,
                  D1, collisions));
  const double root = std::sqrt(3.0 * s.N);
  // The 5 % critical Kolmogorov-Smirnov distance for 3N = 32928 components: 1.36 / 181.5 ≈ 0.0075.
  const double critical = 1.36 / root;
  Section c{"7. Relaxation to Maxwell-Boltzmann",
            Format("Periodic cube, η = 0.2, N = %u, lattice start with uniform velocity "
                   "components (drift removed, scaled to kT = 1). Kolmogorov-Smirnov distance D "
                   "of the 3N velocity components, drift-free and divided by the measured "
                   "sqrt(kT/m), from the standard normal. The sample is Maxwellian at the 5 %% "
                   "level when sqrt(3N) D < 1.36; the start must be rejected, to show the test "
                   "can tell. Statistical error: the typical D of a true normal sample, "
                   "0.87/sqrt(3N). Scaling by the measured spread makes the test conservative.",
                   kSpheres),
            {},
            0};
  // `rejected` sets which side of the critical value passes. The start must lie above it and the
  // relaxed gas below it.
  auto row = [&](const std::string& name, double D, bool rejected) {
    return Row{name,
               Format("%.4f", D),
               "0",
               Format("sqrt(3N) D = %.2f", root * D),
               Format("%.4f", 0.87 / root),
               Format("%s %.4f", rejected ? ">" : "<", critical),
               rejected ? D > critical : D < critical};
  };
  c.rows.push_back(row("start (uniform components)", D0, true));
  c.rows.push_back(row(Format("after %.1f collisions per particle", collisions), D1, false));
  c.seconds = Seconds(start);
  return c;
}

// --- Dense starts grown -------------------------------------------------------------------

// Growth's own runs: slow enough for a fluid, fast enough for a glass.
constexpr double kSlowGrowth = 0.02, kFastGrowth = 1;
// Collisions per particle a grown fluid is run before it is measured: a tenth of what the
// lattice needs at 0.45.
constexpr double kGrownEquilibration = 100;

struct GrownStart {
  GasState s;
  GrowthOutcome outcome;
  double seconds = 0;
};

// Points with Maxwell velocities at kT = 1 grown to the spheres of p.
GrownStart Grow(const GasParams& p, double rate, std::uint32_t seed) {
  const auto start = Clock::now();
  GasParams points = p;
  points.r = 0;
  // The state is sized for p.N. The outcome is filled by `GrowSpheres` and the time after it.
  GrownStart g{AllocateGas(p.N), {}, 0};
  ClassicRand rand{seed};
  StartSpec spec;
  spec.velocities = VelocityKind::Maxwell;
  spec.temperature = kT0 / kBoltzmann;
  // The start is drawn for points (r = 0), so it ignores the final radius. `GrowSpheres` then
  // grows the spheres to p's radius.
  DrawStart(g.s, points, spec, rand);
  g.outcome = GrowSpheres(p, rate, g.s.X, g.s.V);
  g.seconds = Seconds(start);
  return g;
}

// `melted` must be the lattice-melted run at η = 0.45. `main` passes dense[4], or a fresh
// `RunDense(0.45)` in the "grown" mode.
Section GrownStarts(const DenseRun& melted) {
  const auto start = Clock::now();
  Section s{
      "10. Dense starts grown by Lubachevsky-Stillinger",
      Format("`--init grow`: points with Maxwell velocities at kT = 1 in the periodic cube "
             "of check 1 (N = %u), their diameters grown together under event dynamics, "
             "sigma = G t, each collision sending the pair apart as fast as it closed seen "
             "from the growing surfaces, the velocities scaled back to kT = 1 every "
             "hundred or so collisions a sphere. G in thermal speeds sqrt(kT/m): %.2f (slow) and "
             "%.0f (fast). Rows: (a) Z of a fluid grown slowly to η = 0.45, run %.0f "
             "collisions per particle and measured as in check 1 over %u seeds, against the "
             "lattice-melted Z of check 1 (bound three combined errors); (b) the share of "
             "crystal-like spheres by Steinhardt's q6 as ten Wolde, Ruiz-Montero and Frenkel "
             "count them (neighbours within 1.4 σ; two connected when their normalised q6 "
             "vectors' product exceeds 0.7; crystal-like with at least 7 connections), for a "
             "fast growth to 0.60 (bound 5 %%), the slow fluid at 0.45 (shown), and an FCC "
             "lattice at 0.60, which must be all but wholly crystal-like for the measure to "
             "be trusted (bound 99 %%); (c) growth to 0.55 and 0.60 reached without overlap, "
             "with the wall-clock time it took on one thread and the collisions per sphere.",
             kSpheres, kSlowGrowth, kFastGrowth, kGrownEquilibration, kDenseSeeds),
      {},
      0};
  // (a) The equation of state of a grown fluid.
  std::vector<double> Z;
  for (std::uint32_t seed = 1; seed <= kDenseSeeds; ++seed) {
    const GasParams p = SphereParams(0.45);
    // Seeds 101 to 110, apart from the lattice runs' seeds 1 to 10.
    GrownStart g = Grow(p, kSlowGrowth, 100 + seed);
    EventSystem es = MakeEventSystem(p, g.s.X, g.s.V);
    // Equilibrated for 100 collisions per particle, a tenth of the 1000 that the lattice gets at
    // 0.45.
    const DenseSample r = MeasureDense(es, p, 0.45, kGrownEquilibration, nullptr);
    Progress(Format("grown to η = 0.45, seed %u: grown in %.1f s, Z = %.5f", seed, g.seconds, r.Z));
    Z.push_back(r.Z);
  }
  const Estimate grown = MeanAndError(Z);
  // The grown and melted errors are combined in quadrature. The row passes when the two Z lie
  // within three of that.
  const double error = std::hypot(grown.error, melted.Z.error);
  const double difference = grown.mean - melted.Z.mean;
  s.rows.push_back({"(a) Z at η = 0.45, grown vs melted", Format("%.5f", grown.mean),
                    Format("%.5f", melted.Z.mean), Format("%+.5f", difference),
                    Format("%.5f", error), Format("±%.5f", 3 * error),
                    std::fabs(difference) <= 3 * error});
  // (b) Amorphous or crystal.
  auto crystalRow = [](const std::string& name, double fraction, const std::string& bound,
                       bool pass, bool shown) {
    // The theory and difference columns stay empty: only the measured share and its bound are
    // shown.
    return Row{name, Format("%.2f %%", 100 * fraction), "", "", "—", bound, pass, shown};
  };
  const GasParams dense = SphereParams(0.60);
  const GrownStart glass = Grow(dense, kFastGrowth, 7);
  const double glassShare = CountCrystalLike(dense, glass.s.X).Fraction();
  s.rows.push_back(crystalRow("(b) crystal-like, fast growth to 0.60", glassShare, "< 5 %",
                              glass.outcome.end == GrowthEnd::Reached && glassShare < 0.05, false));
  const GrownStart fluid = Grow(SphereParams(0.45), kSlowGrowth, 101);
  s.rows.push_back(crystalRow("(b) crystal-like, slow growth to 0.45",
                              CountCrystalLike(SphereParams(0.45), fluid.s.X).Fraction(), "—", true,
                              true));
  GasState lattice = AllocateGas(dense.N);
  ClassicRand rand{1};
  // A perfect lattice at 0.60 checks that the measure finds a crystal where one surely is.
  DrawStart(lattice, dense, StartSpec{InitKind::Lattice, VelocityKind::Maxwell, {}}, rand);
  const double latticeShare = CountCrystalLike(dense, lattice.X).Fraction();
  s.rows.push_back(crystalRow("(b) crystal-like, FCC lattice at 0.60", latticeShare, "> 99 %",
                              latticeShare > 0.99, false));
  // (c) How far and how fast.
  for (const double eta : {0.55, 0.60}) {
    for (const double rate : {kSlowGrowth, kFastGrowth}) {
      const GasParams p = SphereParams(eta);
      const GrownStart g = Grow(p, rate, 3);
      // Reaching the density is not enough on its own: the final positions must also have no
      // overlapping pair.
      const bool reached = g.outcome.end == GrowthEnd::Reached && !FindOverlap(p, g.s.X);
      // Collisions per sphere, 2C / N, since each collision involves two spheres.
      const double perSphere = 2.0 * static_cast<double>(g.outcome.pairCollisions) / p.N;
      Progress(Format("grown to η = %.2f at G = %.2f: %s in %.1f s", eta, rate,
                      reached ? "reached" : "NOT reached", g.seconds));
      s.rows.push_back({Format("(c) growth to η = %.2f at G = %g", eta, rate),
                        Format("%.4f in %.1f s", g.outcome.packingFraction, g.seconds),
                        Format("%.2f", eta), Format("%.0f collisions a sphere", perSphere), "—",
                        "reached, no overlap", reached});
    }
  }
  s.seconds = Seconds(start);
  return s;
}

// --- A slit between walls ------------------------------------------------------------------

// Periodic along x and y, walls across z: wide enough that the middle of the slit is bulk fluid,
// the layers at each wall having died out some sigma before it.
constexpr double kSlitSide = 10, kSlitWidth = 20;
constexpr std::uint32_t kSlitSpheres = 1100;  // the bulk at about eta = 0.3
constexpr double kSlitMiddle = 10;        // the middle's width: 4.5 sigma from each contact plane
constexpr double kSlitContactBin = 0.02;  // sigma: the density at contact, from the wall out
// Each slit figure is averaged over eight seeds.
constexpr std::uint32_t kSlitSeeds = 8;
// Unlike the dense runs, these are plain time units: 200 equilibrated, 1000 measured, sampled
// every 0.5, which gives 2000 samples.
constexpr double kSlitEquilibration = 200, kSlitProduction = 1000, kSlitSample = 0.5;

// Periodic along x and y, with walls across z, in a 10 × 10 × 20 box.
GasParams SlitParams() {
  GasParams p;
  p.N = kSlitSpheres;
  p.m = kMass;
  p.r = kSigma / 2;
  p.boundary = {Boundary::Periodic, Boundary::Periodic, Boundary::Walls};
  p.Xmax = p.Ymax = kSlitSide;
  p.Zmax = kSlitWidth;
  return p;
}

struct SlitSample {
  double wall, middle, contact, kT;  // pressure, densities of the middle and at contact
};

SlitSample RunSlitSeed(std::uint32_t seed) {
  const GasParams p = SlitParams();
  EventSystem s = LatticeStart(p, VelocityKind::Maxwell, seed);
  // Advanced in slices of one time unit.
  AdvanceFor(s, kSlitEquilibration, 1);
  const EventCounts before = s.counts;
  const double t0 = s.elapsed;
  std::vector<coord3D> X, V;
  std::uint64_t middle = 0, contact[2] = {0, 0};
  const auto samples = std::lround(kSlitProduction / kSlitSample);
  for (long k = 0; k < samples; ++k) {
    Advance(s, kSlitSample);
    ReadState(s, X, V);
    for (const coord3D& x : X) {
      // Counts the centres within 5 of the mid-plane z = 10, summed over every sample.
      middle += std::fabs(x.z - p.Zmax / 2) < kSlitMiddle / 2;
      // Two bins from each wall's contact plane out.
      const double out = std::min(x.z - p.r, p.Zmax - p.r - x.z) / kSlitContactBin;
      if (out < 2) ++contact[out < 1 ? 0 : 1];
    }
  }
  // The area of one face across z.
  const double t = s.elapsed - t0, area = FaceAreas(BoxOf(p))[2];
  const double n = static_cast<double>(samples);
  const auto& w = s.counts.wallMomentum;
  // Walls 4 and 5 are the pair across z, by the same 2a, 2a+1 order as the wall-pressure check.
  // Their momentum over twice the area and the time is the pressure on one wall.
  return {(w[4] - before.wallMomentum[4] + w[5] - before.wallMomentum[5]) / (2 * area * t),
          static_cast<double>(middle) / (n * area * kSlitMiddle),
          // The profile falls steeply from contact: a line through the two bins' middles.
          (1.5 * static_cast<double>(contact[0]) - 0.5 * static_cast<double>(contact[1])) /
              (n * 2 * area * kSlitContactBin),
          // The walls take z momentum, but the total momentum along x and y stays 0: 3N - 2
          // degrees of freedom share the kinetic energy.
          2 * KineticEnergy(s) / (3.0 * p.N - 2)};
}

// The bulk pressure at number density n by Kolafa's equation of 1986.
double BulkPressure(double n, double kT) {
  // The packing fraction that goes into Kolafa's Z is η = n π σ³ / 6.
  return n * kT * Kolafa1986Z(n * std::numbers::pi * kSigma * kSigma * kSigma / 6);
}

Section Slit() {
  const auto start = Clock::now();
  const GasParams p = SlitParams();
  // `p.N / reached` is the mean density of centres over this volume. It gives the pressure shown
  // as the alternative.
  const double reached = ReachedVolume(BoxOf(p), p.r);
  std::vector<double> wall, bulk, gap, mean, middle, contact;
  for (std::uint32_t seed = 1; seed <= kSlitSeeds; ++seed) {
    const SlitSample r = RunSlitSeed(seed);
    // The contact theorem makes the wall's pressure kT times the density at contact, and the
    // normal pressure is the same across the slit, so it is the bulk pressure of the fluid in
    // the middle: the density of the middle is the one the equation of state takes, not N over
    // the volume the centres reach, which counts the layers the walls pack besides.
    const double atMiddle = BulkPressure(r.middle, r.kT);
    wall.push_back(r.wall);
    bulk.push_back(atMiddle);
    gap.push_back(r.wall - atMiddle);
    // The pressure from that mean density, kept only for a shown row.
    mean.push_back(BulkPressure(p.N / reached, r.kT));
    middle.push_back(r.middle);
    // Multiplying by kT turns the contact density into a pressure, by the contact theorem.
    contact.push_back(r.contact * r.kT);
    Progress(Format("slit, seed %u: wall pressure %.5f, bulk at the middle density %.5f (n = %.5f)",
                    seed, r.wall, atMiddle, r.middle));
  }
  // `d` is taken over the per-seed differences. The pass test uses its error, not a combination of
  // P's and the theory's errors.
  const Estimate P = MeanAndError(wall), theory = MeanAndError(bulk), d = MeanAndError(gap);
  const Estimate n = MeanAndError(middle), atContact = MeanAndError(contact);
  const Estimate averaged = MeanAndError(mean);
  Section s{
      "11. Wall pressure of a hard-sphere slit",
      Format("N = %u hard spheres (m = 1, sigma = 1) between walls across z, periodic along x "
             "and y: %.0f × %.0f × %.0f, the centres within [0.5, %.1f] along z (packing fraction "
             "%.3f of that volume), started on an FCC lattice with Maxwell velocities at kT = 1, "
             "run for t = %.0f and measured for t = %.0f, the positions sampled every %.1f. "
             "Measured: the momentum handed to the two walls / (t × their area); kT = 2 KE / (3N "
             "- 2), the walls taking z momentum while x and y keep theirs; n, the density of the "
             "centres in the middle %.0f sigma. Theory: the contact theorem makes the pressure on "
             "a hard wall kT times the density of centres at contact, and the normal pressure is "
             "the same across the slit: on the walls it is the bulk pressure of the fluid in the "
             "middle, n kT Z(η) at η = n π σ³/6 by Kolafa's equation of 1986 (K86, check 8). The "
             "mean density over the volume the "
             "centres reach also counts the layers the walls pack, and gives another pressure "
             "(shown). Statistical error: standard error of the mean over %u seeds, of the "
             "difference taken seed by seed; the row passes within three.",
             kSlitSpheres, p.Xmax, p.Ymax, p.Zmax, p.Zmax - p.r,
             p.N * std::numbers::pi / 6 / reached, kSlitEquilibration, kSlitProduction, kSlitSample,
             kSlitMiddle, kSlitSeeds),
      {},
      0};
  // Passes when the mean per-seed difference lies within three of its standard errors.
  s.rows.push_back({"wall pressure vs the bulk's at the middle density", Format("%.5f", P.mean),
                    Format("%.5f", theory.mean), Format("%+.5f", d.mean), Format("%.5f", d.error),
                    Format("±%.5f", 3 * d.error), std::fabs(d.mean) <= 3 * d.error});
  s.rows.push_back({"middle density n", Format("%.5f", n.mean),
                    Format("%.5f (N over the volume reached)", p.N / reached),
                    Format("%+.5f", n.mean - p.N / reached), Format("%.5f", n.error), "—", true,
                    true});
  s.rows.push_back({"kT × density at contact (two bins of 0.02 sigma)",
                    Format("%.5f", atContact.mean), Format("%.5f (the wall pressure)", P.mean),
                    Format("%+.5f", atContact.mean - P.mean), Format("%.5f", atContact.error), "—",
                    true, true});
  s.rows.push_back({"bulk pressure at N over the volume reached", Format("%.5f", averaged.mean),
                    Format("%.5f (the wall pressure)", P.mean),
                    Format("%+.5f", averaged.mean - P.mean), "—", "—", true, true});
  s.seconds = Seconds(start);
  return s;
}

// --- Transport coefficients -------------------------------------------------------------

// 4 * 8^3: a perfect FCC lattice fills the cube.
constexpr std::uint32_t kTransportSpheres = 2048;
// Check 12's densities. Only the first two, at or below `kEnskogDilute`, are held to a bound.
constexpr double kTransportDensities[] = {0.05, 0.1, 0.2, 0.3, 0.4, 0.45};
// Each run's production in mean free times, cut into stretches of kTransportWindow.
constexpr double kTransportProduction = 12000;
// 12000 / 50 gives 240 stretches to block over.
constexpr double kTransportWindow = 50;
// Where Enskog's theory is close to exact: the ring collisions it leaves out are of order eta.
constexpr double kEnskogDilute = 0.1;

struct TransportRun {
  double eta = 0, kT = 0;
  gasbox::BlockEstimate shear, bulk, heat;
};

// One lattice melted, then measured as the explorer's --transport measures it.
TransportRun RunTransport(double eta) {
  GasParams p = SphereParams(eta);
  p.N = kTransportSpheres;
  // The smaller N needs its own box: the same formula as `SphereParams`, with 2048 spheres.
  p.Xmax = p.Ymax = p.Zmax = std::cbrt(kTransportSpheres * std::numbers::pi / 6 / eta);
  const double tau = EnskogMeanFreeTime(eta, kSigma, kT0, kMass);
  // Sampled twice a mean free time, giving llround(12000 τ / (τ/2)) = 24000 samples below.
  p.dt = tau / 2;
  EventSystem s = LatticeStart(p, VelocityKind::Maxwell, 1);
  AdvanceFor(s, EquilibrationOf(eta) * tau, tau);
  TransportObservable transport(p, {kTransportWindow * tau, 0});
  std::vector<coord3D> X, V;
  ReadState(s, X, V);
  // The moments start from the state at the end of equilibration, at time index 0.
  transport.Begin(0, {&p, &X, &V, nullptr});
  // Every collision the engine reports is handed to the observable. `s.report` points at this
  // local sink, and it is cleared below before the sink goes out of scope.
  const CollisionSink sink = [&transport](const Collision& c) { transport.Collide(c); };
  s.report = &sink;
  // The same default-built sample, figures and sums are passed to every `Record` call. Only the
  // time index changes.
  const Sample sample;
  const SampleFigures figures;
  const RunSums sums;
  const auto samples = std::llround(kTransportProduction * tau / p.dt);
  for (std::int64_t t = 1; t <= samples; ++t) {
    Advance(s, p.dt);
    transport.Record({t, sample, figures, sums, {}});
  }
  s.report = nullptr;
  return {eta, MeasuredKT(s), transport.Shear(), transport.Bulk(), transport.Conductivity()};
}

Section Transport(const std::vector<TransportRun>& runs, double seconds) {
  Section s{
      "12. Transport coefficients against Enskog",
      Format("Periodic cube, N = %u hard spheres (m = 1, sigma = 1) melted from an FCC lattice "
             "as in check 1, then %.0f mean free times measured as `--transport` measures "
             "them: the momentum and energy each collision carries across, integrated "
             "exactly between collisions into Einstein-Helfand moments over stretches of %.0f "
             "mean free times; each stretch's estimate is the growth of its moment's square "
             "between its halves and the whole (which drops the moment's offset), and the "
             "error is by blocking over the stretches (one seed a density). Theory: Enskog's "
             "coefficients with Carnahan-Starling's contact value, the dilute gas's higher "
             "Sonine corrections 1.016 (viscosity) and 1.025 (conductivity) included "
             "(Chapman and Cowling; the form of Alder, Gass and Wainwright, J. Chem. Phys. 53 "
             "(1970) 3813). Rows at η ≤ %.1f must agree within three errors and 3 %% (the "
             "correlated collisions Enskog leaves out are of order η there); at higher "
             "densities the ratio to Enskog is shown. Published molecular-dynamics values "
             "at these densities are not yet set beside them (no source's table was at hand "
             "when this check was written), and no finite-size correction is applied.",
             kTransportSpheres, kTransportProduction, kTransportWindow, kEnskogDilute),
      {},
      seconds};
  for (const TransportRun& r : runs) {
    const struct {
      const char* name;
      const gasbox::BlockEstimate& e;
      double theory;
    } figures[] = {
        {"shear viscosity", r.shear, EnskogShearViscosity(r.eta, kSigma, r.kT, kMass)},
        {"bulk viscosity", r.bulk, EnskogBulkViscosity(r.eta, kSigma, r.kT, kMass)},
        {"thermal conductivity", r.heat,
         EnskogThermalConductivity(r.eta, kSigma, r.kT, kMass, kBoltzmann)},
    };
    for (const auto& f : figures) {
      const Estimate measured{f.e.mean, f.e.error};
      // Three relative errors and 3 % are added in quadrature. For example, a relative error of
      // 0.5 % gives sqrt(1.5² + 3²) ≈ 3.35 %.
      const double bound = std::hypot(3 * f.e.error / f.theory, 0.03);
      Row row = RelativeRow(Format("%s, η = %.2f", f.name, r.eta), measured, f.theory, bound);
      row.difference += Format(" (ratio %.3f)", f.e.mean / f.theory);
      // Without a blocking plateau, the error shown is only a lower bound.
      if (!f.e.plateau) row.error = Format("≥%.3f %% (not settled)", 100 * f.e.error / f.theory);
      // At η = 0.05 and 0.1 a row must pass its bound and have settled. At higher densities it is
      // only shown.
      if (r.eta > kEnskogDilute) {
        row.bound = "—";
        row.shown = true;
      } else {
        row.pass = row.pass && f.e.plateau;
      }
      s.rows.push_back(row);
    }
  }
  return s;
}

std::vector<TransportRun> RunTransports() {
  std::vector<TransportRun> runs;
  // One lattice run per density, each with seed 1.
  for (double eta : kTransportDensities) {
    runs.push_back(RunTransport(eta));
    const TransportRun& r = runs.back();
    Progress(Format("η = %.2f: shear %.5f ± %.5f, bulk %.5f ± %.5f, conductivity %.5f ± %.5f", eta,
                    r.shear.mean, r.shear.error, r.bulk.mean, r.bulk.error, r.heat.mean,
                    r.heat.error));
  }
  return runs;
}

// --- Report ---------------------------------------------------------------------------------

// --- Spheres of several sizes ---------------------------------------------------------------

constexpr std::uint32_t kMixSpheres = 4000;
// Each binary mixture case and density is averaged over four seeds.
constexpr std::uint32_t kMixSeeds = 4;
constexpr double kMixDensities[] = {0.2, 0.3, 0.4, 0.45};
// Mean free times of the one-size gas at the same eta: to forget the growth, then measured.
constexpr double kMixEquilibration = 20, kMixProduction = 150;
// The polydisperse fluid's Z, from one seed.
constexpr double kPolyProduction = 600;
// Long enough for a one-size gas to crystallise (it took about 15000 collisions a sphere at this
// density when the check was written).
constexpr double kCrystalDensity = 0.56, kCrystalRun = 16000;
constexpr long kMixSamples = 120;

struct MixtureCase {
  double ratio;  // small diameter over large
  double large;  // number fraction of the large spheres
};
// Two size ratios, each with the large spheres at half or a fifth of N.
constexpr MixtureCase kMixtures[] = {{0.6, 0.5}, {0.6, 0.2}, {0.3, 0.5}, {0.3, 0.2}};

// A periodic cube of N spheres, of the species' radii (largest first) or spread around one
// radius, at packing fraction eta.
struct MixedGas {
  GasParams p;
  ParticleSizes sizes;
};

MixedGas MixedGasOf(const Mixture& given, std::uint32_t N, double eta, std::uint32_t seed) {
  MixedGas g;
  g.p.N = N;
  g.p.m = kMass;
  g.p.boundary = kAllPeriodic;
  g.p.mix = given;
  // `SpeciesCounts` splits N by the composition, and the result is written into each species'
  // count before the sizes are drawn.
  const std::vector<std::uint32_t> counts = SpeciesCounts(N, given.composition);
  for (std::size_t k = 0; k < counts.size(); ++k) g.p.mix.species[k].count = counts[k];
  g.sizes = DrawSizes(g.p.mix, N, seed);
  // The total sphere volume sets the box: the side is cbrt(volume / η), so the packing fraction is
  // exactly η for the sizes drawn.
  g.p.mix.volume = SphereVolume(g.sizes);
  // The gas's single radius is set to its largest sphere's radius.
  g.p.r = LargestRadius(g.sizes);
  g.p.Xmax = g.p.Ymax = g.p.Zmax = std::cbrt(g.p.mix.volume / eta);
  return g;
}

// The large species comes first, as `MixedGasOf`'s largest-first order reads. The third field is
// the count, filled there from the composition.
Mixture BinaryOf(const MixtureCase& c) {
  Mixture mix;
  mix.species.push_back({kSigma / 2, kMass, 0});
  mix.species.push_back({c.ratio * kSigma / 2, kMass, 0});
  mix.composition.push_back(c.large);
  mix.composition.push_back(1 - c.large);
  return mix;
}

struct MixedSample {
  double Z = 0, error = 0;  // error: by blocking the run's samples
  std::vector<coord3D> X;   // at the end
  GrowthOutcome growth;
};

// Grown slowly from points, run for `equilibration` and then `production` one-size mean free
// times, Z sampled by the collision virial.
MixedSample RunMixed(const MixedGas& g, double eta, std::uint32_t seed, double equilibration,
                     double production) {
  // As in `Grow`, the start is drawn as points and then grown slowly to the drawn sizes, which are
  // passed to both the growth and the event system.
  GasParams points = g.p;
  points.r = 0;
  GasState s = AllocateGas(g.p.N);
  ClassicRand rand{seed};
  StartSpec spec;
  spec.velocities = VelocityKind::Maxwell;
  spec.temperature = kT0 / kBoltzmann;
  DrawStart(s, points, spec, rand);
  MixedSample out;
  out.growth = GrowSpheres(g.p, kSlowGrowth, s.X, s.V, {}, &g.sizes);
  EventSystem es = MakeEventSystem(g.p, s.X, s.V, nullptr, &g.sizes);
  // Times are in mean free times of the one-size gas at the same η, not the mixture's own.
  const double slice = EnskogMeanFreeTime(eta, kSigma, kT0, kMass);
  AdvanceFor(es, equilibration * slice, slice);
  BlockAverager blocks;
  const double t0 = es.elapsed, virial0 = es.counts.virial;
  const double each = production * slice / static_cast<double>(kMixSamples);
  for (long k = 0; k < kMixSamples; ++k) {
    const double virial = es.counts.virial;
    Advance(es, each);
    AddSample(blocks, 1 + (es.counts.virial - virial) / (3 * each * g.p.N * MeasuredKT(es)));
  }
  // The reported Z covers the whole production at once. The per-sample values feed only the
  // blocking error.
  out.Z = 1 + (es.counts.virial - virial0) / (3 * (es.elapsed - t0) * g.p.N * MeasuredKT(es));
  out.error = gasbox::Estimate(blocks).error;
  std::vector<coord3D> V;
  // The final positions are kept for the overlap and crystal checks.
  ReadState(es, out.X, V);
  return out;
}

// The theories' Z of a gas of these sizes at its packing fraction.
double BmcslOf(const MixedGas& g) {
  // The box volume is the product of the three sides, as set by `MixedGasOf`.
  return BmcslZ(MomentsOf(g.sizes.r, g.p.Xmax * g.p.Ymax * g.p.Zmax));
}
double SantosOf(const MixedGas& g, double eta) {
  // Liu's one-size Z at the same η is the recipe's end point for equal sizes.
  return SantosYusteLopezDeHaroZ(MomentsOf(g.sizes.r, g.p.Xmax * g.p.Ymax * g.p.Zmax), LiuZ(eta));
}

// Each row: the measured Z against a theory, within three errors and the theory's own bound.
Row MixtureRow(const std::string& name, const Estimate& Z, double theory, double model) {
  const double difference = Z.mean / theory - 1;
  // Unlike check 8, the theory's allowance is added to three relative errors, not combined in
  // quadrature. For example, 0.1 % and 0.3 % give 0.6 %.
  const double bound = 3 * Z.error / theory + model;
  return {name,
          Format("%.5f", Z.mean),
          Format("%.5f", theory),
          Format("%+.3f %%", 100 * difference),
          Format("%.3f %%", 100 * Z.error / theory),
          Format("±%.2f %%", 100 * bound),
          std::fabs(difference) <= bound};
}

// The truncated Gaussian's relative spread: s sqrt(1 - 2 c phi(c) / (2 Phi(c) - 1)), c the cut.
double TruncatedSpread(double s) {
  const double c = kGaussianCut;
  const double phi = std::exp(-c * c / 2) / std::sqrt(2 * std::numbers::pi);
  const double inside = std::erf(c / std::numbers::sqrt2);
  // erf(c/√2) is 2Φ(c) − 1, the probability of falling inside the cut. This function is the
  // formula above, scaled by s.
  return s * std::sqrt(1 - 2 * c * phi / inside);
}

Section Mixtures() {
  const auto start = Clock::now();
  Section s{
      "13. Spheres of several sizes against mixture theory",
      Format(
          "Binary mixtures of large spheres (sigma = 1) and small ones (sigma = 0.6 or 0.3), all "
          "of mass 1, the large a number fraction 0.5 or 0.2 of N = %u, in a periodic cube at "
          "packing fraction η = (π/6) N <sigma^3> / V; points with Maxwell velocities at kT = 1 "
          "grown slowly (G = %.2f) to the drawn sizes, run %.0f and measured over %.0f mean free "
          "times of the one-size gas at that η, Z = 1 + W/(3 t NkT) as in check 1. Statistical "
          "error: standard error of the mean over %u seeds. Theories: Boublik-Mansoori-"
          "Carnahan-Starling-Leland (BMCSL); and the recipe of Santos, Yuste and López de Haro "
          "(Mol. Phys. 96 (1999) 1: each pair's contact value linear in z_ij = (2 si sj / (si + "
          "sj)) <sigma^2>/<sigma^3>, as Percus-Yevick's are, between a point among points and "
          "the one-size gas, whose Z is Liu's of check 8), through the virial route. BMCSL "
          "inherits Carnahan-Starling's shortfall and falls further below as the sizes part; "
          "in the binary mixtures the recipe lies above the measured Z. At a size ratio of 0.6 the measured Z lies "
          "0.1-0.4 %% above BMCSL and within 0.2 %% of the recipe: bounds three errors and "
          "0.3 %% (0.5 %% from η = 0.4) about BMCSL, 0.2 %% about the recipe. At 0.3 the two "
          "theories part by up to 1.5 %% and the measured Z lies between them, nearer the middle "
          "as η rises: bound three errors and 1 %% about each (a published simulation table "
          "would sharpen these rows; none was at hand). "
          "Then a polydisperse gas: radii drawn from a Gaussian of relative spread 0.1 cut at "
          "±2 standard deviations (so the drawn spread is %.4f), N = %u, grown to η = 0.50, "
          "0.54 and 0.58 (one seed each): growth reached without overlap and the radii as "
          "drawn; Z at 0.50 in the fluid over %.0f mean free times against both theories (its "
          "error by blocking its samples). Last, the share of crystal-like spheres (q6 as in "
          "check 10, neighbours within 1.4 mean diameters) after %.0f mean free times at "
          "η = %.2f, grown slowly, for the polydisperse gas (bound 5 %%) and for one size "
          "beside it, which must have crystallised in that time (bound 30 %%) for the "
          "comparison to mean anything.",
          kMixSpheres, kSlowGrowth, kMixEquilibration, kMixProduction, kMixSeeds,
          TruncatedSpread(0.1), kMixSpheres, kPolyProduction, kCrystalRun, kCrystalDensity),
      {},
      0};
  // 4 mixtures × 4 densities × 4 seeds gives 64 runs. The theories are averaged over the seeds
  // because each seed draws its own sizes.
  for (const MixtureCase& c : kMixtures) {
    for (const double eta : kMixDensities) {
      std::vector<double> Z;
      double bmcsl = 0, santos = 0;
      for (std::uint32_t seed = 1; seed <= kMixSeeds; ++seed) {
        const MixedGas g = MixedGasOf(BinaryOf(c), kMixSpheres, eta, seed);
        const MixedSample r = RunMixed(g, eta, seed, kMixEquilibration, kMixProduction);
        Z.push_back(r.Z);
        bmcsl += BmcslOf(g) / kMixSeeds;
        santos += SantosOf(g, eta) / kMixSeeds;
      }
      const Estimate z = MeanAndError(Z);
      Progress(Format("mixture %.1f/%.1f at η = %.2f: Z = %.5f ± %.5f (BMCSL %.5f, SYL %.5f)",
                      c.ratio, c.large, eta, z.mean, z.error, bmcsl, santos));
      const std::string name = Format("ratio %.1f, large %.1f, η = %.2f", c.ratio, c.large, eta);
      // At size ratio 0.3 the BMCSL allowance is 1 %. At 0.6 it is 0.3 % below η = 0.4 and 0.5 %
      // from 0.4 on. The recipe gets 1 % or 0.2 %.
      const double model = c.ratio < 0.5 ? 0.01 : eta < 0.4 ? 0.003 : 0.005;
      s.rows.push_back(MixtureRow(name + ": BMCSL", z, bmcsl, model));
      s.rows.push_back(
          MixtureRow(name + ": Santos et al.", z, santos, c.ratio < 0.5 ? 0.01 : 0.002));
    }
  }
  // A polydisperse gas, and a one-size gas beside it.
  Mixture poly;
  poly.species.push_back({kSigma / 2, kMass, 0});
  poly.composition.push_back(1);
  // One species, with a relative radius spread of 0.1.
  poly.polydispersity = 0.1;
  Mixture one;
  one.species.push_back({kSigma / 2, kMass, 0});
  one.composition.push_back(1);
  for (const double eta : {0.50, 0.54, 0.58}) {
    const MixedGas g = MixedGasOf(poly, kMixSpheres, eta, 1);
    // Only η = 0.50 is a fluid. It runs the longer production and alone gets Z rows. The exact
    // comparison holds because `eta` comes from the same literal.
    const bool fluid = eta == 0.50;
    const MixedSample r =
        RunMixed(g, eta, 1, kMixEquilibration, fluid ? kPolyProduction : kMixProduction);
    // The overlap test uses each sphere's own radius.
    const bool apart = !FindOverlap(g.p, r.X, 1, &g.sizes.r);
    double sum = 0, squares = 0;
    for (const double radius : g.sizes.r) sum += radius;
    const double mean = sum / kMixSpheres;
    for (const double radius : g.sizes.r) squares += (radius - mean) * (radius - mean);
    // The sample standard deviation of the radii, relative to their mean.
    const double spread = std::sqrt(squares / (kMixSpheres - 1)) / mean;
    const double expected = TruncatedSpread(0.1);
    // The standard error of a standard deviation, about σ / sqrt(2N). For N = 4000 that is the
    // expected spread over 89.4.
    const double spreadError = expected / std::sqrt(2.0 * kMixSpheres);
    Progress(Format("polydisperse grown to η = %.2f: %s, spread %.4f, Z = %.5f ± %.5f", eta,
                    apart ? "no overlap" : "OVERLAP", spread, r.Z, r.error));
    // A pass needs the growth reached, no overlap, and the drawn spread within three errors of the
    // truncated Gaussian's.
    s.rows.push_back({Format("polydisperse 0.1 grown to η = %.2f", eta),
                      Format("%.4f, spread %.4f", r.growth.packingFraction, spread),
                      Format("%.2f, spread %.4f", eta, expected),
                      Format("%+.4f", spread - expected), Format("%.4f", spreadError),
                      Format("reached, no overlap, spread ±%.4f", 3 * spreadError),
                      r.growth.end == GrowthEnd::Reached && apart &&
                          std::fabs(spread - expected) <= 3 * spreadError});
    if (fluid) {
      const Estimate z{r.Z, r.error};
      s.rows.push_back(MixtureRow("polydisperse 0.1, η = 0.50: BMCSL", z, BmcslOf(g), 0.005));
      s.rows.push_back(
          MixtureRow("polydisperse 0.1, η = 0.50: Santos et al.", z, SantosOf(g, eta), 0.002));
    }
  }
  // Where one size crystallises within the run, a spread of 0.1 does not.
  const auto share = [&](const Mixture& mix) {
    const MixedGas g = MixedGasOf(mix, kMixSpheres, kCrystalDensity, 1);
    const MixedSample r = RunMixed(g, kCrystalDensity, 1, kMixEquilibration, kCrystalRun);
    // Neighbours counted by the mean diameter, not the largest.
    GasParams typical = g.p;
    // Setting r to the mean radius makes the neighbour cut-off 1.4 mean diameters, as the setup
    // text states.
    typical.r = std::accumulate(g.sizes.r.begin(), g.sizes.r.end(), 0.0) / kMixSpheres;
    return CountCrystalLike(typical, r.X).Fraction();
  };
  const double polyShare = share(poly), oneShare = share(one);
  Progress(Format("crystal-like at η = %.2f: polydisperse %.3f, one size %.3f", kCrystalDensity,
                  polyShare, oneShare));
  s.rows.push_back({Format("crystal-like share at η = %.2f, polydisperse 0.1", kCrystalDensity),
                    Format("%.2f %%", 100 * polyShare), "", "", "—", "< 5 %", polyShare < 0.05});
  s.rows.push_back({Format("crystal-like share at η = %.2f, one size", kCrystalDensity),
                    Format("%.2f %%", 100 * oneShare), "", "", "—", "> 30 %", oneShare > 0.3});
  s.seconds = Seconds(start);
  return s;
}

std::string Markdown(const std::vector<Section>& sections, double seconds) {
  std::string md =
      "# Physics validation\n\n"
      "The event-driven engine (`src/events`) is run long enough to compare what it measures with "
      "the theory of hard spheres and of the ideal gas. Each table gives the measured figure, "
      "the theory, their difference, the statistical error of the measurement and the bound a "
      "row must meet. Units: m = sigma = kT = 1 for the hard spheres.\n\n"
      "Reproduce with `make validate`: it builds `gasbox_validate` in the Release configuration, "
      "runs it and rewrites this file; the exit status is non-zero when a row fails. The runs "
      "use fixed seeds, so the figures repeat exactly on the same build.\n\n";
  md += Format(
      "Run time on this machine: %.0f s in all, on one thread (%u hardware threads); "
      "compiler %s.\n",
      seconds, std::thread::hardware_concurrency(), __VERSION__);
  for (const Section& s : sections) {
    md += "\n## " + s.title + "\n\n" + s.setup + "\n\n";
    // Sections with `seconds` of 0 get no run-time line.
    if (s.seconds > 0) md += Format("Run time: %.1f s.\n\n", s.seconds);
    md += "| | measured | theory | difference | statistical error | bound | result |\n";
    md += "|---|---|---|---|---|---|---|\n";
    // The result column shows "shown" before pass or fail. A failed row is written in bold so it
    // stands out.
    for (const Row& r : s.rows)
      md += "| " + r.name + " | " + r.measured + " | " + r.theory + " | " + r.difference + " | " +
            r.error + " | " + r.bound + " | " +
            (r.shown  ? "shown"
             : r.pass ? "pass"
                      : "**FAIL**") +
            " |\n";
  }
  return md;
}

}  // namespace

// Writes md to out and says whether every row of sections passes: the exit status.
int Write(const std::filesystem::path& out, const std::string& md,
          const std::vector<Section>& sections, const std::string& done) {
  // The stream is closed before its state is checked, so a failure to open, write or flush gives
  // exit status 2 before any row is looked at.
  std::ofstream file(out);
  file << md;
  file.close();
  if (!file) {
    std::cerr << "validate: cannot write " << out << "\n";
    return 2;
  }
  bool pass = true;
  for (const Section& s : sections)
    for (const Row& r : s.rows) pass = pass && (r.pass || r.shown);
  Progress(
      Format("%s %s: %s", done.c_str(), out.c_str(), pass ? "every row passes" : "a row FAILS"));
  return pass ? 0 : 1;
}

// Rewrites one section of an existing file, or adds it: the full run takes minutes.
int RewriteSection(const std::filesystem::path& out, const Section& section, double seconds) {
  // A missing file reads as empty, and the section is then simply appended.
  std::ifstream in(out);
  std::string md((std::istreambuf_iterator<char>(in)), {});
  in.close();
  // The heading is matched up to and including the first space. "1. " therefore finds "\n## 1. "
  // but not "\n## 10. ".
  const std::string heading = "\n## " + section.title.substr(0, section.title.find(' ') + 1);
  if (const auto at = md.find(heading); at != std::string::npos) {
    // The old section runs up to the next heading, or to the end of the file.
    const auto after = md.find("\n## ", at + 1);
    md.erase(at, after == std::string::npos ? std::string::npos : after - at);
  }
  // In the order of their numbers.
  const int number = std::stoi(section.title);
  std::size_t at = md.size();
  // The new text goes before the first heading whose number is larger, or at the end. Headings
  // that do not start with a digit are passed over.
  for (std::size_t h = md.find("\n## "); h != std::string::npos; h = md.find("\n## ", h + 1)) {
    const std::string title = md.substr(h + 4, 4);
    if (std::isdigit(static_cast<unsigned char>(title[0])) && std::stoi(title) > number) {
      at = h;
      break;
    }
  }
  const std::string text = Markdown({section}, 0);
  // `Markdown` always writes its preamble first. Cutting at the first "\n## " keeps only the
  // section.
  md.insert(at, text.substr(text.find("\n## ")));
  // The exit status comes from this section's rows alone.
  return Write(out, md, {section}, Format("rewrote section %d in %.0f s", number, seconds));
}

int main(int argc, char** argv) {
  // The first argument is the output directory, "." when absent. A second argument picks a single
  // section to rewrite.
  const std::filesystem::path out =
      std::filesystem::path(argc > 1 ? argv[1] : ".") / "VALIDATION.md";
  if (argc > 2 && std::string(argv[2]) == "grown") {
    const auto start = Clock::now();
    // The grown-start section needs only the melted run at η = 0.45 to compare against.
    const DenseRun melted = RunDense(0.45);
    return RewriteSection(out, GrownStarts(melted), Seconds(start));
  }
  if (argc > 2 && std::string(argv[2]) == "freezing") {
    const auto start = Clock::now();
    return RewriteSection(out, NearFreezing({RunDense(0.45), RunDense(0.49)}), Seconds(start));
  }
  if (argc > 2 && std::string(argv[2]) == "transport") {
    const auto start = Clock::now();
    const std::vector<TransportRun> runs = RunTransports();
    return RewriteSection(out, Transport(runs, Seconds(start)), Seconds(start));
  }
  if (argc > 2 && std::string(argv[2]) == "mixtures") {
    const auto start = Clock::now();
    return RewriteSection(out, Mixtures(), Seconds(start));
  }
  if (argc > 2 && std::string(argv[2]) == "slit") {
    const auto start = Clock::now();
    return RewriteSection(out, Slit(), Seconds(start));
  }
  const auto start = Clock::now();
  std::vector<DenseRun> dense;
  for (double eta : kDensities) {
    dense.push_back(RunDense(eta));
    const DenseRun& r = dense.back();
    Progress(Format("η = %.2f: Z = %.5f ± %.5f (CS %.5f), rate %.4f ± %.4f (Enskog %.4f)", eta,
                    r.Z.mean, r.Z.error, CarnahanStarlingZ(eta), r.rate.mean, r.rate.error,
                    EnskogCollisionRate(eta, kSigma, r.kT, kMass)));
  }
  // The extra dilute run used only by the diffusion section.
  const DenseRun dilute = RunDense(kDiluteDiffusion);
  std::vector<Section> sections;
  // The dense runs' time so far is credited to check 1, the section that introduces them.
  sections.push_back(EquationOfState(dense, Seconds(start)));
  sections.push_back(CollisionRate(dense));
  sections.push_back(ErrorBars(dense));
  sections.push_back(ContactTheorem(dense));
  sections.push_back(WallPressure());
  sections.push_back(Conservation());
  sections.push_back(Relaxation());
  sections.push_back(NearFreezing(dense));
  sections.push_back(Diffusion(dense, dilute));
  // dense[4] is the run at η = 0.45.
  sections.push_back(GrownStarts(dense[4]));
  sections.push_back(Slit());
  // The transport runs are timed on their own clock, so check 12 shows only its own time.
  const auto transportStart = Clock::now();
  const std::vector<TransportRun> transport = RunTransports();
  sections.push_back(Transport(transport, Seconds(transportStart)));
  sections.push_back(Mixtures());

  // The total time covers every section. The exit status is 0 only if every row of every section
  // passes.
  return Write(out, Markdown(sections, Seconds(start)), sections, "wrote");
}
