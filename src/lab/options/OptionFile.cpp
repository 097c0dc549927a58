/*
 * Reads a config file into ConfigEntry records. ReadConfig fills a fresh Reader with the file name
 * and whether the read is for a Simulation. Reader::Read opens and checks the file and splits it
 * into lines. For each `option = value` line it looks the key up with FindOption, checks that the
 * option may appear here and is new, then hands the value text to Value. Value checks the value's
 * form against the option's ValueKind (quotes, lists, flags, per-axis words, numbers) and builds a
 * GivenValue through ReadValue, leaving ranges to the option's own check. Read keeps the line and
 * key fields current, and Fail reads them, so each refusal names the file, the line and the key.
 */
#include "lab/options/OptionFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "lab/io/SafeFiles.h"
#include "lab/options/OptionCheck.h"

namespace gasbox {

namespace {

// Strips only spaces and tabs, not '\r' or other white space, so Read removes a trailing '\r'
// itself; a string of nothing but blanks gives "". Example: "  a b\t" becomes "a b".
std::string Trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Cuts a `# comment` that follows a value after white space.
std::string WithoutComment(const std::string& s) {
  // Starting at 1 keeps a '#' in the first place out of this test. Only a '#' after a space or tab
  // opens a comment, so "a#b" stays whole and "10 # ten" becomes "10".
  for (std::size_t k = 1; k < s.size(); ++k) {
    if (s[k] == '#' && (s[k - 1] == ' ' || s[k - 1] == '\t')) return Trim(s.substr(0, k));
  }
  return s;
}

// The state of one read. Read moves line and key on with each line, and Fail reads them to say
// where a refusal happened.
struct Reader {
  std::string file;
  bool simulation = false;  // read for a Simulation, which takes fewer options
  int line = 0;
  std::string key;

  [[noreturn]] void Fail(const std::string& what) const {
    std::string where = "--config " + Quote(file);
    if (line > 0) where += " line " + std::to_string(line);
    if (!key.empty()) where += " (" + Quote(key, 40) + ")";
    throw BadValue{"", where + ": " + what};
  }

  // A quoted string that makes up the whole value, with an optional comment after it.
  std::string Quoted(const std::string& v) const {
    const char q = v[0];
    std::string out;
    std::size_t k = 1;
    for (; k < v.size() && v[k] != q; ++k) {
      if (q == '"' && v[k] == '\\') {
        if (k + 1 == v.size() || (v[k + 1] != '"' && v[k + 1] != '\\')) {
          Fail("only \\\" and \\\\ may follow a backslash in a quoted value");
        }
        ++k;
      }
      out += v[k];
    }
    // Reaching the end of v means no closing quote was found.
    if (k == v.size()) Fail("the quoted value is not closed");
    // Here a comment may follow the closing quote directly ("x"#c), unlike WithoutComment, which
    // needs a blank before '#'.
    const std::string rest = Trim(v.substr(k + 1));
    if (!rest.empty() && rest[0] != '#') Fail("text follows the quoted value: " + Quote(rest, 40));
    return out;
  }

  // A word for every axis, or three for x, y, z: "periodic,periodic,walls", also with spaces
  // after the commas or as a list, ["periodic", "periodic", "walls"].
  GivenValue PerAxis(const std::string& v, const OptionSpec& option) const {
    std::string text = v;
    if (text[0] == '[') {
      // A lone "[" or a list without a closing ']' is refused before the brackets are cut.
      if (text.size() < 2 || text.back() != ']') Fail("the list is not closed with ']'");
      text = text.substr(1, text.size() - 2);
    }
    std::string words;
    for (const char c : text) {
      if (c != ' ' && c != '\t' && (v[0] != '[' || (c != '"' && c != '\''))) words += c;
    }
    // The refusal lists the option's own words joined by " or ".
    if (!BoundariesOf(words)) {
      std::string list;
      for (std::size_t k = 0; k < option.words.size(); ++k) {
        list += (k == 0 ? "" : " or ") + std::string(option.words[k]);
      }
      Fail("must be " + list + ", or three of them separated by commas (x, y, z); got " +
           Quote(v, 40));
    }
    return {words, {words}};
  }

