// The theory the runs are measured against, checked against values worked out by hand and
// against what is known of hard spheres independently of Carnahan and Starling's fit.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "model/HardSpheres.h"

namespace gasbox {
namespace {

TEST(HardSpheres, PackingFractionOfSpheresFillingACubicBox) {
  GasParams p;
  p.r = 0.5;
  p.Xmax = p.Ymax = p.Zmax = 10;
  EXPECT_NEAR(PackingFraction(p, 1000), 0.5235987755982988, 1e-15);  // pi / 6
  p.Ymax = 20;
  EXPECT_NEAR(PackingFraction(p, 1000), 0.2617993877991494, 1e-15);
}

TEST(HardSpheres, CarnahanStarlingAtKnownDensities) {
  // (1 + eta + eta^2 - eta^3) / (1 - eta)^3 in exact fractions: 1109/729, 1363/343,
  // 1612451/132651.
  EXPECT_NEAR(CarnahanStarlingZ(0.1), 1.5212620027434842, 1e-14);
  EXPECT_NEAR(CarnahanStarlingZ(0.3), 3.9737609329446064, 1e-14);
  EXPECT_NEAR(CarnahanStarlingZ(0.49), 12.155588725301731, 1e-13);
  EXPECT_EQ(CarnahanStarlingZ(0), 1);  // the ideal gas
  // (1 - eta/2) / (1 - eta)^3: 950/729, 850/343, 755000/132651.
  EXPECT_NEAR(CarnahanStarlingContact(0.1), 1.3031550068587106, 1e-14);
  EXPECT_NEAR(CarnahanStarlingContact(0.3), 2.478134110787172, 1e-14);
  EXPECT_NEAR(CarnahanStarlingContact(0.49), 5.691626900664149, 1e-13);
  EXPECT_EQ(CarnahanStarlingContact(0), 1);
}

TEST(HardSpheres, PressureAndContactValueObeyTheVirialTheorem) {
  // For hard spheres Z = 1 + 4 eta g(sigma+) exactly.
  for (double eta : {0.01, 0.1, 0.2, 0.3, 0.4, 0.49, 0.55}) {
    EXPECT_NEAR(CarnahanStarlingZ(eta), 1 + 4 * eta * CarnahanStarlingContact(eta),
                1e-14 * CarnahanStarlingZ(eta))
        << eta;
  }
}

TEST(HardSpheres, DiluteLimitHasTheExactVirialCoefficients) {
  // Z = 1 + 4 eta + 10 eta^2 + ...: the second and third virial coefficients of hard spheres,
  // b and 5 b^2 / 8 with b = 2 pi sigma^3 / 3.
  const double eta = 1e-4;
  EXPECT_NEAR((CarnahanStarlingZ(eta) - 1) / eta, 4, 1e-2);
  EXPECT_NEAR((CarnahanStarlingZ(eta) - 1 - 4 * eta) / (eta * eta), 10, 1e-2);
}

TEST(HardSpheres, EnskogRateIsTheDiluteRateRaisedByTheContactValue) {
  // The dilute gas: sqrt(2) n pi sigma^2 <v>, with <v> = sqrt(8 kT / (pi m)) the mean speed.
  for (double eta : {0.05, 0.3}) {
    const double sigma = 1.3, kT = 2, m = 3;
    const double n = eta / (std::numbers::pi / 6 * sigma * sigma * sigma);
    const double dilute = std::numbers::sqrt2 * n * std::numbers::pi * sigma * sigma *
                          std::sqrt(8 * kT / (std::numbers::pi * m));
    const double rate = EnskogCollisionRate(eta, sigma, kT, m);
    EXPECT_NEAR(rate, dilute * CarnahanStarlingContact(eta), 1e-13 * rate) << eta;
    EXPECT_NEAR(EnskogMeanFreeTime(eta, sigma, kT, m) * rate, 1, 1e-15) << eta;
  }
  // m = sigma = kT = 1 at eta = 0.1: 4 (0.6 / pi) (950 / 729) sqrt(pi).
  EXPECT_NEAR(EnskogCollisionRate(0.1, 1, 1, 1), 1.7645435534826943, 1e-14);
}

}  // namespace
}  // namespace gasbox
