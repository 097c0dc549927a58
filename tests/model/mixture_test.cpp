// Spheres of several sizes: the species' counts, each sphere's drawn size, and mixture theory.
#include "model/Mixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "TestSupport.h"
#include "model/HardSpheres.h"

namespace gasbox {
namespace {

// Copies the fractions, in order, into the Few container that SpeciesCounts takes.
Few<double> FewOf(const std::vector<double>& v) {
  Few<double> f;
  for (const double x : v) f.push_back(x);
  return f;
}

TEST(Mixture, CountsByLargestRemainderAddUpToTheParticles) {
  struct Case {
    std::uint32_t N;
    std::vector<double> x;
    std::vector<std::uint32_t> counts;
  };
  // Counts are floored first, then the leftovers go to the largest remainders. Example: 11 at 0.2,
  // 0.3, 0.5 gives 2.2, 3.3, 5.5, floored to 2, 3, 5, and the one left over goes to 5.5, making 6.
  // Likewise 100 at 0.333, 0.333, 0.334 gives 33, 33, 34.
  const Case cases[] = {
      {10, {0.5, 0.5}, {5, 5}},
      {7, {0.5, 0.5}, {4, 3}},  // a tie goes to the first species
      {10, {0.25, 0.75}, {3, 7}},
      {3, {1.0 / 3, 1.0 / 3, 1.0 / 3}, {1, 1, 1}},
      {100, {0.333, 0.333, 0.334}, {33, 33, 34}},
      {11, {0.2, 0.3, 0.5}, {2, 3, 6}},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint32_t> counts = SpeciesCounts(c.N, FewOf(c.x));
    EXPECT_EQ(counts, c.counts) << c.N;
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0u), c.N);
  }
}

// A two-species mixture with a spheres of the first species and b of the second.
Mixture Binary(double polydispersity, SizeDistribution d, std::uint32_t a, std::uint32_t b) {
  Mixture mix;
  mix.species.push_back({0.5, 2, a});
  mix.species.push_back({0.3, 1, b});
  mix.polydispersity = polydispersity;
  mix.distribution = d;
  return mix;
}

TEST(Mixture, SizesAreDrawnFromTheSeedWithinTheirSpread) {
  struct Case {
    double s;
    SizeDistribution d;
    double reach;   // the furthest a factor may lie from 1
    double spread;  // the standard deviation the factors have
  };
  // A Gaussian cut at two standard deviations keeps factors within 2s and has a spread of about
  // 0.8796 s. A uniform factor of half-width s sqrt 3 has a spread of exactly s. With s = 0, every
  // sphere must get its species' own size.
  const Case cases[] = {
      {0, SizeDistribution::Gaussian, 0, 0},
      {0.1, SizeDistribution::Gaussian, 0.2, 0.1 * 0.8796},  // cut at 2 s
      {0.1, SizeDistribution::Uniform, 0.1 * std::sqrt(3.0), 0.1},
      {0.3, SizeDistribution::Uniform, 0.3 * std::sqrt(3.0), 0.3},
  };
  const std::uint32_t N = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    const Mixture mix = Binary(c.s, c.d, 6000, 14000);
    const ParticleSizes z = DrawSizes(mix, N, 42);
    // The same seed must give bit-identical radii, and another seed must give different radii
    // unless there is no spread.
    EXPECT_TRUE(test::SameBits(z.r, DrawSizes(mix, N, 42).r));
    EXPECT_FALSE(c.s > 0 && test::SameBits(z.r, DrawSizes(mix, N, 43).r));
    std::uint32_t first = 0;
    double sum = 0, squares = 0;
    for (std::uint32_t i = 0; i < N; ++i) {
      const Species& sp = mix.species[z.species[i]];
      const double f = z.r[i] / sp.r;
      ASSERT_LE(std::fabs(f - 1), c.reach * (1 + 1e-12));
      EXPECT_EQ(z.m[i], sp.m);
      first += z.species[i] == 0;
      sum += f;
      squares += (f - 1) * (f - 1);
    }
    EXPECT_EQ(first, 6000u);
    // The mean factor may stray by four standard errors: for s = 0.1 uniform, 4 * 0.1 / sqrt 20000
    // is about 0.0028. The 1e-15 lets s = 0 pass with factors of exactly one.
    EXPECT_NEAR(sum / N, 1, 4 * c.spread / std::sqrt(N) + 1e-15);
    EXPECT_NEAR(std::sqrt(squares / N), c.spread, 0.03 * c.spread + 1e-15);
  }
}

