// The option table: every option reaches the same place whichever way it is given (command line,
// config, typed value), and what a checkpoint stores reads back as the same run.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "TestSupport.h"
#include "lab/options/Options.h"

namespace gasbox {
namespace {

using test::TempDir;

using test::kOneGiB;

// Every field of the options, so that two runs compare whole.
nlohmann::json Fields(const RunOptions& o) {
  // Optional fields are written as null, -1 or an empty string rather than left out, so an option
  // set in one run and unset in the other still shows up as a difference when two documents are
  // compared.
  const GasParams& p = o.params;
  // Fields holding one of a set of named choices go through WordOf, so a mismatch is shown as the
  // same kind of value on both sides.
  nlohmann::json doc{{"particles", p.N},
                     {"box", {p.Xmax, p.Ymax, p.Zmax}},
                     {"radius", p.r},
                     {"mass", p.m},
                     {"dt", p.dt},
                     {"seed", o.seed},
                     {"rng", WordOf(o.rng)},
                     {"dynamics", WordOf(o.dynamics)},
                     {"boundary", WordOf(p.boundary)},
                     {"init", WordOf(o.start.init)},
                     {"velocities", WordOf(o.start.velocities)},
                     {"temperature", o.start.temperature.value_or(-1)},
                     {"growth-rate", o.start.growthRate}};
  // A run without a tracer still gets the key, set to null, so both documents have the same key
  // here.
  doc["tracer"] = o.params.tracer ? nlohmann::json(*o.params.tracer) : nlohmann::json(nullptr);
  doc["steps"] = o.params.steps;
  doc["pairs"] = WordOf(o.pairs);
  doc["threads"] = o.threads;
  doc["quiet"] = o.quiet;
  doc["classic-output"] = o.classicOutput;
  // Pointers let one loop cover six optional path fields. The first pair fixes the element type of
  // the braced list, so all six must be optionals of the same type.
  for (const auto& [name, value] : {std::pair{"thermo", &o.thermo},
                                    {"dump", &o.dump},
                                    {"json", &o.json},
                                    {"plot", &o.plot},
                                    {"checkpoint", &o.checkpoint},
                                    {"restart", &o.restart}}) {
    // The first star follows the pointer and the second opens the optional.
    doc[name] = value->has_value() ? nlohmann::json(**value) : nlohmann::json(nullptr);
  }
  doc["dump-every"] = o.dumpEvery;
  doc["thermo-every"] = o.thermoEvery;
  doc["progress-every"] = o.progressEvery;
  doc["author"] = o.author;
  doc["equilibrate"] = o.equilibrate;
  doc["rdf"] = o.rdf.value_or("");
  doc["rdf-bins"] = o.rdfBins;
  doc["rdf-max"] = o.rdfMax;
  doc["rdf-every"] = o.rdfEvery;
  doc["msd"] = o.msd.value_or("");
  doc["msd-max"] = o.msdMax;
  doc["msd-origins"] = o.msdOrigins;
  doc["bond-order"] = o.bondOrder;
  doc["bond-order-every"] = o.bondOrderEvery;
  doc["pressure-tensor"] = o.pressureTensor;
  doc["transport"] = o.transport;
  doc["transport-window"] = o.transportWindow;
  doc["checkpoint-every"] = o.checkpointEvery;
  doc["replicas"] = o.replicaFractions;
  const Mixture& mix = p.mix;
  // Each species becomes an [r, m, count] triple in list order, so the same species in another
  // order compare as different. With no species the key is never made, and two such runs still
  // compare equal.
  for (const Species& sp : mix.species) doc["species"].push_back({sp.r, sp.m, sp.count});
  // The composition is copied into a vector<double>, so the JSON holds plain numbers whatever
  // container the mixture uses.
  doc["composition"] = std::vector<double>(mix.composition.begin(), mix.composition.end());
  doc["polydispersity"] = mix.polydispersity;
  doc["size-distribution"] = WordOf(mix.distribution);
  doc["sphere-volume"] = mix.volume;
  return doc;
}

// A value for each option unlike its default, as text and typed; those that need another
// option beside them name it.
struct Sample {
  // The words that follow the option on the command line. Only box has more than one, and the
  // config step writes that as a list. For a flag the word is never put on the command line; only
  // the typed and config forms use it.
  std::vector<std::string> text;
  // The same value in the form the parser builds, handed over as a typed input instead of text.
  OptionValue typed;
  std::vector<std::string> beside;  // command-line options the sample needs
};

// Keyed by option name. The first test asserts that every entry of OptionTable has a sample, so a
// new option fails until it gets one here. Some values sit at the ends of their range: 4294967295
// is 2^32 - 1, and 18446744073709551615 is ~std::uint64_t{0}, the largest 64-bit value.
const std::map<std::string, Sample>& Samples() {
  // Built once, on first use. Returning a reference to this function-local static keeps it valid
  // for the rest of the program.
  static const std::map<std::string, Sample> samples{
      {"rdf", Sample{std::vector<std::string>{"g.csv"}, OptionValue(std::string("g.csv")),
                     std::vector<std::string>{}}},
      {"rdf-bins", Sample{std::vector<std::string>{"40"}, OptionValue(gasbox::Whole{false, 40}),
                          std::vector<std::string>{"--rdf", "g.csv"}}},
      {"rdf-max", Sample{std::vector<std::string>{"1.5"}, OptionValue(1.5),
                         std::vector<std::string>{"--rdf", "g.csv"}}},
      {"rdf-every", Sample{std::vector<std::string>{"3"}, OptionValue(gasbox::Whole{false, 3}),
                           std::vector<std::string>{"--rdf", "g.csv"}}},
      {"msd", Sample{std::vector<std::string>{"m.csv"}, OptionValue(std::string("m.csv")),
                     std::vector<std::string>{}}},
      {"msd-max", Sample{std::vector<std::string>{"0.03"}, OptionValue(0.03),
                         std::vector<std::string>{"--msd", "m.csv"}}},
      {"msd-origins", Sample{std::vector<std::string>{"5"}, OptionValue(gasbox::Whole{false, 5}),
                             std::vector<std::string>{"--msd", "m.csv"}}},
      {"bond-order", Sample{std::vector<std::string>{"true"}, OptionValue(true),
                            std::vector<std::string>{"--radius", "0.1"}}},
      {"bond-order-every",
       Sample{std::vector<std::string>{"3"}, OptionValue(gasbox::Whole{false, 3}),
              std::vector<std::string>{"--radius", "0.1", "--bond-order"}}},
      {"pressure-tensor",
       Sample{std::vector<std::string>{"true"}, OptionValue(true),
              std::vector<std::string>{"--dynamics", "event", "--boundary", "periodic"}}},
      {"transport",
       Sample{std::vector<std::string>{"true"}, OptionValue(true),
              std::vector<std::string>{"--dynamics", "event", "--boundary", "periodic"}}},
      {"transport-window", Sample{std::vector<std::string>{"0.5"}, OptionValue(0.5),
                                  std::vector<std::string>{"--dynamics", "event", "--boundary",
                                                           "periodic", "--transport"}}},
      {"config", Sample{std::vector<std::string>{"c.ini"}, OptionValue(std::string("c.ini")),
                        std::vector<std::string>{}}},
      {"particles", Sample{std::vector<std::string>{"64"}, OptionValue(gasbox::Whole{false, 64}),
                           std::vector<std::string>{}}},
      {"box", Sample{std::vector<std::string>{"4", "5", "6"},
                     OptionValue(std::vector<double>{4, 5, 6}), std::vector<std::string>{}}},
      {"radius",
       Sample{std::vector<std::string>{"0.25"}, OptionValue(0.25), std::vector<std::string>{}}},
      {"packing-fraction",
       Sample{std::vector<std::string>{"0.25"}, OptionValue(0.25), std::vector<std::string>{}}},
      {"composition",
       Sample{std::vector<std::string>{"0.25,0.75"}, OptionValue(std::vector<double>{0.25, 0.75}),
              std::vector<std::string>{"--radius", "0.2,0.1"}}},
      {"polydispersity", Sample{std::vector<std::string>{"0.1"}, OptionValue(0.1),
                                std::vector<std::string>{"--radius", "0.2"}}},
      {"size-distribution",
       Sample{std::vector<std::string>{"uniform"}, OptionValue(std::string("uniform")),
              std::vector<std::string>{"--radius", "0.2", "--polydispersity", "0.1"}}},
      {"mass",
       Sample{std::vector<std::string>{"2.5"}, OptionValue(2.5), std::vector<std::string>{}}},
      {"dt",
       Sample{std::vector<std::string>{"0.125"}, OptionValue(0.125), std::vector<std::string>{}}},
      {"steps", Sample{std::vector<std::string>{"7"}, OptionValue(gasbox::Whole{false, 7}),
                       std::vector<std::string>{}}},
      {"equilibrate", Sample{std::vector<std::string>{"3"}, OptionValue(gasbox::Whole{false, 3}),
                             std::vector<std::string>{}}},
      {"seed", Sample{std::vector<std::string>{"4294967295"},
                      OptionValue(gasbox::Whole{false, 4294967295u}), std::vector<std::string>{}}},
      {"rng", Sample{std::vector<std::string>{"philox"}, OptionValue(std::string("philox")),
                     std::vector<std::string>{}}},
      {"tracer", Sample{std::vector<std::string>{"none"}, OptionValue(std::string("none")),
                        std::vector<std::string>{}}},
      {"pairs", Sample{std::vector<std::string>{"all"}, OptionValue(std::string("all")),
                       std::vector<std::string>{}}},
      {"dynamics", Sample{std::vector<std::string>{"event"}, OptionValue(std::string("event")),
                          std::vector<std::string>{}}},
      {"boundary",
       Sample{std::vector<std::string>{"periodic"}, OptionValue(std::string("periodic")),
              std::vector<std::string>{"--dynamics", "event"}}},
      {"init", Sample{std::vector<std::string>{"lattice"}, OptionValue(std::string("lattice")),
                      std::vector<std::string>{}}},
      {"init-frame",
       Sample{std::vector<std::string>{"0"}, OptionValue(gasbox::Whole{false, 0}),
              std::vector<std::string>{"--init", GASBOX_TEST_DATA "/two_frames.xyz"}}},
      {"velocities", Sample{std::vector<std::string>{"maxwell"},
                            OptionValue(std::string("maxwell")), std::vector<std::string>{}}},
      {"temperature",
       Sample{std::vector<std::string>{"3"}, OptionValue(3.0), std::vector<std::string>{}}},
      {"growth-rate", Sample{std::vector<std::string>{"0.5"}, OptionValue(0.5),
                             std::vector<std::string>{"--init", "grow"}}},
      {"threads", Sample{std::vector<std::string>{"3"}, OptionValue(gasbox::Whole{false, 3}),
                         std::vector<std::string>{}}},
      {"quiet",
       Sample{std::vector<std::string>{"true"}, OptionValue(true), std::vector<std::string>{}}},
      {"classic-output",
       Sample{std::vector<std::string>{"true"}, OptionValue(true), std::vector<std::string>{}}},
      {"thermo", Sample{std::vector<std::string>{"t.csv"}, OptionValue(std::string("t.csv")),
                        std::vector<std::string>{}}},
      {"dump", Sample{std::vector<std::string>{"d.xyz"}, OptionValue(std::string("d.xyz")),
                      std::vector<std::string>{}}},
      {"thermo-every", Sample{std::vector<std::string>{"4"}, OptionValue(gasbox::Whole{false, 4}),
                              std::vector<std::string>{}}},
      {"progress-every",
       Sample{std::vector<std::string>{"2.5"}, OptionValue(2.5), std::vector<std::string>{}}},
      {"dump-every",
       Sample{std::vector<std::string>{"18446744073709551615"},
              OptionValue(gasbox::Whole{false, ~std::uint64_t{0}}), std::vector<std::string>{}}},
      {"author", Sample{std::vector<std::string>{"Châtelet"}, OptionValue(std::string("Châtelet")),
                        std::vector<std::string>{}}},
      {"json", Sample{std::vector<std::string>{"r.json"}, OptionValue(std::string("r.json")),
                      std::vector<std::string>{}}},
      {"plot", Sample{std::vector<std::string>{"p.svg"}, OptionValue(std::string("p.svg")),
                      std::vector<std::string>{}}},
      {"checkpoint", Sample{std::vector<std::string>{"ck.h5"}, OptionValue(std::string("ck.h5")),
                            std::vector<std::string>{}}},
      {"checkpoint-every",
       Sample{std::vector<std::string>{"5"}, OptionValue(gasbox::Whole{false, 5}),
              std::vector<std::string>{"--checkpoint", "ck.h5"}}},
      {"replicas", Sample{std::vector<std::string>{"0.1,0.2"}, OptionValue(std::string("0.1,0.2")),
                          std::vector<std::string>{"--dynamics", "event"}}},
      {"restart", Sample{std::vector<std::string>{"old.h5"}, OptionValue(std::string("old.h5")),
                         std::vector<std::string>{}}},
  };
  return samples;
}

// Turns a parse result into options. A refusal adds a non-fatal failure that says how the options
// were given, then returns default options. The test carries on, and the comparison that follows
// fails as well.
RunOptions Accepted(const std::variant<RunOptions, EarlyExit>& parsed, const std::string& how) {
  if (const auto* exit = std::get_if<EarlyExit>(&parsed)) {
    ADD_FAILURE() << how << ": " << exit->message;
    return {};
  }
  // Only RunOptions can be left here, since the variant has just these two alternatives.
  return std::get<RunOptions>(parsed);
}

// For each option the command line gives the wanted fields. A typed value, a config file and a
// Simulation's inputs must each agree with that reference, or be refused, as the option's use bits
// say.
TEST(OptionTable, EveryOptionIsTheSameFromEveryPlaceItMayBeGiven) {
  TempDir dir;
  for (const OptionSpec& option : OptionTable()) {
    const std::string name(option.name);
    SCOPED_TRACE(name);
    const auto sample = Samples().find(name);
    // ASSERT ends the whole test here, not just the current option.
    ASSERT_NE(sample, Samples().end()) << "every option needs a sample here";
    // The check above still runs for config, so it too needs a sample.
    if (name == "config") continue;  // it names where the others come from
    const Sample& s = sample->second;
    // The options the sample needs come first, then the option under test.
    std::vector<std::string> args = s.beside;
    args.push_back("--" + name);
    // A flag takes no word on the command line; naming it switches it on.
    if (option.kind != ValueKind::Flag) args.insert(args.end(), s.text.begin(), s.text.end());
    const nlohmann::json wanted = Fields(Accepted(ParseOptions(args, kOneGiB), "command line"));
    // A sample equal to the default would let an ignored option pass, so the reference must differ
    // from RunOptions{}.
    EXPECT_NE(wanted, Fields(RunOptions{})) << "the sample is the default";

    const GivenValue typed{s.typed, s.text};
    // Only the first member and the boolean of ParseInputs are set; the rest are empty or null.
    // With the boolean false these are ordinary typed inputs. The same call with true, below, is
    // what the test calls a Simulation.
    const auto named = ParseOptions(s.beside, kOneGiB, {{{name, typed}}, {}, false, nullptr, {}});
    EXPECT_EQ(Fields(Accepted(named, "typed value")), wanted);

    // kInConfig is a bit of the option's use mask. Options without it must be refused in a config
    // file.
    if (option.use & kInConfig) {
      // The temporary stream is flushed and closed at the end of the statement, before the parse
      // reads the file. A sample of several words is written as the literal [4, 5, 6], which
      // matches only the box sample.
      std::ofstream(dir / "c.ini")
          << name << " = " << (s.text.size() > 1 ? "[4, 5, 6]" : s.text[0]) << "\n";
      std::vector<std::string> withConfig = s.beside;
      // --config comes after the needed options, so those come from the command line and only the
      // option under test comes from the file.
      withConfig.insert(withConfig.end(), {"--config", (dir / "c.ini").string()});
      RunOptions fromConfig = Accepted(ParseOptions(withConfig, kOneGiB), "config");
      fromConfig.config.reset();
      EXPECT_EQ(Fields(fromConfig), wanted);
      // A Simulation's config holds its options, and no file it would never write.
      const std::string ini = (dir / "c.ini").string();
      // The config path reaches a Simulation as a typed value: the path and its one word. It must
      // be taken only when the file sets an option that is allowed in a Simulation and is not an
      // output.
      const auto simulationConfig =
          ParseOptions(s.beside, kOneGiB, {{{"config", {ini, {ini}}}}, {}, true, nullptr, {}});
      // On a mismatch the message shows either the refusal's reason or that a refusal was
      // expected.
      EXPECT_EQ(std::holds_alternative<RunOptions>(simulationConfig),
                (option.use & kInSimulation) && !(option.use & kOutput))
          << (std::holds_alternative<EarlyExit>(simulationConfig)
                  ? std::get<EarlyExit>(simulationConfig).message
                  : "a Simulation's config took it");
    } else {
      // Only the first word of the sample is written, and none of the options it needs are given.
      // The parse must end early.
      std::ofstream(dir / "c.ini") << name << " = " << s.text[0] << "\n";
      EXPECT_TRUE(std::holds_alternative<EarlyExit>(
          ParseOptions({"--config", (dir / "c.ini").string()}, kOneGiB)));
    }
    // A Simulation given the option as a typed value must accept it exactly when kInSimulation is
    // set. Unlike the config case, outputs are included here.
    const auto simulation =
        ParseOptions(s.beside, kOneGiB, {{{name, typed}}, {}, true, nullptr, {}});
    EXPECT_EQ(std::holds_alternative<RunOptions>(simulation), (option.use & kInSimulation) != 0)
        << (std::holds_alternative<EarlyExit>(simulation) ? std::get<EarlyExit>(simulation).message
                                                          : "a Simulation took it");
  }
}

TEST(OptionTable, APackingFractionSetsTheRadius) {
  // 10976 particles in a 20 x 21 x 22 box with no radius given. The radius comes from the packing
  // fraction, and recomputing the fraction from that radius must give 0.45 to within 1e-15.
  const RunOptions o = Accepted(ParseOptions({"--particles", "10976", "--box", "20", "21", "22",
                                              "--packing-fraction", "0.45"},
                                             kOneGiB),
                                "packing fraction");
  EXPECT_NEAR(PackingFraction(o.params, o.params.N), 0.45, 1e-15);
  // Each of these must end early with a message starting '--packing-fraction must be'. The cases
  // are: the fraction with an explicit radius, 0.75, 0, 0.7 for one particle in a box of side 1,
  // and the fraction with a restart.
  const std::vector<std::string> refused[] = {
      {"--packing-fraction", "0.3", "--radius", "0.1"},
      {"--packing-fraction", "0.75"},
      {"--packing-fraction", "0"},
      {"--packing-fraction", "0.7", "--particles", "1", "--box", "1"},
      {"--packing-fraction", "0.3", "--restart", "ck.h5"}};
  for (const auto& args : refused) {
    const auto parsed = ParseOptions(args, kOneGiB);
    // args[1] is the fraction, printed so the cases can be told apart.
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed)) << args[1];
    // rfind from position 0 can only match at the start, so this is a starts-with test.
    EXPECT_EQ(std::get<EarlyExit>(parsed).message.rfind("--packing-fraction must be", 0), 0u)
        << std::get<EarlyExit>(parsed).message;
  }
}