  // Chooses the reading by the first character and the option's kind. Read passes raw already
  // trimmed. Quoted values are allowed only for Name and WordOrName kinds. Every other value is
  // read unquoted, with any trailing comment cut first.
  GivenValue Value(const std::string& raw, const OptionSpec& option) const {
    const ValueKind kind = option.kind;
    // "key = # note" counts as a missing value, as does "key =".
    if (raw.empty() || raw[0] == '#') Fail("the value is missing");
    if (raw[0] == '"' || raw[0] == '\'') {
      if (kind != ValueKind::Name && kind != ValueKind::WordOrName) {
        Fail("expects no quotes; quote only file names");
      }
      std::string value = Quoted(raw);
      // "" and '' are refused: a quoted value must hold at least one character.
      if (value.empty()) Fail("the value is empty");
      return {value, {value}};
    }
    const std::string v = WithoutComment(raw);
    if (kind == ValueKind::Flag) {
      if (v != "true" && v != "false") Fail("must be true or false; got " + Quote(v, 40));
      // A flag's value is a bool, spelled as it was written.
      return {v == "true", {v}};
    }
    if (kind == ValueKind::WordPerAxis) return PerAxis(v, option);
    std::vector<std::string> items;
    // A bracketed list is split on commas and each item trimmed. getline drops a final empty
    // field, so "[1,2,]" yields {1,2}; the check on the character before ']' catches that trailing
    // comma. "[]" gives no items and "[1,,2]" an empty one; both are refused.
    if (v[0] == '[') {
      if (kind != ValueKind::Extents && kind != ValueKind::Numbers) {
        Fail("takes one value, not a list");
      }
      if (v.size() < 2 || v.back() != ']') Fail("the list is not closed with ']'");
      std::istringstream in(v.substr(1, v.size() - 2));
      for (std::string item; std::getline(in, item, ',');) items.push_back(Trim(item));
      if (items.empty() || v[v.size() - 2] == ',' ||
          std::count(items.begin(), items.end(), "") > 0) {
        Fail("the list must be numbers separated by commas");
      }
    } else {
      // Without brackets, items are split on white space: "10 20 30" gives three items, the form
      // --box takes on the command line.
      std::istringstream in(v);
      for (std::string item; in >> item;) items.push_back(item);
      if (items.size() > 1 && kind != ValueKind::Extents && kind != ValueKind::Numbers) {
        Fail("takes one value; got " + Quote(v, 40) +
             (kind == ValueKind::Name || kind == ValueKind::WordOrName
                  ? " (quote a name with spaces)"
                  : ""));
      }
    }
    // Several numbers are one item, separated by commas, as the command line gives them.
    if (kind == ValueKind::Numbers) {
      std::string joined;
      // A list's items lose their commas; spaced ones keep theirs.
      const std::string between = v[0] == '[' ? "," : "";
      for (const std::string& item : items) joined += (joined.empty() ? "" : between) + item;
      std::istringstream in(joined);
      // Each comma-separated piece must read as a double. getline drops a final empty piece, so
      // the check after the loop catches a trailing comma, as in "0.5,".
      for (std::string item; std::getline(in, item, ',');) {
        if (!ReadNumber<double>(item))
          Fail("must be numbers separated by commas; got " + Quote(v, 40));
      }
      if (joined.empty() || joined.back() == ',') {
        Fail("must be numbers separated by commas; got " + Quote(v, 40));
      }
      // The joined text becomes the one item ReadValue reads: one number gives a double, several
      // give a vector.
      return {ReadValue(option, {joined}), {joined}};
    }
    // The ranges are checked with the command line's; the form is checked here, for every
    // line, so that a value the command line overrides is not a malformed one.
    for (const std::string& item : items) {
      // Whole numbers are accepted in either 64-bit range, so a negative or a very large value
      // passes here and is left to the option's range check. Tracer also takes the word "none".
      const bool whole = ReadNumber<std::int64_t>(item) || ReadNumber<std::uint64_t>(item);
      const bool number = ReadNumber<double>(item).has_value();
      if ((kind == ValueKind::Integer && !whole) ||
          (kind == ValueKind::Tracer && !whole && item != "none")) {
        Fail("must be a whole number" + std::string(kind == ValueKind::Tracer ? " or none" : "") +
             "; got " + Quote(item, 40));
      }
      if ((kind == ValueKind::Number || kind == ValueKind::Extents) && !number) {
        Fail("must be a number; got " + Quote(item, 40));
      }
      // Word values must match one of the option's words exactly, case included.
      if (kind == ValueKind::Word) {
        const std::vector<std::string_view>& accepted = option.words;
        if (std::find(accepted.begin(), accepted.end(), item) == accepted.end()) {
          std::string list;
          for (std::size_t k = 0; k < accepted.size(); ++k) {
            // Formats the accepted words as "a, b or c".
            list += (k == 0                     ? ""
                     : k + 1 == accepted.size() ? " or "
                                                : ", ") +
                    std::string(accepted[k]);
          }
          Fail("must be " + list + "; got " + Quote(item, 40));
        }
      }
    }
    // For Extents each item becomes one number; for the single-value kinds the one item is read by
    // kind. The spelled items are kept as written, for refusal messages.
    return {ReadValue(option, items), items};
  }

