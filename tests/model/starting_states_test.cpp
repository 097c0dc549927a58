// The starts drawn from Philox: the same draws for any thread count, the gas asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "model/ClassicRand.h"
#include "model/GasState.h"
#include "model/InitialState.h"
#include "model/StartingStates.h"

namespace gasbox {
namespace {

// Each final centre must equal its own index's candidate for some try t below 10000, so a
// candidate depends only on the seed, the index and the try.
TEST(PhiloxStart, RandomInsertionDrawsEachCandidateFromSeedIndexAndTry) {
  GasParams p;
  p.N = 3000;
  p.r = 0.25;  // packing fraction 0.2: many centres need several tries
  StartSpec spec;
  spec.init = InitKind::Random;
  GasState s = AllocateGas(p.N);
  ASSERT_TRUE(DrawPhiloxStart(s, p, spec, 7, 2).placed);
  ASSERT_FALSE(FindOverlap(p, s.X));
  auto same = [](const coord3D& a, const coord3D& b) {
    return std::memcmp(&a, &b, sizeof(coord3D)) == 0;
  };
  std::uint32_t redrawn = 0;
  for (std::uint32_t i = 0; i < p.N; ++i) {
    std::uint64_t t = 0;
    while (t < 10000 && !same(s.X[i], CentreInBox(p, CandidateCentre(PhiloxKeyOf(7), i, t)))) ++t;
    ASSERT_LT(t, 10000u) << "centre " << i << " is no candidate of its own";
    // Counts the centres that are not their first candidate. More than 100 shows the retries were
    // exercised.
    redrawn += t > 0;
  }
  EXPECT_GT(redrawn, 100u);
  // Points never overlap: their first candidates stand, the uniform start's centres.
  p.r = 0;
  GasState points = AllocateGas(p.N), uniform = AllocateGas(p.N);
  DrawPhiloxStart(points, p, spec, 7, 1);
  DrawPhiloxStart(uniform, p, StartSpec{}, 7, 1);
  EXPECT_EQ(std::memcmp(points.X.data(), uniform.X.data(), p.N * sizeof(coord3D)), 0);
  // Velocities match bit for bit too, so the two starts differ only in where the centres go.
  EXPECT_EQ(std::memcmp(points.V.data(), uniform.V.data(), p.N * sizeof(coord3D)), 0);
}

// One starting configuration: radius, placement and velocity kind, a temperature when one is
// imposed, and the boundary, which is walls unless given.
struct Gas {
  std::string name;
  double r;
  InitKind init;
  VelocityKind velocities;
  std::optional<double> temperature;
  Boundary boundary = Boundary::Walls;
};

// Points and spheres under each placement kind and both velocity kinds, with and without an
// imposed temperature, one of them periodic.
const Gas kGases[] = {
    {"points, classic, uniform", 0, InitKind::Classic, VelocityKind::Uniform, {}},
    {"points, classic, maxwell, T", 0, InitKind::Classic, VelocityKind::Maxwell, 40},
    {"spheres, classic, maxwell", 0.05, InitKind::Classic, VelocityKind::Maxwell, {}},
    {"spheres, classic, uniform, T", 0.05, InitKind::Classic, VelocityKind::Uniform, 7.5},
    {"spheres, lattice, uniform", 0.1, InitKind::Lattice, VelocityKind::Uniform, {}},
    {"spheres, lattice, maxwell, T", 0.1, InitKind::Lattice, VelocityKind::Maxwell, 3},
    {"points, lattice, maxwell", 0, InitKind::Lattice, VelocityKind::Maxwell, {}},
    {"spheres, random, maxwell, T", 0.1, InitKind::Random, VelocityKind::Maxwell, 12},
    {"spheres, periodic, classic, uniform",
     0.1,
     InitKind::Classic,
     VelocityKind::Uniform,
     {},
     Boundary::Periodic},
};

GasParams ParamsOf(const Gas& g) {
  GasParams p;
  p.N = 5 * kSumBlock + 1234;  // blocks enough for seven threads, the last one short
  p.r = g.r;
  p.boundary = g.boundary;
  return p;
}

StartSpec SpecOf(const Gas& g) {
  StartSpec spec;
  spec.init = g.init;
  spec.velocities = g.velocities;
  spec.temperature = g.temperature;
  return spec;
}

TEST(PhiloxStart, IsTheSameToTheBitForEveryThreadCount) {
  for (const Gas& g : kGases) {
    SCOPED_TRACE(g.name);
    const GasParams p = ParamsOf(g);
    GasState one = AllocateGas(p.N);
    ASSERT_TRUE(DrawPhiloxStart(one, p, SpecOf(g), 99, 1).placed);
    for (const unsigned threads : {2u, 3u, 7u}) {
      GasState s = AllocateGas(p.N);
      ASSERT_TRUE(DrawPhiloxStart(s, p, SpecOf(g), 99, threads).placed);
      EXPECT_EQ(std::memcmp(s.X.data(), one.X.data(), p.N * sizeof(coord3D)), 0) << threads;
      EXPECT_EQ(std::memcmp(s.V.data(), one.V.data(), p.N * sizeof(coord3D)), 0) << threads;
      // Comparing P and Ek by their bytes requires the sums to come out identical for 2, 3 and 7
      // threads, not merely close.
      EXPECT_EQ(std::memcmp(&s.P, &one.P, sizeof(coord3D)), 0) << threads;
      EXPECT_EQ(std::memcmp(&s.Ek, &one.Ek, sizeof(double)), 0) << threads;
    }
  }
}

TEST(PhiloxStart, DrawsTheGasItIsAskedFor) {
  for (const Gas& g : kGases) {
    SCOPED_TRACE(g.name);
    const GasParams p = ParamsOf(g);
    GasState s = AllocateGas(p.N);
    ASSERT_TRUE(DrawPhiloxStart(s, p, SpecOf(g), 3, 2).placed);
    // Under walls a sphere's centre stays at least r from each face of the box of side 10, while
    // periodic centres may reach the faces.
    const double lo = g.boundary == Boundary::Periodic ? 0 : p.r;
    coord3D momentum{0, 0, 0}, mean{0, 0, 0};
    for (std::uint32_t i = 0; i < p.N; ++i) {
      for (const double c : {s.X[i].x, s.X[i].y, s.X[i].z}) {
        ASSERT_GE(c, lo);
        ASSERT_LE(c, 10 - lo);
      }
      momentum = VectorSum(momentum, s.V[i]);
      mean = VectorSum(mean, s.X[i]);
    }
    // The tolerance grows with N, since the total is a sum of N rounded terms.
    EXPECT_NEAR(dlina(momentum), 0, 1e-9 * p.N);
    EXPECT_NEAR(mean.x / p.N, 5, 0.1);
    EXPECT_NEAR(mean.z / p.N, 5, 0.1);
    EXPECT_NEAR(s.Ek, KineticEnergy(s.V, p.m), 1e-12 * s.Ek);
    // Uniform components have a variance of 1/12, Maxwell's are drawn at kT = m / 12.
    const double T = g.temperature.value_or(p.m / 12 / kBoltzmann);
    // An imposed temperature must be met to 1e-12. The default is only a statistical expectation
    // and may miss by 2 percent.
    EXPECT_NEAR(s.Ek / (1.5 * p.N * kBoltzmann * T), 1, g.temperature ? 1e-12 : 0.02);
    // Classic placement may leave overlaps. The other kinds must not.
    if (g.init != InitKind::Classic) {
      EXPECT_FALSE(FindOverlap(p, s.X));
    }
  }
}

// Pairs of centres closer than d, by a cell grid of side d or more, the centres copied in cell
// order so that neighbouring cells are read from neighbouring memory.
std::uint64_t ClosePairs(const std::vector<coord3D>& X, double box, double d) {
  // Cells are never narrower than d and number at most 100 per axis. For box 10 and d 0.004,
  // max(0.004, 0.1) gives m = 100 and side 0.1.
  const int m = static_cast<int>(box / std::max(d, box / 100));
  const double side = box / m;
  // Clamping puts a coordinate on the far face, or outside the box, into an edge cell.
  auto cellOf = [&](double c) { return std::clamp(static_cast<int>(c / side), 0, m - 1); };
  auto index = [&](int a, int b, int c) { return (static_cast<std::size_t>(a) * m + b) * m + c; };
  auto key = [&](const coord3D& x) { return index(cellOf(x.x), cellOf(x.y), cellOf(x.z)); };
  // This is a counting sort: each cell's count goes in the slot after it, and the prefix sum makes
  // start[k] the first sorted index of cell k and start[k + 1] its end.
  std::vector<std::uint32_t> start(static_cast<std::size_t>(m) * m * m + 1, 0);
  for (const coord3D& x : X) ++start[key(x) + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  // These are the write cursors, one per cell, each advanced as a centre is placed.
  std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
  std::vector<coord3D> sorted(X.size());
  for (const coord3D& x : X) sorted[fill[key(x)]++] = x;
  std::uint64_t pairs = 0;
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b)
      for (int c = 0; c < m; ++c) {
        const std::size_t home = index(a, b, c);
        // Neighbour ranges are clamped at the edges, so the box does not wrap.
        for (int da = std::max(0, a - 1); da <= std::min(m - 1, a + 1); ++da)
          for (int db = std::max(0, b - 1); db <= std::min(m - 1, b + 1); ++db)
            for (int dc = std::max(0, c - 1); dc <= std::min(m - 1, c + 1); ++dc) {
              const std::size_t other = index(da, db, dc);
              if (other < home) continue;  // each pair of cells once
              // Within one cell j starts after i, so no centre pairs with itself and no pair
              // counts twice.
              for (std::uint32_t i = start[home]; i < start[home + 1]; ++i)
                for (std::uint32_t j = other == home ? i + 1 : start[other]; j < start[other + 1];
                     ++j) {
                  const coord3D dr = VectorDif(sorted[j], sorted[i]);
                  // Only pairs strictly closer than d count, and the comparison adds 1 or 0.
                  pairs += VectScalIncrease(dr, dr) < d * d;
                }
            }
      }
  return pairs;
}

TEST(PhiloxStart, PlacesCentresAsCloseAsUniformDrawsDo) {
  // 10^6 uniform points in a box of 10 have about N^2/2 (4/3) pi d^3 / V = 134 pairs closer
  // than 0.004 (a Poisson count, sd 11.6). The classic generator's 15-bit lattice has none.
  GasParams p;
  p.N = 1000000;
  GasState philox = AllocateGas(p.N), classic = AllocateGas(p.N);
  DrawPhiloxStart(philox, p, StartSpec{}, 1, 2);
  ClassicRand rand;
  DrawInitialState(classic, p, rand);
  // The bounds 80 and 190 lie about 4.7 and 4.8 standard deviations either side of the expected
  // 134.
  const std::uint64_t pairs = ClosePairs(philox.X, 10, 0.004);
  EXPECT_GT(pairs, 80u);
  EXPECT_LT(pairs, 190u);
  EXPECT_EQ(ClosePairs(classic.X, 10, 0.004), 0u);
}

}  // namespace
}  // namespace gasbox
