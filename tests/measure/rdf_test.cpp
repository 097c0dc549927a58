// g(r) against every pair counted by brute force, and against what an ideal gas and a lattice
// must give.
#include "measure/Rdf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace gasbox {
namespace {

std::vector<coord3D> Uniform(const GasParams& p, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<coord3D> X(p.N);
  for (coord3D& x : X) x = {u(gen) * p.Xmax, u(gen) * p.Ymax, u(gen) * p.Zmax};
  return X;
}

// Every pair within rmax, at its nearest image in a periodic box.
std::vector<std::uint64_t> BruteCounts(const GasParams& p, const std::vector<coord3D>& X,
                                       double rmax, std::uint32_t bins) {
  std::vector<std::uint64_t> counts(bins);
  const bool periodic = p.boundary == Boundary::Periodic;
  const double L[3] = {p.Xmax, p.Ymax, p.Zmax};
  for (std::size_t i = 0; i < X.size(); ++i) {
    const double xi[3] = {X[i].x, X[i].y, X[i].z};
    bool centre = true;
    for (int a = 0; a < 3 && !periodic; ++a)
      centre = centre && xi[a] >= rmax && xi[a] <= L[a] - rmax;
    if (!centre) continue;
    for (std::size_t j = 0; j < X.size(); ++j) {
      if (j == i) continue;
      const double xj[3] = {X[j].x, X[j].y, X[j].z};
      double d2 = 0;
      for (int a = 0; a < 3; ++a) {
        double d = xj[a] - xi[a];
        if (periodic) d -= L[a] * std::round(d / L[a]);
        d2 += d * d;
      }
      if (d2 < rmax * rmax) ++counts[std::min<std::size_t>(std::sqrt(d2) / rmax * bins, bins - 1)];
    }
  }
  return counts;
}

TEST(Rdf, CountsEveryPairWithinReachOnce) {
  struct Case {
    Boundary boundary;
    double Lx, Ly, Lz, rmax;
  };
  // Boxes with many cells, with fewer than three on an axis, and with one.
  for (const Case c :
       {Case{Boundary::Periodic, 10, 11, 12, 1.5}, Case{Boundary::Periodic, 4, 9, 3, 1.5},
        Case{Boundary::Periodic, 3, 3, 3, 1.5}, Case{Boundary::Walls, 10, 8, 9, 2},
        Case{Boundary::Walls, 4, 4, 4, 1.9}}) {
    SCOPED_TRACE(c.Lx);
    GasParams p;
    p.N = 1500;
    p.Xmax = c.Lx;
    p.Ymax = c.Ly;
    p.Zmax = c.Lz;
    p.boundary = c.boundary;
    const std::vector<coord3D> X = Uniform(p, 7);
    Rdf rdf = MakeRdf(p, c.rmax, 30);
    SampleRdf(rdf, p, X);
    EXPECT_EQ(rdf.counts, BruteCounts(p, X, c.rmax, 30));
  }
}

TEST(Rdf, AnIdealGasHasGOfOneAndALatticeItsShells) {
  GasParams p;
  p.N = 20000;
  p.Xmax = p.Ymax = p.Zmax = 20;
  p.boundary = Boundary::Periodic;
  Rdf rdf = MakeRdf(p, 3, 12);
  for (unsigned seed = 0; seed < 5; ++seed) SampleRdf(rdf, p, Uniform(p, seed));
  for (std::size_t b = 2; b < rdf.g.size(); ++b) {
    const BlockEstimate e = Estimate(rdf.g[b]);
    EXPECT_NEAR(e.mean, 1, 0.03) << b;
  }
  // A simple cubic lattice of spacing 1: 6 neighbours at 1, 12 at sqrt 2, none between.
  GasParams q;
  q.N = 1000;
  q.Xmax = q.Ymax = q.Zmax = 10;
  q.boundary = Boundary::Periodic;
  std::vector<coord3D> lattice;
  for (int x = 0; x < 10; ++x)
    for (int y = 0; y < 10; ++y)
      for (int z = 0; z < 10; ++z) lattice.push_back({x + 0.5, y + 0.5, z + 0.5});
  Rdf cubic = MakeRdf(q, 1.5, 15);
  SampleRdf(cubic, q, lattice);
  EXPECT_EQ(cubic.counts[10], 6000u);   // [1.0, 1.1)
  EXPECT_EQ(cubic.counts[14], 12000u);  // [1.4, 1.5): sqrt 2 = 1.414
  for (std::size_t b : {0u, 5u, 9u, 11u, 13u}) EXPECT_EQ(cubic.counts[b], 0u) << b;
}

TEST(Rdf, TheContactValueComesFromTheBinsBeyondContact) {
  GasParams p;
  p.N = 2;
  Rdf rdf = MakeRdf(p, 2, 20);  // bins of 0.1
  std::vector<double> g(20);
  // Near contact g falls about as the exponential of a parabola: that shape is found exactly.
  auto shape = [](double r) { return std::exp(3 - 2 * r + 0.5 * r * r); };
  for (std::size_t b = 0; b < g.size(); ++b) g[b] = shape((b + 0.5) * 0.1);
  EXPECT_NEAR(ContactValue(rdf, g, 0.5), shape(0.5), 1e-9);
  g[4] = 100;  // the bin that straddles contact is left out
  EXPECT_NEAR(ContactValue(rdf, g, 0.45), shape(0.45), 1e-9);
  EXPECT_TRUE(std::isnan(ContactValue(rdf, g, 1.5)));  // too few bins beyond contact
  g[7] = 0;
  EXPECT_TRUE(std::isnan(ContactValue(rdf, g, 0.5)));  // an empty bin has no logarithm
}

}  // namespace
}  // namespace gasbox
