// The options of a run from every source: the command line's values, the named values beside
// them (keyword arguments, a checkpoint's physics) and a config file, all made from the option
// table.
#include <map>

#include "lab/io/SafeFiles.h"
#include "lab/options/OptionCheck.h"
#include "lab/options/OptionFile.h"
#include "lab/options/Options.h"

namespace gasbox {

namespace {

// The first physics option given that differs from the checkpoint's, if any.
std::optional<EarlyExit> Differing(const std::map<std::string, GivenValue>& given,
                                   const nlohmann::json& fixed) {
  for (const OptionSpec& option : OptionTable()) {
    const auto g = given.find(std::string(option.name));
    if (!(option.use & kPhysics) || g == given.end() || !g->second.value) continue;
    const nlohmann::json ours = StoredForm(option, g->second);
    const nlohmann::json theirs = fixed.value(std::string(option.name), nlohmann::json());
    if (ours != theirs) {
      const std::string name(option.name);
      return EarlyExit{2, "--" + name + " " + Quote(SpelledStored(ours)) +
                              " differs from the checkpoint's " + Quote(SpelledStored(theirs)) +
                              ": a restart continues the same gas (leave --" + name + " out)"};
    }
  }
  return std::nullopt;
}

}  // namespace

std::variant<RunOptions, EarlyExit> ResolveOptions(std::uint64_t memoryBytes,
                                                   const ParseInputs& inputs) {
  const OptionContext context{memoryBytes, MaxParticles(memoryBytes)};

  RunOptions o;
  // Each option's value, from the first source that gives it: the command line, named values,
  // the config, then the fallback (which leaves the option not given).
  std::map<std::string, GivenValue> given;
  std::map<std::string, int> fromConfig;  // option -> line of the config that gave it
  try {
    for (const auto& [name, value] : inputs.commandLine) given.emplace(name, value);
    for (const auto& [name, value] : inputs.named) {
      const OptionSpec* option = FindOption(name);
      if (!option) throw BadValue{"", "--" + name + " is not an option"};
      if (inputs.simulation && !(option->use & kInSimulation)) {
        throw BadValue{"", "--" + name + " is not an option of a Simulation"};
      }
      given.emplace(name, value);
    }
    const OptionSpec& config = *FindOption("config");
    const auto configGiven = given.find("config");
    config.apply(o, configGiven == given.end() ? nullptr : &configGiven->second, context);
    if (o.config) {
      for (ConfigEntry& e : ReadConfig(*o.config, inputs.simulation)) {
        if (given.emplace(e.key, std::move(e.value)).second) fromConfig[e.key] = e.line;
      }
    }
    for (const auto& [name, value] : given) o.given.insert(name);
    if (!inputs.fixed.is_null()) {
      if (auto why = Differing(given, inputs.fixed)) return *why;
    }
    for (const auto& [name, value] : inputs.fallback) given.emplace(name, value);
  } catch (const BadValue& e) {
    return EarlyExit{2, e.message};
  }

  try {
    // A restart reads no file: its checkpoint holds the state.
    const auto init = given.find("init");
    if (inputs.fixed.is_null() && init != given.end() && NamesInitFile(init->second)) {
      const auto frame = given.find("init-frame");
      ReadInitFile(o, init->second, frame == given.end() ? nullptr : &frame->second, context);
    }
    for (const OptionSpec& option : OptionTable()) {
      const auto g = given.find(std::string(option.name));
      option.apply(o, g == given.end() ? nullptr : &g->second, context);
    }
    CheckCombinations(o, memoryBytes);
  } catch (const BadValue& e) {
    const auto at = fromConfig.find(e.option);
    if (at == fromConfig.end()) return EarlyExit{2, e.message};
    return EarlyExit{2, e.message + " (from --config " + Quote(*o.config) + " line " +
                            std::to_string(at->second) + ")"};
  }
  return o;
}

}  // namespace gasbox
