/*
 * Accumulates time integrals of the momentum flux (a symmetric stress, Sym3) and the heat flux,
 * from which the pressure tensor and transport coefficients are computed. StartFluxes takes the
 * kinetic sums from the velocities. AddCollision first integrates those sums up to the collision's
 * time and then applies the velocity changes and the transfer across the line of centres.
 * CloseInterval ends each sample's interval. PressureTensorObservable divides each interval's
 * integral by volume and dt. TransportObservable sums the intervals over stretches of window_
 * steps and turns the squared integrals of a whole stretch and its two halves into shear
 * viscosity, conductivity and, from pairs of stretches, bulk viscosity. Begin must run before
 * Collide and Record, and Restore sets started_ so that Begin keeps the restored state.
 */
#include "measure/Transport.h"

#include <cmath>
#include <numbers>
#include <utility>

#include "measure/Shown.h"
#include "model/HardSpheres.h"
#include "model/Measures.h"

namespace gasbox {

namespace {

// Adds m a bᵀ in kComponents order (xx, yy, zz, xy, xz, yz), keeping only the upper off-diagonal
// entries.
void AddOuter(Sym3& t, double m, const coord3D& a, const coord3D& b) {
  t[0] += m * a.x * b.x;
  t[1] += m * a.y * b.y;
  t[2] += m * a.z * b.z;
  t[3] += m * a.x * b.y;
  t[4] += m * a.x * b.z;
  t[5] += m * a.y * b.z;
}

void AddScaled(Sym3& to, const Sym3& t, double s) {
  for (int k = 0; k < 6; ++k) to[k] += s * t[k];
}

// The kinetic energy that a particle carries: ½ m v² times v.
coord3D HeatOf(double m, const coord3D& v) {
  return VectorNumbIncrease(0.5 * m * VectScalIncrease(v, v), v);
}

double Trace(const Sym3& t) { return t[0] + t[1] + t[2]; }

// Runs the kinetic fluxes on to instant t of the interval.
void IntegrateTo(FluxState& f, double t) {
  // Between collisions the kinetic sums stay constant, so the integral grows by sum times elapsed
  // time. The heat integral uses heat minus drift.
  const double span = t - f.since;
  AddScaled(f.open.kinetic, f.kinetic, span);
  f.open.heatKinetic =
      VectorSum(f.open.heatKinetic, VectorNumbIncrease(span, VectorDif(f.heat, f.drift)));
  f.since = t;
}

constexpr const char* kComponents[6] = {"xx", "yy", "zz", "xy", "xz", "yz"};

// Thirteen numbers: m, six kinetic entries, heat and drift. The open integrals and since are not
// kept.
std::vector<double> FluxRecord(const FluxState& f) {
  std::vector<double> r{f.m};
  r.insert(r.end(), f.kinetic.begin(), f.kinetic.end());
  for (const coord3D& v : {f.heat, f.drift}) r.insert(r.end(), {v.x, v.y, v.z});
  return r;
}

// Reads the 13 entries that FluxRecord wrote, so the callers check the length first.
FluxState FluxFromRecord(const std::vector<double>& r) {
  FluxState f;
  f.m = r[0];
  for (int k = 0; k < 6; ++k) f.kinetic[k] = r[1 + k];
  f.heat = {r[7], r[8], r[9]};
  f.drift = {r[10], r[11], r[12]};
  return f;
}

constexpr std::size_t kFluxRecord = 13;

// Whether a checkpoint's run averaged after the same equilibration as this one.
bool SameAverages(const Resume& from, std::int64_t equilibrate) {
  // An equilibrate that is absent counts as 0 on both sides of the comparison.
  return from.options.is_object() &&
         from.options.value("equilibrate", std::int64_t{0}) == equilibrate;
}

}  // namespace

FluxState StartFluxes(double m, const std::vector<coord3D>& V, const std::vector<double>* masses) {
  FluxState f;
  f.m = m;
  coord3D momentum{};
  double energy = 0;
  for (std::size_t a = 0; a < V.size(); ++a) {
    const coord3D& v = V[a];
    // A null masses pointer gives every particle the mass m.
    const double ma = masses ? (*masses)[a] : m;
    AddOuter(f.kinetic, ma, v, v);
    f.heat = VectorSum(f.heat, HeatOf(ma, v));
    // The velocities themselves are summed, not m v, and drift is that sum times the mean energy
    // per particle.
    momentum = VectorSum(momentum, v);
    energy += 0.5 * ma * VectScalIncrease(v, v);
  }
  // The enthalpy carried by a drift is no conduction; with the drift removed it is zero.
  if (!V.empty()) f.drift = VectorNumbIncrease(energy / static_cast<double>(V.size()), momentum);
  return f;
}

void AddCollision(FluxState& f, const Collision& c, const std::vector<double>* masses) {
  // The old kinetic sums are integrated up to the collision before they change.
  IntegrateTo(f, c.sinceSample);
  const double mi = masses ? (*masses)[c.i] : f.m;
  // i gains impulse / mi, and j below loses impulse / mj. The old outer products are swapped for
  // the new.
  const coord3D vi = VectorSum(c.vi, VectorNumbIncrease(1 / mi, c.impulse));
  AddOuter(f.kinetic, mi, vi, vi);
  AddOuter(f.kinetic, -mi, c.vi, c.vi);
  f.heat = VectorSum(f.heat, VectorDif(HeatOf(mi, vi), HeatOf(mi, c.vi)));
  // A wall collision changes only i, and nothing crosses between particles.
  if (c.j == kWallPartner) return;
  const double mj = masses ? (*masses)[c.j] : f.m;
  const coord3D vj = VectorDif(c.vj, VectorNumbIncrease(1 / mj, c.impulse));
  AddOuter(f.kinetic, mj, vj, vj);
  AddOuter(f.kinetic, -mj, c.vj, c.vj);
  f.heat = VectorSum(f.heat, VectorDif(HeatOf(mj, vj), HeatOf(mj, c.vj)));
  // The momentum and the energy i took from j cross the line of centres.
  AddOuter(f.open.collisional, 1, c.separation, c.impulse);
  // The energy i gains, carried along the separation, adds to the collisional heat flux.
  const double gained = 0.5 * mi * (VectScalIncrease(vi, vi) - VectScalIncrease(c.vi, c.vi));
  f.open.heatCollisional =
      VectorSum(f.open.heatCollisional, VectorNumbIncrease(gained, c.separation));
}

FluxIntegrals CloseInterval(FluxState& f, double dt) {
  IntegrateTo(f, dt);
  const FluxIntegrals closed = f.open;
  f.open = {};
  // since is reset to 0, so each collision's sinceSample is measured from the start of the current
  // interval.
  f.since = 0;
  return closed;
}

double ShearEstimate(const Sym3& s, double V, double kT, double tau) {
  const double mean = Trace(s) / 3;
  const double a = s[0] - mean, b = s[1] - mean, c = s[2] - mean;
  // The deviations of the diagonal from the mean pressure, with each off-diagonal entry counted
  // twice for its mirror entry.
  const double squares = a * a + b * b + c * c + 2 * (s[3] * s[3] + s[4] * s[4] + s[5] * s[5]);
  // The traceless symmetric tensor's nine entries carry 20 V kT tau eta_s between them.
  return squares / (20 * V * kT * tau);
}

double ConductivityEstimate(const coord3D& heat, double V, double kT, double tau, double k) {
  return k * VectScalIncrease(heat, heat) / (6 * V * kT * kT * tau);
}

double BulkEstimate(double pressureA, double pressureB, double V, double kT, double tau) {
  const double d = pressureA - pressureB;
  return d * d / (4 * V * kT * tau);
}

// The pressure tensor.

PressureTensorObservable::PressureTensorObservable(const GasParams& p,
                                                   const PressureTensorSettings& settings,
                                                   std::vector<double> masses)
    : p_(p), settings_(settings), masses_(std::move(masses)) {}

void PressureTensorObservable::Collide(const Collision& c) {
  // An empty masses_ means every particle has p_.m.
  AddCollision(flux_, c, masses_.empty() ? nullptr : &masses_);
}

unsigned PressureTensorObservable::NeedsAtBegin(std::int64_t) const {
  // Velocities are requested only until the fluxes have started, either from Begin or from
  // Restore.
  return started_ ? kNoParticles : kVelocities;
}

void PressureTensorObservable::Begin(std::int64_t, const Particles& particles) {
  if (started_) return;
  flux_ = StartFluxes(p_.m, *particles.V, masses_.empty() ? nullptr : &masses_);
  started_ = true;
}

void PressureTensorObservable::Record(const Instant& now) {
  const FluxIntegrals in = CloseInterval(flux_, p_.dt);
  // Dividing by volume times dt turns the interval's integral into the mean stress over that step.
  const double scale = 1 / (Volume(BoxOf(p_)) * p_.dt);
  for (int k = 0; k < 6; ++k) {
    last_[k] = (in.kinetic[k] + in.collisional[k]) * scale;
    // last_ is updated on every step, but the averages take samples only after equilibration.
    if (now.t > settings_.equilibrate) {
      AddSample(total_[k], last_[k]);
      AddSample(kinetic_[k], in.kinetic[k] * scale);
    }
  }
}

void PressureTensorObservable::Summary(std::ostream& out, const RunReport&) const {
  out << "pressure tensor    ";
  for (int k = 0; k < 6; ++k) {
    const BlockEstimate e = Estimate(total_[k]);
    out << (k == 3 ? "\n                   " : "") << ' ' << kComponents[k] << ' ' << Figure(e.mean)
        << Error(e);
  }
  out << "\n                    (kinetic plus collisional, over " << Estimate(total_[0]).samples
      << " samples)\n";
}

void PressureTensorObservable::Json(nlohmann::json& results, const RunReport&) const {
  nlohmann::json total, error, kinetic, collisional;
  for (int k = 0; k < 6; ++k) {
    const BlockEstimate e = Estimate(total_[k]), kin = Estimate(kinetic_[k]);
    total[kComponents[k]] = JsonFigure(e.mean);
    // An unsettled error becomes JSON null.
    error[kComponents[k]] = e.plateau ? JsonFigure(e.error) : nlohmann::json();
    kinetic[kComponents[k]] = JsonFigure(kin.mean);
    // The collisional part is whatever of the total mean the kinetic mean does not account for.
    collisional[kComponents[k]] = JsonFigure(e.mean - kin.mean);
  }
  results["pressure_tensor"] = total;
  results["pressure_tensor_error"] = error;
  results["pressure_tensor_kinetic"] = kinetic;
  results["pressure_tensor_collisional"] = collisional;
}

void PressureTensorObservable::Save(RealRecords& reals, IntegerRecords& integers) const {
  reals["pressure_tensor_flux"] = FluxRecord(flux_);
  PutBlocks(reals, integers, "pressure_tensor_total", total_.data(), 6);
  PutBlocks(reals, integers, "pressure_tensor_kinetic", kinetic_.data(), 6);
}

void PressureTensorObservable::Restore(const Resume& from) {
  if (!SameAverages(from, settings_.equilibrate)) return;
  const auto flux = from.reals.find("pressure_tensor_flux");
  if (flux == from.reals.end()) return;
  // A flux record that is present but of the wrong length throws TornRecords, while records that
  // are missing just begin afresh.
  if (flux->second.size() != kFluxRecord) {
    throw TornRecords("pressure_tensor_flux holds " + std::to_string(flux->second.size()) +
                      " numbers, not " + std::to_string(kFluxRecord));
  }
  std::array<BlockAverager, 6> total{}, kinetic{};
  // Both sets are read into locals, so a failed read leaves the current state untouched.
  if (!GetBlocks(from.reals, from.integers, "pressure_tensor_total", total.data(), 6) ||
      !GetBlocks(from.reals, from.integers, "pressure_tensor_kinetic", kinetic.data(), 6)) {
    return;
  }
  flux_ = FluxFromRecord(flux->second);
  total_ = total;
  kinetic_ = kinetic;
  started_ = true;
}

// Transport coefficients.

TransportObservable::TransportObservable(const GasParams& p, const TransportSettings& settings)
    : p_(p), settings_(settings) {}

unsigned TransportObservable::NeedsAtBegin(std::int64_t) const {
  return started_ ? kNoParticles : kVelocities;
}

void TransportObservable::Begin(std::int64_t, const Particles& particles) {
  if (started_) return;
  flux_ = StartFluxes(p_.m, *particles.V);
  started_ = true;
  double window = settings_.window;
  if (!(window > 0)) {
    // The trace sums m v², so dividing by 3N gives kT.
    const double kT = Trace(flux_.kinetic) / (3.0 * p_.N);
    const double eta = PackingFraction(p_, p_.N);
    window = 50 * EnskogMeanFreeTime(eta, 2 * p_.r, kT, p_.m);
  }
  // A window of 0.37 with dt 0.01 gives 37 steps. Fewer than 2 steps would leave no halves.
  window_ = std::max<std::int64_t>(2, std::llround(window / p_.dt));
}

void TransportObservable::Record(const Instant& now) {
  // The interval is closed on every step, even during equilibration, so that the integrals keep
  // pace with the steps.
  const FluxIntegrals in = CloseInterval(flux_, p_.dt);
  if (now.t <= settings_.equilibrate) return;
  TransportMoments& s = stretch_;
  AddScaled(s.stress, in.kinetic, 1);
  AddScaled(s.stress, in.collisional, 1);
  s.heat = VectorSum(s.heat, VectorSum(in.heatKinetic, in.heatCollisional));
  // Adds this step's kT, the kinetic trace integral over 3 N dt.
  s.kTSum += Trace(in.kinetic) / (3.0 * p_.N * p_.dt);
  // At window_ / 2 samples (18 of 37) the first half's integrals are kept. The second half is the
  // whole minus them.
  if (++s.samples == window_ / 2) {
    s.halfStress = s.stress;
    s.halfHeat = s.heat;
  }
  if (s.samples < window_) return;
  const double V = Volume(BoxOf(p_)), tau = static_cast<double>(window_) * p_.dt;
  const double kT = s.kTSum / static_cast<double>(window_);
  Sym3 second = s.stress;
  AddScaled(second, s.halfStress, -1);
  const coord3D secondHeat = VectorDif(s.heat, s.halfHeat);
  // Each estimate is fed the whole stretch, its first half and its second half.
  AddSample(shear_, GrowthEstimate(ShearEstimate(s.stress, V, kT, tau),
                                   ShearEstimate(s.halfStress, V, kT, tau),
                                   ShearEstimate(second, V, kT, tau)));
  AddSample(conductivity_,
            GrowthEstimate(ConductivityEstimate(s.heat, V, kT, tau, kBoltzmann),
                           ConductivityEstimate(s.halfHeat, V, kT, tau, kBoltzmann),
                           ConductivityEstimate(secondHeat, V, kT, tau, kBoltzmann)));
  const double pressure = Trace(s.stress) / 3, halfPressure = Trace(s.halfStress) / 3;
  // Stretches come in pairs. The first opens a pair and keeps its pressure integrals. The second
  // compares its own against those to give a bulk sample, then the next stretch opens a new pair.
  const bool pairOpen = !s.pairOpen;
  if (!pairOpen) {
    AddSample(bulk_, GrowthEstimate(BulkEstimate(s.pairPressure, pressure, V, kT, tau),
                                    BulkEstimate(s.pairHalfPressure, halfPressure, V, kT, tau),
                                    BulkEstimate(s.pairPressure - s.pairHalfPressure,
                                                 pressure - halfPressure, V, kT, tau)));
  }
  // The stretch's sums start again, while the pair's state carries over.
  s = TransportMoments{};
  s.pairOpen = pairOpen;
  s.pairPressure = pressure;
  s.pairHalfPressure = halfPressure;
}

YehHummer InfiniteBoxDiffusion(double D, double dError, double shear, double shearError, double kT,
                               const Box& box) {
  // Only a cubic box gets the correction; otherwise the default result is returned.
  if (!(box.L[0] == box.L[1] && box.L[1] == box.L[2])) return {};
  const double slowing = kYehHummerXi * kT / (6 * std::numbers::pi * shear * box.L[0]);
  // The shear's relative error is scaled to the correction and combined in quadrature with D's
  // error.
  return {D + slowing, std::hypot(dError, slowing * shearError / shear)};
}

namespace {

struct Theory {
  double shear = NAN, bulk = NAN, conductivity = NAN;
};

Theory EnskogOf(const GasParams& p, const RunReport& report) {
  const double eta = report.figures.packingFraction, kT = kBoltzmann * report.figures.temperature;
  // A zero, negative or NaN packing fraction or temperature leaves all three theory values NaN.
  if (!(eta > 0) || !(kT > 0)) return {};
  return {EnskogShearViscosity(eta, 2 * p.r, kT, p.m), EnskogBulkViscosity(eta, 2 * p.r, kT, p.m),
          EnskogThermalConductivity(eta, 2 * p.r, kT, p.m, kBoltzmann)};
}

}  // namespace

void TransportObservable::Summary(std::ostream& out, const RunReport& report) const {
  const Theory enskog = EnskogOf(p_, report);
  const double tau = static_cast<double>(window_) * p_.dt;
  const BlockEstimate shear = Shear(), bulk = Bulk(), heat = Conductivity();
  out << "shear viscosity     " << Figure(shear.mean) << Error(shear) << "  (Enskog "
      << Figure(enskog.shear) << "; Einstein-Helfand, " << shear.samples << " stretches of " << tau
      << ")\n";
  out << "bulk viscosity      " << Figure(bulk.mean) << Error(bulk) << "  (Enskog "
      << Figure(enskog.bulk) << "; " << bulk.samples << " pairs of stretches)\n";
  out << "heat conductivity   " << Figure(heat.mean) << Error(heat) << "  (Enskog "
      << Figure(enskog.conductivity) << "; Sonine factors 1.016 and 1.025 of the dilute gas)\n";
}

void TransportObservable::Json(nlohmann::json& results, const RunReport& report) const {
  const Theory enskog = EnskogOf(p_, report);
  const BlockEstimate shear = Shear(), bulk = Bulk(), heat = Conductivity();
  results["shear_viscosity"] = JsonFigure(shear.mean);
  PutError(results, "shear_viscosity", shear);
  results["bulk_viscosity"] = JsonFigure(bulk.mean);
  PutError(results, "bulk_viscosity", bulk);
  results["thermal_conductivity"] = JsonFigure(heat.mean);
  PutError(results, "thermal_conductivity", heat);
  results["enskog_shear_viscosity"] = JsonFigure(enskog.shear);
  results["enskog_bulk_viscosity"] = JsonFigure(enskog.bulk);
  results["enskog_thermal_conductivity"] = JsonFigure(enskog.conductivity);
  results["transport_window"] = JsonFigure(static_cast<double>(window_) * p_.dt);
  // D measured beside it (--msd) corrected to an infinite box with the viscosity measured here.
  const auto d = results.find("diffusion");
  const auto dError = results.find("diffusion_error");
  if (d != results.end() && d->is_number()) {
    const Box box = BoxOf(p_);
    const YehHummer infinite = InfiniteBoxDiffusion(
        d->get<double>(),
        dError != results.end() && dError->is_number() ? dError->get<double>() : NAN, shear.mean,
        shear.plateau ? shear.error : NAN, kBoltzmann * report.figures.temperature, box);
    results["diffusion_infinite"] = JsonFigure(infinite.D);
    results["diffusion_infinite_error"] = JsonFigure(infinite.error);
  }
}

void TransportObservable::Save(RealRecords& reals, IntegerRecords& integers) const {
  reals["transport_flux"] = FluxRecord(flux_);
  const TransportMoments& s = stretch_;
  std::vector<double> moments(s.stress.begin(), s.stress.end());
  moments.insert(moments.end(), s.halfStress.begin(), s.halfStress.end());
  // transport_stretch holds 21 reals: stress, halfStress, heat, halfHeat, kTSum and the pair's two
  // pressures.
  moments.insert(moments.end(), {s.heat.x, s.heat.y, s.heat.z, s.halfHeat.x, s.halfHeat.y,
                                 s.halfHeat.z, s.kTSum, s.pairPressure, s.pairHalfPressure});
  reals["transport_stretch"] = moments;
  integers["transport"] = {window_, s.samples, s.pairOpen ? 1 : 0};
  const BlockAverager blocks[3] = {shear_, bulk_, conductivity_};
  PutBlocks(reals, integers, "transport_blocks", blocks, 3);
}

void TransportObservable::Restore(const Resume& from) {
  if (!SameAverages(from, settings_.equilibrate)) return;
  const auto kept = from.integers.find("transport");
  // Missing records begin afresh, but a present transport record of the wrong length makes
  // IntegersOf or RealsOf throw.
  if (kept == from.integers.end() || !from.reals.count("transport_flux")) return;
  const std::vector<std::int64_t>& shape = IntegersOf(from.integers, "transport", 3);
  const std::vector<double>& flux = RealsOf(from.reals, "transport_flux", kFluxRecord);
  const std::vector<double>& moments = RealsOf(from.reals, "transport_stretch", 21);
  // A stretch of another length is another measurement: begun afresh.
  if (settings_.window > 0 &&
      std::max<std::int64_t>(2, std::llround(settings_.window / p_.dt)) != shape[0]) {
    return;
  }
  BlockAverager blocks[3];
  if (!GetBlocks(from.reals, from.integers, "transport_blocks", blocks, 3)) return;
  flux_ = FluxFromRecord(flux);
  window_ = shape[0];
  TransportMoments s;
  for (int k = 0; k < 6; ++k) {
    s.stress[k] = moments[k];
    s.halfStress[k] = moments[6 + k];
  }
  s.heat = {moments[12], moments[13], moments[14]};
  s.halfHeat = {moments[15], moments[16], moments[17]};
  s.kTSum = moments[18];
  s.pairPressure = moments[19];
  s.pairHalfPressure = moments[20];
  s.samples = shape[1];
  s.pairOpen = shape[2] != 0;
  stretch_ = s;
  shear_ = blocks[0];
  bulk_ = blocks[1];
  conductivity_ = blocks[2];
  // started_ keeps Begin from overwriting the restored fluxes and window.
  started_ = true;
}

}  // namespace gasbox
