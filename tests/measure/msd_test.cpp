// The MSD and both D's against every origin and lag counted by brute force, and against flights
// whose answer is known.
#include "measure/Msd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace gasbox {
namespace {

// A trajectory of N particles over samples, velocities changing at random between them.
struct Trajectory {
  std::vector<std::vector<coord3D>> X, V;
};

Trajectory RandomFlights(std::size_t N, std::int64_t samples, double dt, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> g(0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  Trajectory t;
  std::vector<coord3D> x(N), v(N);
  for (std::size_t i = 0; i < N; ++i) x[i] = {10 * u(gen), 10 * u(gen), 10 * u(gen)};
  for (std::size_t i = 0; i < N; ++i) v[i] = {g(gen), g(gen), g(gen)};
  for (std::int64_t s = 0; s < samples; ++s) {
    t.X.push_back(x);
    t.V.push_back(v);
    for (std::size_t i = 0; i < N; ++i) {
      x[i] = VectorSum(x[i], VectorNumbIncrease(dt, v[i]));
      if (u(gen) < 0.3) v[i] = {g(gen), g(gen), g(gen)};
    }
  }
  return t;
}

TEST(Msd, LagsAreEveryOneThenGeometricToTheLongest) {
  for (const std::int64_t longest : {1, 5, 16, 17, 40, 1000}) {
    const Msd msd = MakeMsd(0.1, 0, longest, 1);
    SCOPED_TRACE(longest);
    EXPECT_EQ(msd.lags.front(), 1);
    EXPECT_EQ(msd.lags.back(), longest);
    for (std::size_t k = 1; k < msd.lags.size(); ++k) {
      EXPECT_GT(msd.lags[k], msd.lags[k - 1]);
      if (msd.lags[k] <= 16) {
        EXPECT_EQ(msd.lags[k], msd.lags[k - 1] + 1);
      }
      EXPECT_LE(msd.lags[k], msd.lags[k - 1] * 1.2 + 1);  // no gap wider than the grid's step
    }
    // The window is the upper half of the lags.
    EXPECT_GE(2 * msd.lags[msd.window], longest);
    if (msd.window > 0) {
      EXPECT_LT(2 * msd.lags[msd.window - 1], longest);
    }
  }
  EXPECT_LE(MakeMsd(0.1, 0, 1000, 100).lags.size(), 80u);
}

// Origins every 3 samples from sample 2, followed to 20: the means of every lag, and each
// origin's D, as a direct sum over the stored trajectory gives them.
TEST(Msd, AgreesWithEveryOriginAndLagSummedDirectly) {
  const double dt = 0.25;
  const std::int64_t first = 2, every = 3, longest = 20, samples = 90;
  const Trajectory t = RandomFlights(40, samples, dt, 3);
  Msd msd = MakeMsd(dt, first, longest, every);
  EXPECT_EQ(msd.origins.size(), 7u);  // ceil(20 / 3) held at once
  for (std::int64_t s = 0; s < samples; ++s) {
    if (MsdWants(msd, s)) SampleMsd(msd, s, t.X[s], t.V[s]);
  }
  const auto meanOver = [&](std::int64_t o, std::int64_t lag, bool along) {
    double sum = 0;
    for (std::size_t i = 0; i < t.X[o].size(); ++i) {
      const coord3D dr = VectorDif(t.X[o + lag][i], t.X[o][i]);
      sum += along ? VectScalIncrease(t.V[o][i], dr) / 3 : VectScalIncrease(dr, dr);
    }
    return sum / t.X[o].size();
  };
  for (std::size_t k = 0; k < msd.lags.size(); ++k) {
    const std::int64_t lag = msd.lags[k];
    double squares = 0, along = 0;
    std::uint64_t count = 0;
    for (std::int64_t o = first; o + lag < samples; o += every, ++count) {
      squares += meanOver(o, lag, false);
      along += meanOver(o, lag, true);
    }
    SCOPED_TRACE(lag);
    ASSERT_EQ(msd.msd[k].levels[0].count, count);
    EXPECT_NEAR(msd.msd[k].levels[0].mean, squares / count, 1e-12 * squares / count);
    EXPECT_NEAR(msd.vr[k].levels[0].mean, along / count, 1e-12 * std::fabs(along / count));
  }
  // Each origin followed to the end: its MSD's rise over the window, / 6 and the window's
  // length, and the trapezoid mean of its velocity integral there.
  double einstein = 0, greenKubo = 0;
  std::uint64_t origins = 0;
  const std::size_t w = msd.window, last = msd.lags.size() - 1;
  const double span = (msd.lags[last] - msd.lags[w]) * dt;
  for (std::int64_t o = first; o + longest < samples; o += every, ++origins) {
    einstein += (meanOver(o, msd.lags[last], false) - meanOver(o, msd.lags[w], false)) / (6 * span);
    double area = 0;
    for (std::size_t k = w; k < last; ++k) {
      area += (msd.lags[k + 1] - msd.lags[k]) * dt *
              (meanOver(o, msd.lags[k], true) + meanOver(o, msd.lags[k + 1], true)) / 2;
    }
    greenKubo += area / span;
  }
  ASSERT_EQ(msd.einstein.levels[0].count, origins);
  EXPECT_NEAR(msd.einstein.levels[0].mean, einstein / origins, 1e-12);
  EXPECT_NEAR(msd.greenKubo.levels[0].mean, greenKubo / origins, 1e-12);
}

// Straight flights: the MSD is <v^2> t^2 and the velocity integral <v^2> t / 3 at every lag, and
// both D's are that integral's mean over the window, <v^2> (t1 + t2) / 6.
TEST(Msd, StraightFlightsAreBallistic) {
  const double dt = 0.5;
  std::vector<coord3D> x0(50), v(50);
  double v2 = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = {0.1 * i, 1 - 0.03 * i, 0.5};
    x0[i] = {1.0 * i, 2, 3};
    v2 += VectScalIncrease(v[i], v[i]) / v.size();
  }
  Msd msd = MakeMsd(dt, 0, 30, 5);
  std::vector<coord3D> x(x0.size());
  for (std::int64_t s = 0; s < 100; ++s) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = VectorSum(x0[i], VectorNumbIncrease(s * dt, v[i]));
    }
    if (MsdWants(msd, s)) SampleMsd(msd, s, x, v);
  }
  for (std::size_t k = 0; k < msd.lags.size(); ++k) {
    const double time = msd.lags[k] * dt;
    EXPECT_NEAR(msd.msd[k].levels[0].mean, v2 * time * time, 1e-12 * v2 * time * time);
    EXPECT_NEAR(msd.vr[k].levels[0].mean, v2 * time / 3, 1e-12 * v2 * time);
  }
  const double mean = v2 * (msd.lags[msd.window] + msd.lags.back()) * dt / 6;
  EXPECT_NEAR(msd.einstein.levels[0].mean, mean, 1e-12 * mean);
  EXPECT_NEAR(msd.greenKubo.levels[0].mean, mean, 1e-12 * mean);
}