TEST(OptionTable, WhatACheckpointStoresReadsBackAsTheSameRun) {
  // Each run is parsed, stored as a checkpoint stores it, and read back from the stored document
  // alone. The temperature has 17 significant digits, so the stored double must come back exactly.
  const std::vector<std::string> runs[] = {
      {"--particles",   "300",
       "--box",         "7",
       "8.5",           "9",
       "--radius",      "0.1",
       "--mass",        "0.3",
       "--dt",          "0.0625",
       "--dynamics",    "event",
       "--boundary",    "periodic",
       "--init",        "lattice",
       "--velocities",  "maxwell",
       "--temperature", "1.2345678901234567",
       "--seed",        "77",
       "--rng",         "philox"},
      // Several sizes: the species as scaled to the packing fraction, which a restart leaves out.
      {"--particles", "301", "--radius", "0.5,0.3,0.2", "--composition", "0.2,0.3,0.5", "--mass",
       "3,2,1", "--packing-fraction", "0.3", "--dynamics", "event", "--seed", "5"},
      // A spread drawn from the seed: the largest radius and the volume are drawn again.
      {"--particles", "302", "--polydispersity", "0.15", "--size-distribution", "uniform",
       "--packing-fraction", "0.4", "--dynamics", "event", "--init", "grow", "--seed", "6"},
  };
  for (const auto& args : runs) {
    // args[1] is the particle count, which differs for each run.
    SCOPED_TRACE(args[1]);
    const RunOptions o = Accepted(ParseOptions(args, kOneGiB), "command line");
    const nlohmann::json stored = StoredOptions(o);
    ParseInputs inputs;
    // Only physics options that the stored document holds with a non-null value are fed back.
    // value() returns null for a missing key, so missing keys are skipped too.
    for (const OptionSpec& option : OptionTable()) {
      if (!(option.use & kPhysics) ||
          stored.value(std::string(option.name), nlohmann::json()).is_null())
        continue;
      // GivenFromJson turns each stored value back into the form a given option takes, and the
      // result is added as a fallback input.
      inputs.fallback.emplace_back(option.name,
                                   GivenFromJson(option, stored[std::string(option.name)]));
    }
    // With no command line, every field comes from these fallbacks or from the defaults.
    RunOptions back = Accepted(ParseOptions({}, kOneGiB, inputs), "stored");
    back.params.steps = o.params.steps;  // a restart sets the steps itself
    // Whole documents are compared. Anything the original run set must therefore be stored as a
    // physics option or be at its default.
    EXPECT_EQ(Fields(back), Fields(o));
  }
}