TEST(Mixture, SpeciesLieAtRandomPlacesInTheNumbering) {
  const ParticleSizes z = DrawSizes(Binary(0, SizeDistribution::Gaussian, 500, 500), 1000, 1);
  // Not laid out in blocks: each half of the numbers holds about half of each species.
  const auto firstHalf = std::count(z.species.begin(), z.species.begin() + 500, 0);
  // The first 500 numbers out of 1000 hold 250 of species 0 on average, with a standard deviation
  // near 8, so 60 leaves a wide margin.
  EXPECT_NEAR(static_cast<double>(firstHalf), 250, 60);
  EXPECT_TRUE(z.m.size() == 1000);
  Mixture sameMass = Binary(0, SizeDistribution::Gaussian, 2, 2);
  sameMass.species[1].m = sameMass.species[0].m;
  EXPECT_TRUE(DrawSizes(sameMass, 4, 1).m.empty());  // one mass: none kept per particle
}

// BMCSL as it is usually written, for comparing with the form the model computes.
double BmcslTextbook(const std::vector<double>& d, double V) {
  double xi[4] = {0, 0, 0, 0};
  for (const double s : d) {
    for (int n = 0; n < 4; ++n) xi[n] += std::pow(s, n) * std::numbers::pi / 6 / V;
  }
  const double g = 1 - xi[3];
  return (xi[0] / g + 3 * xi[1] * xi[2] / (g * g) +
          (3 - xi[3]) * std::pow(xi[2], 3) / (g * g * g)) /
         xi[0];
}

TEST(HardSpheres, BmcslIsCarnahanStarlingForOneSize) {
  for (const double eta : {1e-6, 0.1, 0.25, 0.4, 0.494, 0.55, 0.64}) {
    SCOPED_TRACE(eta);
    const double V = 1000, N = 777;
    // This radius makes 777 spheres fill eta of the volume 1000, since N (4/3) pi r^3 = eta V, so
    // xi3 must come out equal to eta.
    const double r = std::cbrt(3 * eta * V / (4 * std::numbers::pi * N));
    const DiameterMoments m = MomentsOf(std::vector<double>(777, r), V);
    // Exact equality: for a single size, the model's BMCSL must reduce to Carnahan-Starling to the
    // bit.
    EXPECT_EQ(BmcslZ(m), CarnahanStarlingZ(m.xi3));
    EXPECT_NEAR(m.xi3, eta, 1e-12 * eta);
    EXPECT_NEAR(BmcslContact(m, 2 * r, 2 * r), CarnahanStarlingContact(m.xi3),
                1e-12 * CarnahanStarlingContact(m.xi3));
  }
}

TEST(HardSpheres, BmcslOfMixturesIsTheTextbookFormAndTheVirialOfItsContacts) {
  struct Case {
    std::vector<double> radii;
  };
  const Case cases[] = {
      {{0.5, 0.5, 0.3, 0.3}},
      {{0.5, 0.15, 0.15, 0.15, 0.15}},
      {{0.51, 0.49, 0.47, 0.55, 0.5, 0.45}},
  };
  for (const Case& c : cases) {
    for (const double V : {20.0, 5.0}) {
      const DiameterMoments m = MomentsOf(c.radii, V);
      std::vector<double> d;
      for (const double r : c.radii) d.push_back(2 * r);
      EXPECT_NEAR(BmcslZ(m), BmcslTextbook(d, V), 1e-12 * BmcslZ(m));
      // The virial route: Z = 1 + (2 pi / 3) rho sum_ij x_i x_j sigma_ij^3 g_ij(sigma_ij+).
      const double n = static_cast<double>(d.size());
      // Each sphere counts as its own species, so x_i = 1/n, rho = n/V and sigma_ij is the mean of
      // two diameters. The sum runs over every ordered pair, i = j included.
      double sum = 0;
      for (const double a : d) {
        for (const double b : d) {
          const double sij = (a + b) / 2;
          sum += sij * sij * sij * BmcslContact(m, a, b) / (n * n);
        }
      }
      EXPECT_NEAR(1 + 2 * std::numbers::pi / 3 * (n / V) * sum, BmcslZ(m), 1e-12 * BmcslZ(m));
    }
  }
}

}  // namespace
}  // namespace gasbox