  // Opens and checks the file, reads it whole, then goes line by line. Any problem throws through
  // Fail, so the first bad line ends the read, and no entries are returned for a file with an
  // error.
  std::vector<ConfigEntry> Read() {
    // Opened without blocking and checked before reading: a FIFO or a device is no config.
    const int fd = open(file.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) Fail(std::string("cannot be read: ") + std::strerror(errno));
    struct stat st;
    // A failed fstat is refused with the same message as a file that is not regular.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      Fail("must be a regular file");
    }
    // The size is checked before the buffer is allocated.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) {
      close(fd);
      Fail("is larger than " + std::to_string(kMaxConfigBytes >> 20) + " MiB");
    }
    // The buffer is one byte larger than the size fstat reported, so the loop can read past it. A
    // file that grew past kMaxConfigBytes after fstat is then caught by the check after the loop.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      // A read interrupted by a signal is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        close(fd);
        Fail(std::string("cannot be read: ") + std::strerror(error));
      }
      // Zero bytes read means end of file.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got > kMaxConfigBytes) Fail("is larger than 1 MiB");
    text.resize(got);
    // Drops a UTF-8 byte order mark, so the first key does not start with it.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);

    std::vector<ConfigEntry> entries;
    // Maps each key to the line it was first given on, for the duplicate message.
    std::map<std::string, int> seen;
    std::istringstream in(text);
    // Every line counts, blank and comment lines included, so reported line numbers match the
    // file.
    for (std::string raw; std::getline(in, raw);) {
      ++line;
      // Cleared so that a refusal before this line's key is found does not name the previous
      // line's key.
      key.clear();
      // Accepts CRLF line endings. A '\r' anywhere else is caught as a control character just
      // below.
      if (!raw.empty() && raw.back() == '\r') raw.pop_back();
      for (unsigned char c : raw) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) Fail("holds a control character");
      }
      const std::string entry = Trim(raw);
      // Lines starting with '#' (TOML) or ';' (INI) are comments.
      if (entry.empty() || entry[0] == '#' || entry[0] == ';') continue;
      const std::size_t eq = entry.find('=');
      // Tested before the '=' check, so "[a=b]" is also refused as a section.
      if (entry[0] == '[') Fail("sections are not read; write 'option = value' lines");
      if (eq == std::string::npos) Fail("is not 'option = value': " + Quote(entry, 40));
      // The key is what comes before the first '=', so a value may itself hold '='.
      key = Trim(entry.substr(0, eq));
      const OptionSpec* known = FindOption(key);
      // "config" is in the option table but not allowed in a config; this check gives it its own
      // message before the general one.
      if (key == "config") Fail("a config file cannot name another");
      if (!known) Fail("is not an option");
      // A config describes a run; which checkpoint to continue is said on the command line, or
      // a config meant for a fresh run would replace the checkpoint it names.
      if (!(known->use & kInConfig))
        Fail("is not an option a config may hold: give --" + key + " on the command line");
      // rdf and msd are a Simulation's keywords too, measured in memory: no file is written.
      if (simulation && (known->use & kOutput)) {
        Fail("names a file to write, and a Simulation writes none but its dump" +
             std::string(known->use & kInSimulation
                             ? " (give " + key + "=True to Simulation() and read " + key + "())"
                             : ""));
      }
      if (simulation && !(known->use & kInSimulation)) {
        Fail(
            "is not an option of a Simulation (it writes no files but its dump; give steps to "
            "run())");
      }
      // emplace keeps the first line's number, and at->second reports it.
      if (const auto [at, fresh] = seen.emplace(key, line); !fresh) {
        Fail("is given twice (first on line " + std::to_string(at->second) + ")");
      }
      // The value text is everything after the first '=', trimmed.
      entries.push_back({key, Value(Trim(entry.substr(eq + 1)), *known), line});
    }
    return entries;
  }
};

}  // namespace

// A fresh Reader per call, so line starts at 0 and key empty.
std::vector<ConfigEntry> ReadConfig(const std::string& file, bool simulation) {
  Reader reader;
  reader.file = file;
  reader.simulation = simulation;
  return reader.Read();
}

}  // namespace gasbox
