/*
 * Checks the contact test Overlap, the two-particle response PairStep and the Strike line format.
 * It also checks, through StepAllPairs and RunClassic, how pair and wall updates combine within a
 * step. Most expectations are compared bit for bit with SameBits, so a changed signed zero or a
 * rounding difference fails them. The order tests build a gas with OrderFixture, work out the
 * expected velocities with Collide on start-of-step values, and compare them with what one
 * StepAllPairs call leaves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "classic/Driver.h"
#include "model/ClassicRand.h"
#include "model/PairStep.h"
#include "stepped/Step.h"

namespace gasbox {
namespace {

// Compares the bytes, so -0 and +0 differ and a NaN matches only an identical NaN.
bool SameBits(const coord3D& a, const coord3D& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(PairStep, OverlapTests) {
  struct Case {
    coord3D Xi, Xj;
    double r;
    bool overlap;
  };
  // Overlap holds only for a distance strictly below 2r: (4, 4.5, 5.5) is sqrt(1.5), about 1.22,
  // from the centre and overlaps, while (6.5, 6.5, 5) is sqrt(4.5), about 2.12, away and does not.
  const Case cases[] = {
      {{5, 5, 5}, {5.5, 5, 5}, 1, true},
      {{5, 5, 5}, {6.9, 5, 5}, 1, true},
      {{5, 5, 5}, {7, 5, 5}, 1, false},  // distance equals 2r
      {{5, 5, 5}, {3, 5, 5}, 1, false},  // the same, with the later particle below
      {{5, 5, 5}, {6.5, 6.5, 5}, 1, false},
      {{5, 5, 5}, {4, 4.5, 5.5}, 1, true},
      {{9, 9, 9}, {1, 1, 1}, 1, false},  // passes the one-sided quick test only
      {{5, 5, 5}, {5, 5, 5}, 0, false},  // a point gas never collides
      {{5, 5, 5}, {5, 5, 5}, 1, true},
      {{5, 5, 5}, {5, 5, 5}, 1e-170, false},  // the contact bound underflows to 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Overlap(c.Xi, c.Xj, c.r), c.overlap)
        << c.Xi.x << "," << c.Xi.y << "," << c.Xi.z << " / " << c.Xj.x << "," << c.Xj.y << ","
        << c.Xj.z << " r " << c.r;
  }
}

// The components along the line of centres are exchanged and the rest kept: head-on, Xi - Xj lies
// along x, so -1 and 1 swap while 0.3 and 0.2 stay with their particles.
TEST(PairStep, Response) {
  struct Case {
    const char* name;
    coord3D Xi, Xj, Vi, Vj;
    coord3D NewVi, NewVj;  // expected
  };
  const coord3D keep{9, 9, 9};  // marks an entry the response leaves alone
  const Case cases[] = {
      {"head-on along x",
       {5.5, 5, 5},
       {5, 5, 5},
       {-1, 0.3, 0},
       {1, 0, 0.2},
       {1, 0.3, 0},
       {-1, 0, 0.2}},
      {"one at rest", {5, 5, 5}, {5, 6, 5}, {0, 2, 0}, {0, 0, 0}, {0, 0, 0}, {0, 2, 0}},
      {"moving apart", {5.5, 5, 5}, {5, 5, 5}, {1, 0, 0}, {-1, 0, 0}, keep, keep},
      {"no component along the line", {5.5, 5, 5}, {5, 5, 5}, {0, 1, 0}, {0, 0, 1}, keep, keep},
      {"coincident", {5, 5, 5}, {5, 5, 5}, {1, 0, 0}, {-1, 0, 0}, keep, keep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const coord3D X[] = {c.Xi, c.Xj};
    const coord3D V[] = {c.Vi, c.Vj};
    // Prefilling with keep lets the cases that expect keep prove that PairStep wrote nothing.
    coord3D NewV[] = {keep, keep};
    // Every case lies within 2 at r 1, and PairStep returns true in each, even where it leaves the
    // velocities alone.
    EXPECT_TRUE(PairStep(X, V, NewV, 0, 1, 1));
    EXPECT_TRUE(SameBits(NewV[0], c.NewVi));
    EXPECT_TRUE(SameBits(NewV[1], c.NewVj));
  }
}

// Plain velocity sums serve as momentum and sums of squares as energy, so both particles count
// with equal weight.
TEST(PairStep, ObliqueCollisionConservesMomentumAndEnergy) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-1, 1);
  int exchanged = 0;
  for (int k = 0; k < 1000; ++k) {
    const coord3D X[] = {{5 + u(gen), 5 + u(gen), 5 + u(gen)}, {5 + u(gen), 5 + u(gen), 5}};
    const coord3D V[] = {{u(gen), u(gen), u(gen)}, {u(gen), u(gen), u(gen)}};
    coord3D NewV[] = {V[0], V[1]};
    if (!PairStep(X, V, NewV, 0, 1, 2)) continue;
    const coord3D p0 = VectorSum(V[0], V[1]);
    const coord3D p1 = VectorSum(NewV[0], NewV[1]);
    EXPECT_NEAR(dlina(VectorDif(p1, p0)), 0, 1e-14);
    const double e0 = VectScalIncrease(V[0], V[0]) + VectScalIncrease(V[1], V[1]);
    const double e1 = VectScalIncrease(NewV[0], NewV[0]) + VectScalIncrease(NewV[1], NewV[1]);
    EXPECT_NEAR(e1, e0, 1e-14 * e0);
    // Afterwards the pair separates along the line of centres.
    EXPECT_GE(VectScalIncrease(VectorDif(NewV[0], NewV[1]), VectorDif(X[0], X[1])), -1e-14);
    // Only pairs whose velocities changed test anything, so the final bound makes sure enough of
    // them did.
    exchanged += !SameBits(NewV[0], V[0]);
  }
  EXPECT_GT(exchanged, 100);
}

TEST(PairStep, StrikeLineFormat) {
  std::ostringstream err;
  // Contacts are written in the order given, not sorted, each as Strike, the first index, a space,
  // the second and a newline.
  WriteStrikes(err, {{3, 17}, {0, 1}});
  EXPECT_EQ(err.str(), "Strike3 17\nStrike0 1\n");
}

// Particle 1 sits beyond the lower x wall, moving out, and overlaps particle 0 (diagonally
// below it) and, in the second fixture, particle 2 as well; both pairs approach.
struct OrderFixture {
  GasState s;
  GasParams p;
  OrderFixture(std::uint32_t n) : s(AllocateGas(n)) {
    p.N = n;
    p.r = 1;
    p.tracer.reset();
    // Particles 0 and 2 are each sqrt(2), about 1.41, from particle 1, under the contact distance
    // 2. They are exactly 2 from each other, which is not a contact.
    const coord3D X[] = {{1.5, 6, 5}, {0.5, 5, 5}, {1.5, 4, 5}};
    const coord3D V[] = {{-1, -1, 0}, {-1, 0.5, 0}, {-1, 1, 0}};
    std::copy(X, X + n, s.X.begin());
    std::copy(V, V + n, s.V.begin());
  }
  // Each call starts a fresh WallImpulse, so only Pwall accumulates across calls.
  std::vector<Contact> Step(double& Pwall) {
    WallImpulse impulse{};
    std::vector<Contact> contacts;
    StepAllPairs(s, p, Pwall, impulse, contacts);
    return contacts;
  }
};

TEST(PairStep, EarlierPairThenWallThenLaterPair) {
  {
    // (0, 1) replaces NewV[1] as a whole, then the wall step of 1 reverses its x part.
    OrderFixture f(2);
    coord3D expect0 = f.s.V[0], expect1 = f.s.V[1];
    Collide(f.s.X[0], f.s.X[1], f.s.V[0], f.s.V[1], expect0, expect1);
    ASSERT_NE(expect1.x, f.s.V[1].x);
    // The wall reverses the start-of-step x velocity -1, not the collision result, so the expected
    // x is 1.
    expect1.x = 1;
    double Pwall = 0;
    EXPECT_EQ(f.Step(Pwall), (std::vector<Contact>{{0, 1}}));
    EXPECT_TRUE(SameBits(f.s.V[0], expect0));
    EXPECT_TRUE(SameBits(f.s.V[1], expect1));
    // A unit speed into a wall adds 500, just as 0.2 adds 100 in the wall step tests.
    EXPECT_EQ(Pwall, 500);
  }
  {
    // (1, 2) comes last and replaces the bounced velocity; the wall keeps its momentum.
    OrderFixture f(3);
    coord3D expect1 = f.s.V[1], expect2 = f.s.V[2];
    Collide(f.s.X[1], f.s.X[2], f.s.V[1], f.s.V[2], expect1, expect2);
    double Pwall = 0;
    // The expected values are plain Collide results on start-of-step velocities, so neither pair
    // (0, 1) nor the bounce survives in particle 1.
    EXPECT_EQ(f.Step(Pwall), (std::vector<Contact>{{0, 1}, {1, 2}}));
    EXPECT_TRUE(SameBits(f.s.V[1], expect1));
    EXPECT_TRUE(SameBits(f.s.V[2], expect2));
    EXPECT_EQ(Pwall, 500);
  }
}

// The pair starts 0.4 apart and approaching. After the first step swaps the x velocities, the
// still-overlapping pair is moving apart and, as in the moving-apart response case, is left alone,
// so the gap grows until it passes 2r.
TEST(PairStep, OverlappingPairSeparatesInsteadOfSticking) {
  GasParams p;
  p.N = 2;
  p.r = 1;
  p.tracer.reset();
  GasState s = AllocateGas(2);
  s.X[0] = {5.4, 5, 5};
  s.X[1] = {5, 5, 5};
  s.V[0] = {-1, 0, 0};
  s.V[1] = {1, 0, 0};
  double Pwall = 0;
  WallImpulse impulse{};
  std::vector<Contact> contacts;
  int strikes = 0;
  double gap = 0.4;
  for (int t = 0; t < 60; ++t) {
    StepAllPairs(s, p, Pwall, impulse, contacts);
    strikes += static_cast<int>(contacts.size());
    const double now = s.X[0].x - s.X[1].x;
    if (t > 0) {  // moving apart from the first swap on
      EXPECT_GT(now, gap) << "step " << t;
    }
    gap = now;
  }
  EXPECT_EQ(s.V[0].x, 1);
  EXPECT_EQ(s.V[1].x, -1);
  EXPECT_GT(strikes, 1);  // every overlapping step is still reported
  EXPECT_GT(gap, 2);
}

TEST(PairStep, CoincidentPairStaysFinite) {
  GasParams p;
  p.N = 3;
  p.r = 1;
  p.steps = 5;
  p.tracer = 0;
  struct Repeat {
    int k = 0;
    // Each group of six draws holds three 16000s and three varying values. The expected strikes
    // show all three pairs in contact at the first step.
    int operator()() { return (k++ % 6) < 3 ? 16000 : 20000 + 100 * k; }
  } rand;
  std::ostringstream out, err;
  const ClassicReport report = RunClassic(p, rand, out, err);
  // rfind at position 0 yields 0 only when the error stream begins with these lines.
  EXPECT_EQ(err.str().rfind("Strike0 1\nStrike0 2\nStrike1 2\n", 0), 0u) << err.str();
  EXPECT_EQ(out.str().find("nan"), std::string::npos) << out.str();
  EXPECT_TRUE(std::isfinite(report.TempExp));
}

TEST(PairStep, SmallGasWithRadiusOneReportsEveryContact) {
  GasParams p;
  p.N = 300;
  p.r = 1;
  ClassicRand rand;
  std::ostringstream out, err;
  const ClassicReport report = RunClassic(p, rand, out, err);
  std::istringstream lines(err.str());
  int strikes = 0;
  // Each line must parse as Strike i j with i below j below N.
  for (std::string line; std::getline(lines, line); ++strikes) {
    unsigned i = 0, j = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "Strike%u %u", &i, &j), 2) << line;
    ASSERT_LT(i, j);
    ASSERT_LT(j, p.N);
  }
  EXPECT_GT(strikes, 100);
  EXPECT_TRUE(std::isfinite(report.pressure));
  EXPECT_GT(report.momentum, 0);
}

}  // namespace
}  // namespace gasbox
