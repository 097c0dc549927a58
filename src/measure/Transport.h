#pragma once

// The pressure tensor and the transport coefficients of hard spheres in a periodic box, from the
// momentum and energy the collisions carry across (event dynamics): the fluxes are integrated
// exactly between collisions, so nothing is lost between samples.

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "measure/BlockAverage.h"
#include "measure/Observable.h"
#include "model/GasParams.h"
#include "model/Vectors.h"

namespace gasbox {

// Tensor components in this order: xx, yy, zz, xy, xz, yz.
using Sym3 = std::array<double, 6>;

// The time integrals of the fluxes over one sampling interval, each times the volume: the
// kinetic and collisional momentum flux (the pressure tensor) and the heat flux.
struct FluxIntegrals {
  Sym3 kinetic{}, collisional{};
  coord3D heatKinetic{}, heatCollisional{};
};

// The kinetic momentum and energy fluxes of the gas, kept as each collision changes them.
struct FluxState {
  double m = 0;
  Sym3 kinetic{};        // sum of m v_a v_b
  coord3D heat{};        // sum of (m v^2 / 2) v, less the mean energy times the drift
  coord3D drift{};       // the mean energy times the sum of v: constant, as both are
  double since = 0;      // the instant within the interval the fluxes are integrated to
  FluxIntegrals open{};  // the interval's integrals so far
};

// The fluxes of velocities V of particles of mass m (or each its own of masses, by particle
// number).
FluxState StartFluxes(double m, const std::vector<coord3D>& V,
                      const std::vector<double>* masses = nullptr);
// Integrates to the collision and takes its transfer.
void AddCollision(FluxState& f, const Collision& c, const std::vector<double>* masses = nullptr);
// The interval of length dt closed: its integrals; the next begins.
FluxIntegrals CloseInterval(FluxState& f, double dt);

// Shear viscosity, bulk viscosity and thermal conductivity by Einstein-Helfand moments over
// stretches of the run that do not overlap (each as long as window samples). A moment's mean
// square grows as 2 A t - c once t is past the fluxes' correlation time: the offset c, which
// biases A from one length by c / t (7 % at 25 mean free times at packing fraction 0.3), drops
// out of the growth between a stretch's halves and the whole, A t = <M(t)^2> - <M(t/2)^2>.
// Each stretch so gives one estimate, and the error follows from their scatter.
struct TransportMoments {
  Sym3 stress{};      // the stretch's V integral of P_ab
  coord3D heat{};     // its V integral of the heat flux
  Sym3 halfStress{};  // the same over its first half
  coord3D halfHeat{};
  double kTSum = 0;  // sum over its samples of the kinetic temperature times k
  std::int64_t samples = 0;
  bool pairOpen = false;                          // the bulk viscosity compares stretches in pairs
  double pairPressure = 0, pairHalfPressure = 0;  // the first of the pair's, whole and half
};

// The estimates from the moments of one length tau in volume V at kT, k the model's Boltzmann
// constant, each biased by the offset: shear from the traceless symmetric part (all five
// components), conductivity from the three components of the heat moment.
double ShearEstimate(const Sym3& stress, double V, double kT, double tau);
double ConductivityEstimate(const coord3D& heat, double V, double kT, double tau, double k);
// Bulk viscosity from two stretches' pressure moments: their difference's square over two
// estimates the variance the mean pressure drops out of.
double BulkEstimate(double pressureA, double pressureB, double V, double kT, double tau);

// The offset-free estimate from a whole stretch's biased one and its halves' (each over the
// whole's length): twice the whole's less the halves'.
inline double GrowthEstimate(double whole, double firstHalf, double secondHalf) {
  return 2 * whole - firstHalf - secondHalf;
}

// Self-diffusion in a periodic cube of side L is slowed by xi kT / (6 pi eta_s L) (Yeh and
// Hummer, J. Phys. Chem. B 108 (2004) 15873; xi the cubic lattice's constant): D of an infinite
// box from one measured with the shear viscosity measured beside it, and its error from both
// (NaN where either has none). None outside a cube.
inline constexpr double kYehHummerXi = 2.837297;
struct YehHummer {
  double D = NAN, error = NAN;
};
YehHummer InfiniteBoxDiffusion(double D, double dError, double shear, double shearError, double kT,
                               const Box& box);

struct PressureTensorSettings {
  std::int64_t equilibrate = 0;
};

// The pressure tensor of each sampling interval, kinetic and collisional parts, averaged.
class PressureTensorObservable : public ObservableOf<PressureTensorObservable> {
 public:
  // masses: each particle's, where they differ (else empty: p.m).
  PressureTensorObservable(const GasParams& p, const PressureTensorSettings& settings,
                           std::vector<double> masses = {});

  unsigned NeedsAtBegin(std::int64_t t) const override;
  void Begin(std::int64_t t, const Particles& particles) override;
  bool WantsCollisions() const override { return true; }
  void Collide(const Collision& c) override;
  void Record(const Instant& now) override;
  void Summary(std::ostream& out, const RunReport& report) const override;
  void Json(nlohmann::json& results, const RunReport& report) const override;
  void Save(RealRecords& reals, IntegerRecords& integers) const override;
  void Restore(const Resume& from) override;

  // The last interval's tensor, kinetic plus collisional.
  const Sym3& Last() const { return last_; }

 private:
  GasParams p_;
  PressureTensorSettings settings_;
  std::vector<double> masses_;
  bool started_ = false;
  FluxState flux_;
  Sym3 last_{};
  std::array<BlockAverager, 6> total_{}, kinetic_{};
};

struct TransportSettings {
  double window = 0;  // time of a stretch; 0: 50 Enskog mean free times at the start
  std::int64_t equilibrate = 0;
};

class TransportObservable : public ObservableOf<TransportObservable> {
 public:
  TransportObservable(const GasParams& p, const TransportSettings& settings);

  unsigned NeedsAtBegin(std::int64_t t) const override;
  void Begin(std::int64_t t, const Particles& particles) override;
  bool WantsCollisions() const override { return true; }
  void Collide(const Collision& c) override { AddCollision(flux_, c); }
  void Record(const Instant& now) override;
  void Summary(std::ostream& out, const RunReport& report) const override;
  void Json(nlohmann::json& results, const RunReport& report) const override;
  void Save(RealRecords& reals, IntegerRecords& integers) const override;
  void Restore(const Resume& from) override;

  std::int64_t Window() const { return window_; }
  BlockEstimate Shear() const { return Estimate(shear_); }
  BlockEstimate Bulk() const { return Estimate(bulk_); }
  BlockEstimate Conductivity() const { return Estimate(conductivity_); }

 private:
  GasParams p_;
  TransportSettings settings_;
  bool started_ = false;
  std::int64_t window_ = 0;  // samples a stretch
  FluxState flux_;
  TransportMoments stretch_;
  BlockAverager shear_, bulk_, conductivity_;
};

}  // namespace gasbox
