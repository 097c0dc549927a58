// The command line's values, read by CLI11 with the help made from the option table.
#include <CLI/CLI.hpp>
#include <map>
#include <set>

#include "lab/io/SafeFiles.h"
#include "lab/options/OptionCheck.h"
#include "lab/options/Options.h"

namespace gasbox {

namespace {

// Options given more than once are refused.
void RefuseRepeats(const std::vector<std::string>& args) {
  // A name is taken up to any '=', so "--dt=0.1" followed later by "--dt 0.2" both count as "--dt"
  // and the second is refused. Arguments shorter than three characters or without a leading "--"
  // are skipped.
  std::set<std::string> given;
  for (const std::string& a : args) {
    if (a.size() < 3 || !a.starts_with("--")) continue;
    const std::string name = a.substr(0, a.find('='));
    if (!given.insert(name).second) {
      throw BadValue{name.substr(2), name + " is given twice; give each option once"};
    }
  }
}

// What the help shows for a value of the option: its kind, or the words it takes.
std::string ValueName(const OptionSpec& option) {
  // Joins the option's words with "|" and appends last: for words {a, b} and last "FILE" it gives
  // "a|b|FILE".
  const auto words = [&option](std::string_view last) {
    std::string all;
    for (std::string_view w : option.words) all.append(w).append("|");
    return all.append(last);
  };
  switch (option.kind) {
    case ValueKind::Integer:
      return "INT";
    case ValueKind::Number:
    case ValueKind::Extents:
      return "NUMBER";
    case ValueKind::Numbers:
      return "NUMBER[,NUMBER...]";
    case ValueKind::Tracer:
      return "INDEX|none";
    case ValueKind::Word:
      // words("") ends with a trailing "|", which is cut off: {a, b} gives "a|b|" and then "a|b".
      return words("").substr(0, words("").size() - 1);
    case ValueKind::WordOrName:
      return words("FILE");
    case ValueKind::WordPerAxis:
      return "WORD|X,Y,Z";
    case ValueKind::Name:
      // The two names that are not paths.
      if (option.name == "author") return "TEXT";
      if (option.name == "replicas") return "seeds|LIST";
      return "FILE";
    case ValueKind::Flag:
      break;
  }
  return "";
}

// The command line's values as CLI11 keeps them, one slot an option.
struct CommandLine {
  CLI::App app{
      "gasbox-lab: a gas of equal spheres in a closed box; measures the pressure on the walls\n"
      "and the temperature. With no options it runs the classic gas.",
      "gasbox-lab"};
  // Keyed by views of the table's names. CLI11 writes into references to these mapped values, and
  // std::map keeps references valid as later options are inserted. items holds extents, item holds
  // other single values, and flags holds switches.
  std::map<std::string_view, std::vector<std::string>> items;
  std::map<std::string_view, std::string> item;
  std::map<std::string_view, bool> flags;

  explicit CommandLine(const OptionContext& context) {
    for (const OptionSpec& option : OptionTable()) {
      const std::string name = "--" + std::string(option.name);
      std::string help = option.help;
      // Only the first "{max}" is replaced, with the particle limit for this memory.
      if (const auto at = help.find("{max}"); at != std::string::npos) {
        help.replace(at, 5, std::to_string(context.maxParticles));
      }
      CLI::Option* added = nullptr;
      if (option.kind == ValueKind::Flag) {
        added = app.add_flag(name, flags[option.name], help);
      } else if (option.kind == ValueKind::Extents) {
        // Extents take one to three values into a vector, where other options take one string.
        added = app.add_option(name, items[option.name], help)->expected(1, 3);
      } else {
        added = app.add_option(name, item[option.name], help);
      }
      // A non-empty shown value appears in the help as the default.
      if (!option.shown.empty()) added->default_str(option.shown);
      if (option.kind != ValueKind::Flag) added->type_name(ValueName(option));
    }
    app.set_version_flag("--version", std::string("gasbox-lab ") + GASBOX_VERSION);
  }

  // The value of an option the command line gives, if it gives it.
  std::optional<GivenValue> Given(const OptionSpec& option) const {
    // A count of zero means the option was not on the command line, so the table's default applies
    // later.
    if (app.count("--" + std::string(option.name)) == 0) return std::nullopt;
    if (option.kind == ValueKind::Flag) return GivenValue{true, {""}};
    // A single value is wrapped in a one-element vector so that ReadValue always gets a list.
    // ReadValue may throw BadValue, which ReadCommandLine turns into an exit.
    const std::vector<std::string> given = option.kind == ValueKind::Extents
                                               ? items.at(option.name)
                                               : std::vector{item.at(option.name)};
    return GivenValue{ReadValue(option, given), given};
  }
};

}  // namespace

std::variant<NamedValues, EarlyExit> ReadCommandLine(const std::vector<std::string>& args,
                                                     std::uint64_t memoryBytes) {
  // The context is built before the options so that the help text already carries this memory's
  // particle limit.
  const OptionContext context{memoryBytes, MaxParticles(memoryBytes)};
  CommandLine line(context);
  try {
    // Repeats are checked on the raw arguments, before CLI11 sees them.
    RefuseRepeats(args);
  } catch (const BadValue& e) {
    return EarlyExit{2, e.message};
  }
  // CLI11's vector form of parse takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    line.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help and version end with status 0, and parse errors end with status 2.
    return EarlyExit{0, line.app.help()};
  } catch (const CLI::CallForVersion&) {
    return EarlyExit{0, line.app.version() + "\n"};
  } catch (const CLI::ParseError& e) {
    return EarlyExit{2, std::string(e.what()) + " (see --help)"};
  }
  NamedValues given;
  try {
    // Values are collected in table order, and only for the options that were given.
    for (const OptionSpec& option : OptionTable()) {
      if (auto value = line.Given(option)) given.emplace_back(option.name, std::move(*value));
    }
  } catch (const BadValue& e) {
    return EarlyExit{2, e.message};
  }
  return given;
}

std::variant<RunOptions, EarlyExit> ParseOptions(const std::vector<std::string>& args,
                                                 std::uint64_t memoryBytes, ParseInputs inputs) {
  auto line = ReadCommandLine(args, memoryBytes);
  // An early exit passes through unchanged; otherwise the named values become the command-line
  // layer that ResolveOptions combines with the other inputs.
  if (auto* exit = std::get_if<EarlyExit>(&line)) return *exit;
  inputs.commandLine = std::get<NamedValues>(std::move(line));
  return ResolveOptions(memoryBytes, inputs);
}

}  // namespace gasbox