// Each species' MSD and D's are those of its spheres followed alone, to the bit; every sphere's
// are as without species; a species of no spheres has none.
TEST(Msd, EachSpeciesIsItsSpheresAlone) {
  struct Case {
    const char* name;
    std::size_t species;
    std::vector<std::uint16_t> drawnFrom;  // the species the spheres are drawn from
  };
  const Case cases[] = {{"one species", 1, {0}},
                        {"two species", 2, {0, 1}},
                        {"three species, the middle one empty", 3, {0, 2}}};
  const double dt = 0.25;
  const std::int64_t first = 1, every = 2, longest = 20, samples = 70;
  const Trajectory t = RandomFlights(60, samples, dt, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 gen(9);
    std::vector<std::uint16_t> of;
    for (std::size_t i = 0; i < 60; ++i) of.push_back(c.drawnFrom[gen() % c.drawnFrom.size()]);
    Msd plain = MakeMsd(dt, first, longest, every), mixed = plain;
    FollowSpecies(mixed, of, c.species);
    std::vector<Msd> alone(c.species, plain);
    for (std::int64_t s = 0; s < samples; ++s) {
      if (!MsdWants(plain, s)) continue;
      SampleMsd(plain, s, t.X[s], t.V[s]);
      SampleMsd(mixed, s, t.X[s], t.V[s]);
      for (std::size_t k = 0; k < c.species; ++k) {
        std::vector<coord3D> X, V;
        for (std::size_t i = 0; i < of.size(); ++i) {
          if (of[i] != k) continue;
          X.push_back(t.X[s][i]);
          V.push_back(t.V[s][i]);
        }
        if (!X.empty()) SampleMsd(alone[k], s, X, V);
      }
    }
    const std::size_t L = plain.lags.size();
    for (std::size_t l = 0; l < L; ++l) {
      EXPECT_EQ(mixed.msd[l].levels[0].mean, plain.msd[l].levels[0].mean);
      EXPECT_EQ(mixed.vr[l].levels[0].mean, plain.vr[l].levels[0].mean);
    }
    EXPECT_EQ(mixed.einstein.levels[0].mean, plain.einstein.levels[0].mean);
    for (std::size_t k = 0; k < c.species; ++k) {
      SCOPED_TRACE(k);
      const Msd& own = alone[k];
      ASSERT_EQ(mixed.msdOf[k * L].levels[0].count, own.msd[0].levels[0].count);
      for (std::size_t l = 0; l < L; ++l) {
        EXPECT_EQ(mixed.msdOf[k * L + l].levels[0].mean, own.msd[l].levels[0].mean);
        EXPECT_EQ(mixed.vrOf[k * L + l].levels[0].mean, own.vr[l].levels[0].mean);
      }
      EXPECT_EQ(mixed.einsteinOf[k].levels[0].count, own.einstein.levels[0].count);
      EXPECT_EQ(mixed.einsteinOf[k].levels[0].mean, own.einstein.levels[0].mean);
      EXPECT_EQ(mixed.greenKuboOf[k].levels[0].mean, own.greenKubo.levels[0].mean);
      if (c.species == 1) {
        EXPECT_EQ(MsdTableOf(mixed, 0).size(), MsdTable(plain).size());
        for (std::size_t l = 0; l < L; ++l) {
          EXPECT_EQ(MsdTableOf(mixed, 0)[l].msd, MsdTable(plain)[l].msd);
        }
      }
    }
  }
}

}  // namespace
}  // namespace gasbox
