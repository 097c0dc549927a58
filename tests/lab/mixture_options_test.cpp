// The options of spheres of several sizes: what they make of the gas, and what they refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "lab/options/Options.h"
#include "model/HardSpheres.h"

namespace gasbox {
namespace {

using test::Parse;

// The species follow --radius in the given order. Their counts split --particles by --composition,
// or into equal shares without it, and in each case here they add up to --particles: 7 × (0.5,
// 0.5) = 3.5 each becomes 4 and 3, and 11 × (0.2, 0.3, 0.5) = 2.2, 3.3, 5.5 becomes 2, 3, 6.
// Without --mass, every species here gets mass 250.
TEST(MixtureOptions, SpeciesCountsAndMassesAreAsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::vector<double> radii, masses;
    std::vector<std::uint32_t> counts;
    // The expected p.r is the largest given radius, or 0 where sizes are drawn and p.r is not
    // checked exactly.
    double largest;
  };
  const Case cases[] = {
      {{"--particles", "10", "--radius", "0.5,0.3"}, {0.5, 0.3}, {250, 250}, {5, 5}, 0.5},
      {{"--particles", "7", "--radius", "0.2,0.3", "--composition", "0.5,0.5", "--mass", "1,4"},
       {0.2, 0.3},
       {1, 4},
       {4, 3},
       0.3},
      {{"--particles", "11", "--radius", "0.1,0.2,0.3", "--composition", "0.2,0.3,0.5"},
       {0.1, 0.2, 0.3},
       {250, 250, 250},
       {2, 3, 6},
       0.3},
      {{"--particles", "9", "--radius", "0.2", "--polydispersity", "0.1", "--mass", "3"},
       {0.2},
       {3},
       {9},
       0},  // drawn
  };
  for (const Case& c : cases) {
    // args[3] is the radius list in every case, and it labels any failure.
    SCOPED_TRACE(c.args[3]);
    const auto parsed = Parse(c.args);
    ASSERT_TRUE(std::holds_alternative<RunOptions>(parsed)) << std::get<EarlyExit>(parsed).message;
    const GasParams& p = std::get<RunOptions>(parsed).params;
    ASSERT_EQ(p.mix.species.size(), c.radii.size());
    for (std::size_t k = 0; k < c.radii.size(); ++k) {
      EXPECT_EQ(p.mix.species[k].r, c.radii[k]);
      EXPECT_EQ(p.mix.species[k].m, c.masses[k]);
      EXPECT_EQ(p.mix.species[k].count, c.counts[k]);
    }
    if (c.largest > 0) {
      EXPECT_EQ(p.r, c.largest);
    }
    // Even with a drawn spread, p.r must be at least the first given radius.
    EXPECT_GE(p.r, c.radii[0]);
  }
}

// One radius with no spread is not a mixture, whether the radius is given directly, given with
// polydispersity 0 or left out. Mixed is false, two parses store the same options, and none of the
// mixture options is stored.
TEST(MixtureOptions, OneRadiusIsTheGasOfOneSize) {
  for (const auto& args : {std::vector<std::string>{"--radius", "0.25"},
                           std::vector<std::string>{"--radius", "0.25", "--polydispersity", "0"},
                           std::vector<std::string>{"--packing-fraction", "0.3"}}) {
    const RunOptions o = std::get<RunOptions>(Parse(args));
    EXPECT_FALSE(Mixed(o.params));
    EXPECT_EQ(StoredOptions(o), StoredOptions(std::get<RunOptions>(Parse(args))));
    for (const char* name : {"composition", "polydispersity", "size-distribution"}) {
      EXPECT_FALSE(StoredOptions(o).contains(name)) << name;
    }
  }
}

TEST(MixtureOptions, APackingFractionScalesEveryRadiusByOneFactor) {
  struct Case {
    std::vector<std::string> args;
    double eta;
  };
  const Case cases[] = {
      {{"--radius", "0.5,0.3", "--composition", "0.3,0.7"}, 0.35},
      {{"--radius", "1,0.6,0.2"}, 0.2},
      {{"--polydispersity", "0.1"}, 0.45},
      {{"--radius", "0.4,0.2", "--polydispersity", "0.2", "--size-distribution", "uniform"}, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = c.args;
    // 2000 spheres go in a box of 12 × 13 × 14, volume 2184, which is the divisor below.
    args.insert(args.end(), {"--particles", "2000", "--box", "12", "13", "14", "--packing-fraction",
                             std::to_string(c.eta)});
    const auto parsed = Parse(args);
    ASSERT_TRUE(std::holds_alternative<RunOptions>(parsed)) << std::get<EarlyExit>(parsed).message;
    const RunOptions& o = std::get<RunOptions>(parsed);
    const ParticleSizes z = DrawSizes(o.params.mix, o.params.N, o.seed);
    EXPECT_NEAR(SphereVolume(z) / (12 * 13 * 14), c.eta, 1e-12);
    EXPECT_NEAR(PackingFraction(o.params, o.params.N), c.eta, 1e-12);
    EXPECT_EQ(o.params.r, LargestRadius(z));
    // This applies only to two or more fixed radii, where one factor keeps the given ratio: 0.3 /
    // 0.5 = 0.6 for 0.5,0.3, and 0.6 / 1 for 1,0.6,0.2.
    if (o.params.mix.species.size() > 1 && o.params.mix.polydispersity == 0) {
      // The ratios given are kept.
      const double given = std::stod(c.args[1].substr(c.args[1].find(',') + 1));
      const double first = std::stod(c.args[1]);
      EXPECT_NEAR(o.params.mix.species[1].r / o.params.mix.species[0].r, given / first, 1e-14);
    }
  }
}

// Each refused input must give an EarlyExit whose message begins with refused and is a single
// line.
TEST(MixtureOptions, WhatCannotBeIsRefusedNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string refused;  // how the message begins
  };
  // 17 radii exceed the cap of 16, while the last case's 16 radii are accepted, so its message
  // starts with --rdf-bins instead.
  const Case cases[] = {
      {{"--radius", "0.5,0"}, "--radius must be radii above 0 and below half"},
      {{"--radius", "0.5,-1"}, "--radius must be radii above 0"},
      {{"--radius", "0.5,6"},
       "--radius must be radii above 0 and below half the shortest box side"},
      {{"--radius", "0.5,,0.3"}, "--radius must be"},
      {{"--radius", "0.5,x"}, "--radius must be"},
      {{"--radius", "0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1"},
       "--radius must be at most 16 radii"},
      {{"--composition", "0.5,0.5"}, "--composition must be given only with several --radius"},
      {{"--radius", "0.5,0.3", "--composition", "0.5,0.4"},
       "--composition must be 2 fractions above 0 separated by commas"},
      {{"--radius", "0.5,0.3", "--composition", "0.5,0.5,0"}, "--composition must be 2 fractions"},
      {{"--radius", "0.5,0.3", "--composition", "1,0"},
       "--composition must be 2 fractions above 0"},
      {{"--radius", "0.5,0.3", "--composition", "0.5,0.5000001"}, "--composition must be"},
      {{"--radius", "0.5,0.3", "--mass", "1,2,3"}, "--mass must be one positive mass, or one"},
      {{"--radius", "0.5,0.3", "--mass", "1,-2"}, "--mass must be positive finite masses"},
      {{"--radius", "0.5", "--mass", "1,2"}, "--mass must be one positive mass"},
      {{"--radius", "0.5", "--polydispersity", "-0.1"}, "--polydispersity must be from 0 to below"},
      {{"--radius", "0.5", "--polydispersity", "0.6"}, "--polydispersity must be from 0 to below"},
      {{"--radius", "0.5", "--polydispersity", "0.5"}, "--polydispersity must be below 0.5 with"},
      {{"--polydispersity", "0.1"}, "--polydispersity must be given only for spheres"},
      {{"--radius", "0.5", "--size-distribution", "uniform"},
       "--size-distribution must be given only with a positive --polydispersity"},
      {{"--radius", "0.5", "--polydispersity", "0.1", "--size-distribution", "lognormal"},
       "--size-distribution must be 'gaussian' or 'uniform'"},
      {{"--radius", "0.3", "--packing-fraction", "0.3"},
       "--packing-fraction must be given instead"},
      {{"--radius", "0.5,0.3", "--packing-fraction", "0.8"}, "--packing-fraction must be above 0"},
      {{"--radius", "4.8", "--polydispersity", "0.2"},
       "--radius must leave every sphere below half the shortest box side"},
      {{"--radius", "0.5,0.3", "--dynamics", "event", "--boundary", "periodic", "--transport"},
       "--transport must be left out"},
      {{"--radius", "0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1", "--rdf",
        "g.csv", "--rdf-bins", "100000"},
       "--rdf-bins must be from 1 to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    const auto parsed = Parse(c.args);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
    const std::string& message = std::get<EarlyExit>(parsed).message;
    EXPECT_EQ(message.rfind(c.refused, 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace gasbox