TEST(OptionTable, AGivenPhysicsOptionMustEqualTheCheckpointsHoweverItIsSpelled) {
  // The checkpoint of a 64-particle run with radius 0.1 and box 10. Each case gives options on top
  // of it.
  const RunOptions o = Accepted(
      ParseOptions({"--particles", "64", "--radius", "0.1", "--box", "10"}, kOneGiB), "fresh");
  struct Case {
    std::vector<std::string> args;
    std::string refused;  // the option named, or empty where the value is the same
  };
  // Equal values spelled another way are taken: 1e-1 for 0.1, one box side for three equal ones,
  // 10.0 for 10, 064 for 64, and step, which must equal the dynamics the fresh run got without
  // asking. Different values are refused. A temperature the checkpoint lacks shows as '(none)'.
  // For dynamics only the start of the message is matched.
  const Case cases[] = {
      {{"--radius", "1e-1"}, ""},
      {{"--box", "10", "10", "10"}, ""},
      {{"--box", "10.0"}, ""},
      {{"--particles", "064"}, ""},
      {{"--dynamics", "step"}, ""},
      {{"--radius", "0.11"}, "--radius '0.11' differs from the checkpoint's '0.1'"},
      {{"--box", "10", "10", "11"}, "--box '10 10 11' differs from the checkpoint's '10 10 10'"},
      {{"--temperature", "2"}, "--temperature '2' differs from the checkpoint's '(none)'"},
      {{"--dynamics", "event"}, "--dynamics 'event' differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ParseInputs inputs;
    // A fresh copy of the stored options for each case, given as fixed inputs that the command
    // line must agree with.
    inputs.fixed = StoredOptions(o);
    const auto parsed = ParseOptions(c.args, kOneGiB, inputs);
    if (c.refused.empty()) {
      // The message after << is built only when the expectation fails, that is when parsed holds
      // EarlyExit, so std::get does not throw.
      EXPECT_TRUE(std::holds_alternative<RunOptions>(parsed))
          << std::get<EarlyExit>(parsed).message;
    } else {
      // ASSERT stops the case before std::get could meet a RunOptions.
      ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
      // The expected text may be found anywhere in the message, not only at its start.
      EXPECT_NE(std::get<EarlyExit>(parsed).message.find(c.refused), std::string::npos)
          << std::get<EarlyExit>(parsed).message;
    }
  }
}

}  // namespace
}  // namespace gasbox
