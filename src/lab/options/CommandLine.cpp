// The options of a run from the command line, the named values beside it (keyword arguments, a
// checkpoint's physics) and a config file, all made from the option table.
#include <CLI/CLI.hpp>
#include <map>
#include <set>

#include "lab/io/SafeFiles.h"
#include "lab/options/OptionCheck.h"
#include "lab/options/OptionFile.h"
#include "lab/options/Options.h"

namespace gasbox {

namespace {

// Options given more than once are refused.
void RefuseRepeats(const std::vector<std::string>& args) {
  std::set<std::string> given;
  for (const std::string& a : args) {
    if (a.size() < 3 || !a.starts_with("--")) continue;
    const std::string name = a.substr(0, a.find('='));
    if (!given.insert(name).second) {
      throw BadValue{name.substr(2), name + " is given twice; give each option once"};
    }
  }
}

// The command line's values as CLI11 keeps them, one slot an option.
struct CommandLine {
  CLI::App app{
      "gasbox-lab: a gas of equal spheres in a closed box; measures the pressure on the walls\n"
      "and the temperature. With no options it runs the classic gas.",
      "gasbox-lab"};
  std::map<std::string_view, std::vector<std::string>> items;
  std::map<std::string_view, std::string> item;
  std::map<std::string_view, bool> flags;

  explicit CommandLine(const OptionContext& context) {
    for (const OptionSpec& option : OptionTable()) {
      const std::string name = "--" + std::string(option.name);
      std::string help = option.help;
      if (const auto at = help.find("{max}"); at != std::string::npos) {
        help.replace(at, 5, std::to_string(context.maxParticles));
      }
      CLI::Option* added = nullptr;
      if (option.kind == ValueKind::Flag) {
        added = app.add_flag(name, flags[option.name], help);
      } else if (option.kind == ValueKind::Extents) {
        added = app.add_option(name, items[option.name], help)->expected(1, 3);
      } else {
        added = app.add_option(name, item[option.name], help);
      }
      if (!option.shown.empty()) added->default_str(option.shown);
    }
  }

  // The value of an option the command line gives, if it gives it.
  std::optional<GivenValue> Given(const OptionSpec& option) const {
    if (app.count("--" + std::string(option.name)) == 0) return std::nullopt;
    if (option.kind == ValueKind::Flag) return GivenValue{true, {""}};
    const std::vector<std::string> given = option.kind == ValueKind::Extents
                                               ? items.at(option.name)
                                               : std::vector{item.at(option.name)};
    return GivenValue{ReadValue(option, given), given};
  }
};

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

std::variant<RunOptions, EarlyExit> ParseOptions(const std::vector<std::string>& args,
                                                 std::uint64_t memoryBytes,
                                                 const ParseInputs& inputs) {
  const OptionContext context{memoryBytes, MaxParticles(memoryBytes)};
  CommandLine line(context);
  try {
    RefuseRepeats(args);
  } catch (const BadValue& e) {
    return EarlyExit{2, e.message};
  }
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    line.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return EarlyExit{0, line.app.help()};
  } catch (const CLI::ParseError& e) {
    return EarlyExit{2, std::string(e.what()) + " (see --help)"};
  }

  RunOptions o;
  // Each option's value, from the first source that gives it: the command line, named values,
  // the config, then the fallback (which leaves the option not given).
  std::map<std::string, GivenValue> given;
  std::map<std::string, int> fromConfig;  // option -> line of the config that gave it
  try {
    for (const OptionSpec& option : OptionTable()) {
      if (auto value = line.Given(option)) given.emplace(option.name, std::move(*value));
    }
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
