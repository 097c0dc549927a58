#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "model/GasParams.h"

namespace gasbox {

// What the theory of hard spheres expects of the gas: the figures a run is compared with.

// The densest packing of equal spheres, pi / sqrt(18) (Kepler; Hales).
inline constexpr double kDensestPacking = 0.7404804896930610;

// Where random sequential insertion of spheres stops finding room (Torquato, Uche and
// Stillinger, Phys. Rev. E 74 (2006) 061308: 0.3841).
inline constexpr double kRandomInsertionJams = 0.3841;

// Random close packing of equal spheres, the densest a disordered packing gets (Scott and
// Kilgour, Brit. J. Appl. Phys. 2 (1969) 863: 0.637; Berryman, Phys. Rev. A 27 (1983) 1053:
// 0.64): growth that aims there jams first.
inline constexpr double kRandomClosePacking = 0.64;

// What growth may aim below: random close packing in a periodic box; between walls, where the
// spheres pack looser against the flat faces, random close packing of the box less a layer of
// half a radius at each wall.
inline double GrowthLimit(const GasParams& p) {
  const Box box = BoxOf(p);
  double limit = kRandomClosePacking;
  for (int a = 0; a < 3; ++a) {
    if (box.boundary[a] == Boundary::Walls) limit *= 1 - p.r / box.L[a];
  }
  return limit;
}

// Kolafa's equation of state of 1986 (in T. Boublik and I. Nezbeda, Collect. Czech. Chem.
// Commun. 51 (1986) 2301): Carnahan-Starling with a smaller cubic term.
inline double Kolafa1986Z(double eta) {
  return (1 + eta + eta * eta - 2.0 / 3 * eta * eta * eta * (1 + eta)) / std::pow(1 - eta, 3);
}

// Liu's equation of state (H. Liu, arXiv:2010.14357, Mol. Phys. 119 (2021) e1886364): within
// about 1e-4 of the precise simulations of Kolafa, Labik and Malijevsky (2004) through the
// stable fluid, where Carnahan-Starling falls 0.1-0.2 % below them.
inline double LiuZ(double eta) {
  const double e2 = eta * eta, e3 = e2 * eta;
  return (1 + eta + e2 - 8.0 / 13 * e3 - e3 * eta + 0.5 * e3 * e2) / std::pow(1 - eta, 3);
}

// The packing fraction of n spheres: n (4/3) pi r^3 / V; of several sizes, n of them in the
// proportion of the whole gas.
inline double PackingFraction(const GasParams& p, double n) {
  if (Mixed(p)) return p.mix.volume * (n / p.N) / Volume(BoxOf(p));
  return n * (4.0 / 3) * std::numbers::pi * p.r * p.r * p.r / Volume(BoxOf(p));
}

// Carnahan-Starling's compressibility factor Z = PV/(NkT) at packing fraction eta.
inline double CarnahanStarlingZ(double eta) {
  return (1 + eta + eta * eta - eta * eta * eta) / std::pow(1 - eta, 3);
}

// The moments of the diameters that mixture theory needs: xi_n = (pi/6) rho <sigma^n>, and
// the ratios a = xi1 xi2 / (xi0 xi3), b = xi2^3 / (xi0 xi3^2), which are 1 for one size.
struct DiameterMoments {
  double xi0 = 0, xi1 = 0, xi2 = 0, xi3 = 0;
  double a = 1, b = 1;
};

// From each particle's radius (n of them in volume V); one size gives a = b = 1 exactly.
inline DiameterMoments MomentsOf(const std::vector<double>& radii, double V) {
  DiameterMoments m;
  double s1 = 0, s2 = 0, s3 = 0;
  for (const double r : radii) {
    const double d = 2 * r;
    s1 += d;
    s2 += d * d;
    s3 += d * d * d;
  }
  const double n = static_cast<double>(radii.size());
  const double unit = std::numbers::pi / 6 / V;
  m.xi0 = unit * n;
  m.xi1 = unit * s1;
  m.xi2 = unit * s2;
  m.xi3 = unit * s3;
  const auto [lo, hi] = std::minmax_element(radii.begin(), radii.end());
  if (lo != radii.end() && *lo != *hi) {
    m.a = m.xi1 * m.xi2 / (m.xi0 * m.xi3);
    m.b = m.xi2 * m.xi2 * m.xi2 / (m.xi0 * m.xi3 * m.xi3);
  }
  return m;
}

// Boublik-Mansoori-Carnahan-Starling-Leland's Z of a mixture,
// 1/(1-eta) + 3 a eta/(1-eta)^2 + b (3-eta) eta^2/(1-eta)^3 with eta = xi3, written as
// Carnahan-Starling's and what the spread of sizes adds, so that one size gives it exactly.
inline double BmcslZ(const DiameterMoments& m) {
  const double eta = m.xi3, gap = 1 - eta;
  return CarnahanStarlingZ(eta) + 3 * (m.a - 1) * eta / (gap * gap) +
         (m.b - 1) * (3 - eta) * eta * eta / (gap * gap * gap);
}

// The BMCSL contact value of spheres of diameters si and sj (Boublik; Lee and Levesque):
// 1/(1-xi3) + 3 x/(1-xi3)^2 + 2 x^2/(1-xi3)^3 with x = xi2 si sj / (si + sj);
// Carnahan-Starling's for one size. Being quadratic in x, its mean over many pairs is the same
// of the pairs' mean x and mean x^2.
inline double BmcslContactOf(const DiameterMoments& m, double x, double x2) {
  const double gap = 1 - m.xi3;
  return 1 / gap + 3 * x / (gap * gap) + 2 * x2 / (gap * gap * gap);
}

inline double BmcslContact(const DiameterMoments& m, double si, double sj) {
  const double x = si * sj / (si + sj) * m.xi2;
  return BmcslContactOf(m, x, x * x);
}

// A mixture's Z from the one-size gas's Zs at the same packing fraction, after the recipe of
// Santos, Yuste and Lopez de Haro (Mol. Phys. 96 (1999) 1): every pair's contact value linear in
// z_ij = (2 si sj / (si + sj)) xi2 / xi3, as Percus-Yevick's are, between a point among points
// (1/(1-eta), z = 0) and the one-size gas's (z = 1). Through the virial route that is
// 1 + eta/(1-eta) (1 + a - 2b) + (Zs - 1)(a + b)/2; Zs itself for one size.
inline double SantosYusteLopezDeHaroZ(const DiameterMoments& m, double Zs) {
  const double eta = m.xi3;
  return 1 + eta / (1 - eta) * (1 + m.a - 2 * m.b) + (Zs - 1) * (m.a + m.b) / 2;
}

// Carnahan-Starling's pair distribution at contact, g(sigma+); the virial theorem ties it to
// the pressure: Z = 1 + 4 eta g(sigma+).
inline double CarnahanStarlingContact(double eta) { return (1 - eta / 2) / std::pow(1 - eta, 3); }

// Enskog's collisions per particle per unit time of spheres of diameter sigma and mass m at
// packing fraction eta: 4 n sigma^2 g(sigma+) sqrt(pi kT/m), the dilute gas's rate raised by
// the contact value.
inline double EnskogCollisionRate(double eta, double sigma, double kT, double m) {
  const double n = 6 * eta / (std::numbers::pi * sigma * sigma * sigma);
  return 4 * n * sigma * sigma * CarnahanStarlingContact(eta) *
         std::sqrt(std::numbers::pi * kT / m);
}

// The mean time between two collisions of a particle.
inline double EnskogMeanFreeTime(double eta, double sigma, double kT, double m) {
  return 1 / EnskogCollisionRate(eta, sigma, kT, m);
}

// Enskog's self-diffusion coefficient, 3 / (8 n sigma^2 g(sigma+)) sqrt(kT / (pi m)): the
// dilute gas's (Chapman) lowered by the contact value. Exact as the density goes to zero;
// beyond, correlated collisions raise the true D above it at moderate densities (the vortex of
// Alder and Wainwright) and lower it near freezing (the cage).
inline double EnskogDiffusion(double eta, double sigma, double kT, double m) {
  const double n = 6 * eta / (std::numbers::pi * sigma * sigma * sigma);
  return 3 / (8 * n * sigma * sigma * CarnahanStarlingContact(eta)) *
         std::sqrt(kT / (std::numbers::pi * m));
}

// Enskog's transport coefficients of hard spheres of diameter sigma and mass m at packing
// fraction eta (Chapman and Cowling, The Mathematical Theory of Non-Uniform Gases, ch. 16; the
// form of Alder, Gass and Wainwright, J. Chem. Phys. 53 (1970) 3813), with Carnahan-Starling's
// contact value g and b rho = 4 eta. The dilute gas's first Sonine approximation is raised by its
// higher ones, 1.016 for viscosity and 1.025 for conductivity; the collisional transfer of the
// dense gas's last term carries none.
inline double EnskogShearViscosity(double eta, double sigma, double kT, double m) {
  const double g = CarnahanStarlingContact(eta), brho = 4 * eta;
  const double dilute = 5.0 / 16 * std::sqrt(m * kT / std::numbers::pi) / (sigma * sigma);
  return dilute * (1.016 * (1 / g + 0.8 * brho + 0.16 * brho * brho * g) +
                   48 / (25 * std::numbers::pi) * brho * brho * g);
}

// Enskog's bulk viscosity, (4/9) n^2 sigma^4 g sqrt(pi m kT): collisional transfer alone.
inline double EnskogBulkViscosity(double eta, double sigma, double kT, double m) {
  const double n = 6 * eta / (std::numbers::pi * sigma * sigma * sigma);
  return 4.0 / 9 * n * n * std::pow(sigma, 4) * CarnahanStarlingContact(eta) *
         std::sqrt(std::numbers::pi * m * kT);
}

// Enskog's thermal conductivity, with k Boltzmann's constant of the model.
inline double EnskogThermalConductivity(double eta, double sigma, double kT, double m, double k) {
  const double g = CarnahanStarlingContact(eta), brho = 4 * eta;
  const double dilute = 75.0 / 64 * k / (sigma * sigma) * std::sqrt(kT / (std::numbers::pi * m));
  return dilute * (1.025 * (1 / g + 1.2 * brho + 0.36 * brho * brho * g) +
                   32 / (25 * std::numbers::pi) * brho * brho * g);
}

}  // namespace gasbox
