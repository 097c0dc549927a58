// g_ij(r) of spheres of several sizes against every pair counted by brute force, against what an
// ideal gas and one size must give, and BMCSL beside each pair weighed as its g is.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "measure/PartialRdf.h"
#include "model/HardSpheres.h"

namespace gasbox {
namespace {

struct Gas {
  GasParams p;
  ParticleSizes z;
  std::vector<coord3D> X;
};

// N points uniform in a box of sides L (they may overlap: an ideal gas), of species with radii
// r in equal shares at random, each radius spread by a uniform factor of 1 -+ spread.
Gas IdealGas(std::uint32_t N, std::array<double, 3> L, Boundary boundary, std::vector<double> radii,
             double spread, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Gas gas;
  GasParams& p = gas.p;
  p.N = N;
  p.Xmax = L[0];
  p.Ymax = L[1];
  p.Zmax = L[2];
  p.boundary = boundary;
  p.mix.polydispersity = spread;
  for (const double r : radii) p.mix.species.push_back({r, 1, 0});
  p.r = 0;
  for (std::uint32_t i = 0; i < N; ++i) {
    const auto k = static_cast<std::uint16_t>(u(gen) * radii.size());
    gas.z.species.push_back(k);
    gas.z.r.push_back(radii[k] * (1 + spread * (2 * u(gen) - 1)));
    ++p.mix.species[k].count;
    p.r = std::max(p.r, gas.z.r.back());
    gas.X.push_back({u(gen) * L[0], u(gen) * L[1], u(gen) * L[2]});
  }
  return gas;
}

// Every pair within reach by brute force, at its nearest image along periodic axes, into the
// bins of each ordered pair of species: on r, or on r / (r_i + r_j) up to xmax.
std::vector<std::uint64_t> BruteCounts(const Gas& gas, double reach, std::uint32_t bins,
                                       bool reduced, double xmax) {
  const GasParams& p = gas.p;
  const std::size_t S = p.mix.species.size();
  std::vector<std::uint64_t> counts(S * S * bins);
  const bool periodic = p.boundary == Boundary::Periodic;
  const double L[3] = {p.Xmax, p.Ymax, p.Zmax};
  const double top = reduced ? xmax : reach;
  for (std::size_t i = 0; i < gas.X.size(); ++i) {
    const double xi[3] = {gas.X[i].x, gas.X[i].y, gas.X[i].z};
    bool centre = true;
    for (int a = 0; a < 3 && !periodic; ++a)
      centre = centre && xi[a] >= reach && xi[a] <= L[a] - reach;
    if (!centre) continue;
    for (std::size_t j = 0; j < gas.X.size(); ++j) {
      if (j == i) continue;
      const double xj[3] = {gas.X[j].x, gas.X[j].y, gas.X[j].z};
      double d2 = 0;
      for (int a = 0; a < 3; ++a) {
        double d = xj[a] - xi[a];
        if (periodic) d -= L[a] * std::round(d / L[a]);
        d2 += d * d;
      }
      if (!(d2 < reach * reach)) continue;
      const double x = reduced ? std::sqrt(d2) / (gas.z.r[i] + gas.z.r[j]) : std::sqrt(d2);
      const auto b = static_cast<std::size_t>(x / top * bins);
      if (b < bins || !reduced) {
        ++counts[(gas.z.species[i] * S + gas.z.species[j]) * bins +
                 std::min<std::size_t>(b, bins - 1)];
      }
    }
  }
  return counts;
}

TEST(PartialRdf, CountsEveryPairWithinReachOnceIntoItsSpecies) {
  struct Case {
    const char* name;
    Boundary boundary;
    std::array<double, 3> L;
    double reach, spread;
    std::vector<double> radii;
  };
  const Case cases[] = {
      {"two species, periodic", Boundary::Periodic, {10, 11, 12}, 1.5, 0, {0.5, 0.3}},
      {"three species, periodic, few cells",
       Boundary::Periodic,
       {4, 9, 3},
       1.5,
       0,
       {0.4, 0.2, 0.3}},
      {"two species, walls", Boundary::Walls, {10, 8, 9}, 2, 0, {0.5, 0.3}},
      {"spread, periodic", Boundary::Periodic, {10, 11, 12}, 1.5, 0.2, {0.5, 0.3}},
      {"spread, walls, one species", Boundary::Walls, {6, 6, 6}, 1.9, 0.3, {0.4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Gas gas = IdealGas(1500, c.L, c.boundary, c.radii, c.spread, 7);
    PartialRdf rdf = MakePartialRdf(gas.p, gas.z, c.reach, 30);
    SamplePartialRdf(rdf, gas.p, gas.X);
    EXPECT_EQ(rdf.reduced, c.spread > 0);
    EXPECT_EQ(rdf.counts, BruteCounts(gas, c.reach, 30, c.spread > 0, c.reach / (2 * gas.p.r)));
  }
}

TEST(PartialRdf, AnIdealGasHasEachGOfOne) {
  for (const double spread : {0.0, 0.25}) {
    SCOPED_TRACE(spread);
    PartialRdf rdf;
    for (unsigned seed = 0; seed < 4; ++seed) {
      const Gas gas = IdealGas(20000, {20, 20, 20}, Boundary::Periodic, {0.5, 0.3}, spread, seed);
      if (seed == 0) rdf = MakePartialRdf(gas.p, gas.z, 3, 12);
      SamplePartialRdf(rdf, gas.p, gas.X);
    }
    for (std::size_t pair = 0; pair < 3; ++pair) {
      // The first bins hold few pairs.
      for (std::size_t b = 3; b < 12; ++b)
        EXPECT_NEAR(Estimate(rdf.g[pair][b]).mean, 1, 0.06) << pair << " " << b;
    }
    for (std::size_t b = 3; b < 12; ++b) EXPECT_NEAR(Estimate(rdf.all.g[b]).mean, 1, 0.03) << b;
  }
}

// Two species of one radius are a gas of one size: every pair together is its g to the bit, the
// pairs' g's add up to it by their shares of the pairs, and Z by the virial route of one contact
// value is 1 + 4 eta g(sigma+) (N - 1) / N.
TEST(PartialRdf, TwoSpeciesOfOneRadiusAreOneSize) {
  const Gas gas = IdealGas(3000, {12, 12, 12}, Boundary::Periodic, {0.4, 0.4}, 0, 5);
  GasParams one = gas.p;
  one.mix = {};
  one.r = 0.4;
  Rdf single = MakeRdf(one, 2, 40);
  PartialRdf rdf = MakePartialRdf(gas.p, gas.z, 2, 40);
  SampleRdf(single, one, gas.X);
  SamplePartialRdf(rdf, gas.p, gas.X);
  EXPECT_EQ(rdf.all.sampleG, single.sampleG);
  const double N = gas.p.N, n0 = gas.p.mix.species[0].count, n1 = gas.p.mix.species[1].count;
  const double share[3] = {n0 * (n0 - 1) / (N * (N - 1)), 2 * n0 * n1 / (N * (N - 1)),
                           n1 * (n1 - 1) / (N * (N - 1))};
  for (std::size_t b = 0; b < 40; ++b) {
    double sum = 0;
    for (std::size_t pair = 0; pair < 3; ++pair) sum += share[pair] * rdf.g[pair][b].levels[0].mean;
    EXPECT_NEAR(sum, single.sampleG[b], 1e-12 * (1 + single.sampleG[b])) << b;
  }
  const double eta = N * 4.0 / 3 * std::numbers::pi * std::pow(0.4, 3) / std::pow(12, 3);
  for (const double g : {1.0, 2.5}) {
    EXPECT_NEAR(VirialRouteZ(rdf, {g, g, g}), 1 + 4 * eta * g * (N - 1) / N, 1e-12);
  }
}

// Each pair's weight is the sum of (r_a + r_b)^3 over its ordered pairs of spheres, and BMCSL
// beside it the mean of the pairs' own contact values by those weights; Z by the virial route
// of BMCSL's contact values is BMCSL's Z, but for each sphere's pair with itself, which BMCSL
// counts among its N^2.
TEST(PartialRdf, EachPairIsWeighedAsItsSpheresAre) {
  struct Case {
    const char* name;
    double spread;
    std::vector<double> radii;
  };
  const Case cases[] = {{"one radius a species", 0, {0.5, 0.3, 0.2}},
                        {"spread", 0.3, {0.5, 0.3}},
                        {"spread, one species", 0.4, {0.5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Gas gas = IdealGas(300, {8, 8, 8}, Boundary::Periodic, c.radii, c.spread, 11);
    const PartialRdf rdf = MakePartialRdf(gas.p, gas.z, 2, 20);
    const DiameterMoments m = MomentsOf(gas.z.r, 512);
    const std::size_t S = c.radii.size();
    std::vector<double> weight(PairCount(S)), bmcsl(PairCount(S));
    for (std::size_t a = 0; a < gas.p.N; ++a) {
      for (std::size_t b = 0; b < gas.p.N; ++b) {
        if (a == b) continue;
        const std::size_t i = std::min(gas.z.species[a], gas.z.species[b]),
                          j = std::max(gas.z.species[a], gas.z.species[b]);
        const double s = gas.z.r[a] + gas.z.r[b], w = s * s * s;
        weight[PairIndex(i, j, S)] += w;
        bmcsl[PairIndex(i, j, S)] += w * BmcslContact(m, 2 * gas.z.r[a], 2 * gas.z.r[b]);
      }
    }
    for (std::size_t pair = 0; pair < PairCount(S); ++pair) {
      EXPECT_NEAR(rdf.weight[pair], weight[pair], 1e-11 * weight[pair]) << pair;
      EXPECT_NEAR(rdf.bmcsl[pair], bmcsl[pair] / weight[pair], 1e-11) << pair;
    }
    const double excess = BmcslZ(m) - 1, N = gas.p.N;
    EXPECT_NEAR(VirialRouteZ(rdf, rdf.bmcsl) - 1, excess, 2 * excess / N);
    EXPECT_LT(VirialRouteZ(rdf, rdf.bmcsl) - 1, excess);
  }
}

}  // namespace
}  // namespace gasbox
