// The momentum and energy the collisions carry, integrated exactly between them, and the
// Einstein-Helfand estimates of the transport coefficients made of them.
#include "measure/Transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace gasbox {
namespace {

// Two spheres of mass 2, sphere 0 at x = 0 and sphere 1 at x = 1, meeting once at 0.25 in an
// interval of 1 (volume 1). By hand: the kinetic tensor before and after, times the time it
// holds; r_01 (x) J_0 for the collision; the heat flux (m v^2 / 2) v less the mean energy times
// the summed velocity; the energy sphere 0 gained times r_01.
TEST(Fluxes, IntegrateOneCollisionAsWorkedByHand) {
  struct Case {
    const char* what;
    coord3D v0, v1;   // before
    coord3D impulse;  // on sphere 0
    Sym3 stress;      // kinetic plus collisional
    coord3D heat;
  };
  const Case cases[] = {
      // Equal and opposite: the velocities swap; nothing kinetic changes.
      {"head-on", {1, 0, 0}, {-1, 0, 0}, {-4, 0, 0}, {4 + 4, 0, 0, 0, 0, 0}, {0, 0, 0}},
      // 0 keeps its y motion, hands its x motion on: m v_x v_y of 2 held for a quarter.
      {"oblique", {1, 1, 0}, {0, 0, 0}, {-2, 0, 0}, {2 + 2, 2, 0, 0.5, 0, 0}, {1.25, 0.25, 0}},
  };
  for (const Case& c : cases) {
    FluxState f = StartFluxes(2, {c.v0, c.v1});
    AddCollision(f, {0.25, 0.25, 0, 1, {-1, 0, 0}, c.impulse, c.v0, c.v1});
    const FluxIntegrals in = CloseInterval(f, 1);
    for (int k = 0; k < 6; ++k) {
      EXPECT_DOUBLE_EQ(in.kinetic[k] + in.collisional[k], c.stress[k]) << c.what << " " << k;
    }
    const coord3D heat = VectorSum(in.heatKinetic, in.heatCollisional);
    EXPECT_DOUBLE_EQ(heat.x, c.heat.x) << c.what;
    EXPECT_DOUBLE_EQ(heat.y, c.heat.y) << c.what;
    EXPECT_DOUBLE_EQ(heat.z, c.heat.z) << c.what;
    // The next interval starts from the velocities after it, with nothing carried over.
    const FluxIntegrals next = CloseInterval(f, 1);
    EXPECT_DOUBLE_EQ(next.collisional[0], 0) << c.what;
  }
}

// Spheres of their own masses: the kinetic tensor is sum m_a v_a v_a before and after the
// collision, each with its own mass, and the collisional part r_01 (x) J_0 as for one mass.
TEST(Fluxes, EachSphereCarriesItsOwnMass) {
  struct Case {
    const char* what;
    double m0, m1;
    coord3D v0, v1, impulse;  // before; the impulse on sphere 0
  };
  const Case cases[] = {
      {"head-on, 1 and 3", 1, 3, {1, 0, 0}, {-1, 0, 0}, {-3, 0, 0}},
      {"oblique, 2 and 0.5", 2, 0.5, {1, 1, 0}, {0, 0.5, 0.2}, {-0.8, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> masses = {c.m0, c.m1};
    const coord3D after0 = VectorSum(c.v0, VectorNumbIncrease(1 / c.m0, c.impulse));
    const coord3D after1 = VectorDif(c.v1, VectorNumbIncrease(1 / c.m1, c.impulse));
    FluxState f = StartFluxes(7, {c.v0, c.v1}, &masses);
    AddCollision(f, {0.25, 0.25, 0, 1, {-1, 0, 0}, c.impulse, c.v0, c.v1}, &masses);
    const FluxIntegrals in = CloseInterval(f, 1);
    const auto outer = [](const coord3D& a, int k) {
      const double v[3] = {a.x, a.y, a.z};
      constexpr int row[6] = {0, 1, 2, 0, 0, 1}, column[6] = {0, 1, 2, 1, 2, 2};
      return v[row[k]] * v[column[k]];
    };
    const double J[3] = {c.impulse.x, c.impulse.y, c.impulse.z};
    const double r[3] = {-1, 0, 0};
    constexpr int row[6] = {0, 1, 2, 0, 0, 1}, column[6] = {0, 1, 2, 1, 2, 2};
    for (int k = 0; k < 6; ++k) {
      const double before = c.m0 * outer(c.v0, k) + c.m1 * outer(c.v1, k);
      const double after = c.m0 * outer(after0, k) + c.m1 * outer(after1, k);
      EXPECT_NEAR(in.kinetic[k], 0.25 * before + 0.75 * after, 1e-14) << k;
      EXPECT_NEAR(in.collisional[k], r[row[k]] * J[column[k]], 1e-14) << k;
    }
  }
}

// The oblique case's moments as estimates: the traceless part's squares over 20 V kT tau, the
// heat moment's over 6 V kT^2 tau / k, the pressure difference's over 4 V kT tau.
TEST(Fluxes, EstimatesOfOneStretchAsWorkedByHand) {
  EXPECT_DOUBLE_EQ(ShearEstimate({4, 2, 0, 0.5, 0, 0}, 1, 1, 1), (4 + 0 + 4 + 2 * 0.25) / 20);
  EXPECT_DOUBLE_EQ(ShearEstimate({4, 2, 0, 0.5, 0, 0}, 2, 0.5, 4), 8.5 / 20 / 4);
  EXPECT_DOUBLE_EQ(ShearEstimate({3, 3, 3, 0, 0, 0}, 1, 1, 1), 0);  // pure pressure: no shear
  EXPECT_DOUBLE_EQ(ConductivityEstimate({1.25, 0.25, 0}, 1, 1, 1, 1), 1.625 / 6);
  EXPECT_DOUBLE_EQ(ConductivityEstimate({1.25, 0.25, 0}, 1, 2, 1, 1.38), 1.38 * 1.625 / 24);
  EXPECT_DOUBLE_EQ(BulkEstimate(3, 1, 1, 1, 1), 1);
  EXPECT_DOUBLE_EQ(BulkEstimate(1, 3, 2, 1, 1), 0.5);
}

// A moment that grows as 2 A t - c: the halves' and the whole's estimates over the whole's
// length are A/2 - c/(2 tau) and A - c/(2 tau), and their growth is A, the offset gone.
TEST(Fluxes, TheGrowthBetweenHalvesAndWholeDropsTheOffset) {
  struct Case {
    double A, c, tau;
  };
  for (const Case& k : {Case{1, 0, 1}, Case{1, 0.3, 1}, Case{2.5, 1, 4}}) {
    const double whole = k.A - k.c / (2 * k.tau), half = k.A / 2 - k.c / (2 * k.tau);
    EXPECT_DOUBLE_EQ(GrowthEstimate(whole, half, half), k.A) << k.c;
  }
}

// Yeh and Hummer's correction in a cube, by hand: xi kT / (6 pi eta_s L) added, its error from
// the viscosity's relative one; none outside a cube.
TEST(Fluxes, DiffusionInAnInfiniteBox) {
  GasParams cube;
  cube.Xmax = cube.Ymax = cube.Zmax = 10;
  cube.boundary = kAllPeriodic;
  const double slowing = 2.837297 / (6 * std::numbers::pi * 10);
  const YehHummer d = InfiniteBoxDiffusion(0.1, 0.003, 1, 0.1, 1, BoxOf(cube));
  EXPECT_DOUBLE_EQ(d.D, 0.1 + slowing);
  EXPECT_DOUBLE_EQ(d.error, std::hypot(0.003, 0.1 * slowing));
  EXPECT_TRUE(std::isnan(InfiniteBoxDiffusion(0.1, NAN, 1, 0.1, 1, BoxOf(cube)).error));
  GasParams slab = cube;
  slab.Zmax = 20;
  EXPECT_TRUE(std::isnan(InfiniteBoxDiffusion(0.1, 0.003, 1, 0.1, 1, BoxOf(slab)).D));
}

}  // namespace
}  // namespace gasbox
