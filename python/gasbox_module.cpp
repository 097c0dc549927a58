// The explorer's gas as a Python object: options as keyword arguments, validated by the
// explorer's own parser; the state as numpy views; checkpoints shared with gasbox-lab.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classic/Driver.h"
#include "lab/checkpoint/Checkpoint.h"
#include "lab/checkpoint/Continuation.h"
#include "lab/checkpoint/Restart.h"
#include "lab/io/Outputs.h"
#include "lab/options/Options.h"
#include "lab/report/Provenance.h"
#include "lab/report/Reports.h"
#include "lab/run/Observables.h"
#include "lab/run/Session.h"

namespace py = pybind11;
using namespace gasbox;

namespace {

std::string TypeName(const py::handle& v) { return py::str(py::type::of(v).attr("__name__")); }

// A path as Python gives it (str, bytes or any os.PathLike), in the bytes os.fsencode makes of
// it: a name that is not UTF-8 reaches the system as the bytes it was read as. Refused when it
// holds a NUL: the system would read it only up to there, and open another file.
std::string PathOf(const py::handle& path, const std::string& what) {
  py::bytes encoded;
  try {
    encoded = py::module_::import("os").attr("fsencode")(path);
  } catch (const py::error_already_set& e) {
    if (e.matches(PyExc_TypeError)) {
      throw py::type_error(what + " must be a path (str, bytes or os.PathLike), not " +
                           TypeName(path));
    }
    // Lone surrogates that no file name decodes to.
    if (e.matches(PyExc_UnicodeError)) {
      throw py::value_error(what + " must be a path the file system can name; got " +
                            std::string(py::repr(path)));
    }
    throw;
  }
  std::string value = encoded;
  if (value.find('\0') != std::string::npos) {
    throw py::value_error(what + " must not hold a NUL character");
  }
  return value;
}

// Text of a str for a word or a message: what is not UTF-8 is spelled with escapes, to be
// refused as no word.
std::string TextOf(const py::handle& text) {
  return py::bytes(text.attr("encode")("utf-8", "backslashreplace"));
}

bool IsWhole(const py::handle& v) {
  return !py::isinstance<py::bool_>(v) && PyIndex_Check(v.ptr()) != 0;
}

// A single number: an integer, a float, or what converts to one (numpy scalars), but no text and
// no array (numpy arrays convert when they hold one element).
bool IsNumber(const py::handle& v) {
  return !py::isinstance<py::bool_>(v) && !py::isinstance<py::str>(v) &&
         !py::isinstance<py::bytes>(v) && !py::hasattr(v, "__len__") &&
         (IsWhole(v) || PyFloat_Check(v.ptr()) || py::hasattr(v, "__float__"));
}

// A Python integer as an option's whole number; none where it needs more than 64 bits.
std::optional<Whole> WholeOf(const py::handle& v) {
  const py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!whole) throw py::error_already_set();
  const bool negative = PyObject_RichCompareBool(whole.ptr(), py::int_(0).ptr(), Py_LT) == 1;
  const py::object magnitude =
      negative ? py::reinterpret_steal<py::object>(PyNumber_Negative(whole.ptr())) : whole;
  const unsigned long long m = PyLong_AsUnsignedLongLong(magnitude.ptr());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Whole{negative, m};
}

// A number as a double; one beyond the doubles (an int of 400 digits) is infinite, to be refused
// by its option's range with the message an infinite value gets.
double RealOf(const py::handle& v) {
  const py::object real = py::reinterpret_steal<py::object>(PyNumber_Float(v.ptr()));
  if (!real) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    const int negative = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return PyFloat_AsDouble(real.ptr());
}

// A number as messages show it: an integer's digits, a float's repr.
std::string Spelled(const py::handle& v) {
  if (IsWhole(v)) return py::str(py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr())));
  return py::repr(py::float_(RealOf(v)));
}

// Whether the option names the file of an observable's table.
bool IsTableOption(const std::string& name) {
  for (const ObservableKind& kind : ObservableKinds()) {
    if (kind.file && kind.name == name) return true;
  }
  return false;
}

bool IsNumeral(std::string_view text) {
  double v = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  return !text.empty() && error == std::errc{} && end == text.data() + text.size();
}

// A stand-in the help and the messages write for a value: FILE, R1, ...
bool IsPlaceholder(std::string_view text) {
  if (text == "...") return true;
  if (text.empty() || !std::isupper(static_cast<unsigned char>(text[0]))) return false;
  for (const char c : text) {
    if (!std::isupper(static_cast<unsigned char>(c)) &&
        !std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Numbers as a Python list shows them, one number as itself; none where an item is no number.
std::optional<std::string> ListOf(const std::vector<std::string>& items) {
  std::string list;
  for (const std::string& item : items) {
    if (!IsNumeral(item) && !IsPlaceholder(item)) return std::nullopt;
    list += (list.empty() ? "" : ", ") + item;
  }
  if (items.size() == 1) return list;
  return "[" + list + "]";
}

std::vector<std::string> Split(std::string_view text, char by) {
  std::vector<std::string> items;
  for (std::size_t at = 0;;) {
    const std::size_t next = std::min(text.find(by, at), text.size());
    items.emplace_back(text.substr(at, next - at));
    if (next == text.size()) return items;
    at = next + 1;
  }
}

// The quote that closes the one at open: a name may hold a quote, and the closing one is where
// the sentence goes on.
std::size_t ClosingQuote(const std::string& text, std::size_t open) {
  for (std::size_t close = open + 1; close < text.size(); ++close) {
    if (text[close] == '\'' &&
        (close + 1 == text.size() ||
         std::string_view(" ,;:).").find(text[close + 1]) != std::string_view::npos)) {
      return close;
    }
  }
  return std::string::npos;
}

// The value a message gives option at from, as a keyword takes it ('lattice', 0.3, [0.5, 0.3]),
// and where it ends; none where what follows is no value of the option.
std::optional<std::pair<std::string, std::size_t>> ValueAt(const OptionSpec& option,
                                                           const std::string& text,
                                                           std::size_t from) {
  if (from >= text.size()) return std::nullopt;
  const bool numbers = option.kind == ValueKind::Numbers || option.kind == ValueKind::Extents;
  if (text[from] == '\'') {
    const std::size_t close = ClosingQuote(text, from);
    if (close == std::string::npos) return std::nullopt;
    const std::string inner = text.substr(from + 1, close - from - 1);
    if (numbers) {
      if (const auto list = ListOf(Split(inner, ' '))) return std::pair{*list, close + 1};
    }
    return std::pair{text.substr(from, close + 1 - from), close + 1};
  }
  std::size_t end = std::min(text.find(' ', from), text.size());
  while (end > from && std::string_view(",;:)").find(text[end - 1]) != std::string_view::npos) {
    --end;
  }
  const std::string token = text.substr(from, end - from);
  if (token.empty()) return std::nullopt;
  const bool isWord =
      std::find(option.words.begin(), option.words.end(), token) != option.words.end();
  std::optional<std::string> value;
  switch (option.kind) {
    case ValueKind::Word:
    case ValueKind::WordOrName:
      if (isWord) value = "'" + token + "'";
      if (option.kind == ValueKind::WordOrName && IsPlaceholder(token)) value = token;
      break;
    case ValueKind::WordPerAxis:
      if (BoundariesOf(token)) value = "'" + token + "'";
      break;
    case ValueKind::Name:
      if (IsPlaceholder(token)) value = token;
      break;
    case ValueKind::Integer:
    case ValueKind::Number:
      if (IsNumeral(token)) value = token;
      break;
    case ValueKind::Tracer:
      if (IsNumeral(token)) value = token;
      if (token == "none") value = "'none'";
      break;
    case ValueKind::Numbers:
    case ValueKind::Extents:
      value = ListOf(Split(token, ','));
      break;
    case ValueKind::Flag:
      break;
  }
  if (!value) return std::nullopt;
  return std::pair{*value, end};
}

// The explorer's messages name its options as the command line spells them; from Python they
// name the keywords given: "--packing-fraction" reads packing_fraction=, "--init lattice"
// init='lattice', "--radius R1,R2" radius=[R1, R2], and the option a message begins with its bare
// keyword. What a Simulation takes no keyword for (steps, restart) is named bare. Every message
// raised from the explorer's checks passes here.
std::string KeywordsOf(const std::string& message) {
  static constexpr std::string_view kCommas = " separated by commas";
  std::string out;
  for (std::size_t at = 0; at < message.size();) {
    const char c = message[at];
    // A value quoted as given stays as it was (dynamics='--dt').
    if (c == '\'' &&
        (at == 0 || std::string_view(" ([").find(message[at - 1]) != std::string_view::npos)) {
      const std::size_t close = ClosingQuote(message, at);
      if (close != std::string::npos) {
        out += message.substr(at, close + 1 - at);
        at = close + 1;
        continue;
      }
    }
    // Several values are a sequence, not words separated by commas.
    if (message.compare(at, kCommas.size(), kCommas) == 0) {
      out += " in a sequence";
      at += kCommas.size();
      continue;
    }
    const bool afterWord =
        at > 0 && (std::isalnum(static_cast<unsigned char>(message[at - 1])) ||
                   std::string_view("-_").find(message[at - 1]) != std::string_view::npos);
    if (message.compare(at, 2, "--") != 0 || afterWord) {
      out += c;
      ++at;
      continue;
    }
    std::size_t end = at + 2;
    while (end < message.size() &&
           (std::islower(static_cast<unsigned char>(message[end])) ||
            std::isdigit(static_cast<unsigned char>(message[end])) || message[end] == '-')) {
      ++end;
    }
    while (end > at + 2 && message[end - 1] == '-') --end;
    const std::string name = message.substr(at + 2, end - at - 2);
    const OptionSpec* option = name.empty() ? nullptr : FindOption(name);
    if (!option) {
      out += message.substr(at, end - at);
      at = end;
      continue;
    }
    std::string keyword = name;
    for (char& k : keyword) k = k == '-' ? '_' : k;
    const bool subject = at == 0;
    at = end;
    if (!(option->use & kInSimulation)) {
      out += keyword;
      continue;
    }
    const auto value = end < message.size() && message[end] == ' ' && !IsTableOption(name)
                           ? ValueAt(*option, message, end + 1)
                           : std::nullopt;
    if (value) {
      out += keyword + "=" + value->first;
      at = value->second;
    } else if (subject) {
      out += keyword;
    } else {
      out += keyword + (option->kind == ValueKind::Flag || IsTableOption(name) ? "=True" : "=");
    }
  }
  return out;
}

py::value_error ValueErrorOf(const std::string& message) {
  return py::value_error(KeywordsOf(message));
}

// Keyword arguments as typed option values, checked as the command line's are: each value
// reaches its option whole and of the type it takes, never as text to be read again.
NamedValues Named(const py::kwargs& kwargs) {
  NamedValues named;
  for (const auto& [key, value] : kwargs) {
    const std::string keyword = TextOf(key);
    std::string name = keyword;
    for (char& c : name) c = c == '_' ? '-' : c;
    const OptionSpec* option = FindOption(name);
    if (keyword.find('-') != std::string::npos || !option || !(option->use & kInSimulation)) {
      throw py::type_error("Simulation() got an unexpected keyword argument '" + keyword + "'" +
                           (name == "steps" ? std::string(": give the steps to run()")
                            : option ? std::string(": a Simulation writes no files but its dump=")
                                     : std::string()));
    }
    if (value.is_none()) continue;
    auto wrongType = [&](const std::string& wanted) {
      throw py::type_error(keyword + " must be " + wanted + ", not " + TypeName(value));
    };
    // An observable's table is kept in memory and read with its method (rdf()): no file to name.
    if (IsTableOption(name)) {
      if (!py::isinstance<py::bool_>(value)) {
        wrongType("True or False (a Simulation keeps it in memory: read it with " + keyword +
                  "())");
      }
      if (value.cast<bool>()) named.emplace_back(name, GivenValue{std::string("True"), {"True"}});
      continue;
    }
    GivenValue given;
    switch (option->kind) {
      case ValueKind::Integer:
        if (!IsWhole(value)) wrongType("an integer");
        if (const auto w = WholeOf(value)) given.value = *w;
        given.spelled = {Spelled(value)};
        break;
      case ValueKind::Number:
        if (!IsNumber(value)) wrongType("a number");
        given = {RealOf(value), {Spelled(value)}};
        break;
      case ValueKind::Tracer:
        if (py::isinstance<py::str>(value) && value.cast<std::string>() == "none") {
          given = {std::string("none"), {"none"}};
        } else if (IsWhole(value)) {
          if (const auto w = WholeOf(value)) given.value = *w;
          given.spelled = {Spelled(value)};
        } else {
          wrongType("an integer or 'none'");
        }
        break;
      case ValueKind::Word:
        if (!py::isinstance<py::str>(value)) wrongType("a str");
        given = {TextOf(value), {TextOf(value)}};
        break;
      case ValueKind::WordPerAxis: {
        // One word, or a sequence of the axes' words.
        std::string words;
        if (py::isinstance<py::str>(value)) {
          words = TextOf(value);
        } else if (py::isinstance<py::sequence>(value) && !py::isinstance<py::bytes>(value)) {
          for (const py::handle& item : value) {
            if (!py::isinstance<py::str>(item)) wrongType("a str or a sequence of three str");
            words += (words.empty() ? "" : ",") + TextOf(item);
          }
        } else {
          wrongType("a str or a sequence of three str");
        }
        given = {words, {words}};
        break;
      }
      case ValueKind::Numbers:
        if (IsNumber(value)) {
          given = {RealOf(value), {Spelled(value)}};
        } else if (py::isinstance<py::sequence>(value) && !py::isinstance<py::str>(value)) {
          // Shown as the list it is: a message quotes it whole.
          std::vector<double> numbers;
          std::string list;
          for (const py::handle& item : value) {
            if (!IsNumber(item)) wrongType("a number or a sequence of numbers");
            numbers.push_back(RealOf(item));
            list += (list.empty() ? "" : ", ") + Spelled(item);
          }
          // One number is the option's single value, as on the command line; none is no value.
          given.spelled = {"[" + list + "]"};
          if (numbers.size() == 1) given.value = numbers[0];
          if (numbers.size() > 1) given.value = numbers;
        } else {
          wrongType("a number");  // a sequence of numbers, one a species, is taken too
        }
        break;
      case ValueKind::Extents: {
        std::vector<double> extents;
        if (IsNumber(value)) {
          extents.push_back(RealOf(value));
          given.spelled.push_back(Spelled(value));
        } else if (py::isinstance<py::sequence>(value) && !py::isinstance<py::str>(value)) {
          for (const py::handle& item : value) {
            if (!IsNumber(item)) wrongType("a number or a sequence of three numbers");
            extents.push_back(RealOf(item));
            given.spelled.push_back(Spelled(item));
          }
        } else {
          wrongType("a number or a sequence of three numbers");
        }
        given.value = extents;
        break;
      }
      case ValueKind::WordOrName:
      case ValueKind::Name: {
        // The author is a name in the files, not a path.
        if (name == "author" && !py::isinstance<py::str>(value)) wrongType("a str");
        const std::string path = PathOf(value, keyword);
        given = {path, {path}};
        break;
      }
      case ValueKind::Flag:
        if (!py::isinstance<py::bool_>(value)) wrongType("a bool");
        given = {value.cast<bool>(), {value.cast<bool>() ? "True" : "False"}};
        break;
    }
    named.emplace_back(name, std::move(given));
  }
  return named;
}

// The call a Simulation was made by, as its provenance gives it in place of a command line:
// "python", the function, then each argument as Python spells it (path='ck.h5', box=(4, 5, 6)).
std::vector<std::string> CallOf(const std::string& function, const py::kwargs& kwargs,
                                const py::object& path = py::none()) {
  std::vector<std::string> call{"python", function};
  if (!path.is_none()) call.push_back("path=" + TextOf(py::repr(path)));
  for (const auto& [key, value] : kwargs) {
    call.push_back(TextOf(key) + "=" + TextOf(py::repr(value)));
  }
  return call;
}

ParseInputs SimulationInputs(const py::kwargs& kwargs) {
  ParseInputs inputs;
  inputs.named = Named(kwargs);
  inputs.simulation = true;
  return inputs;
}

// A Simulation runs for as long as run() is called: the MSD cannot take its longest lag from
// the run's length.
void RequireMsdMax(const RunOptions& o) {
  if (o.msd && !o.given.count("msd-max")) {
    throw py::value_error(
        "msd_max must be given with msd=True: the longest time the displacements are followed "
        "(a Simulation does not know how long it will run)");
  }
}

RunOptions Parse(const ParseInputs& inputs) {
  auto parsed = ResolveOptions(AvailableMemory(), inputs);
  if (const auto* exit = std::get_if<EarlyExit>(&parsed)) throw ValueErrorOf(exit->message);
  return std::get<RunOptions>(parsed);
}

// A count of steps: an integer from 0 to the largest the run can hold.
std::int64_t StepCount(const py::handle& steps) {
  if (!IsWhole(steps)) {
    throw py::type_error("steps must be an integer, not " + TypeName(steps));
  }
  const py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(steps.ptr()));
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
  if (overflow != 0 || n < 0) {
    throw py::value_error("steps must be from 0 to " +
                          std::to_string(std::numeric_limits<std::int64_t>::max()) + "; got " +
                          std::string(py::str(whole)));
  }
  return n;
}

// Whether Ctrl-C was pressed, asked from work that runs with the GIL released: the GIL is taken
// a moment every twentieth of a second to let Python's handler speak. Its exception is left set.
struct SignalPoll {
  using Clock = std::chrono::steady_clock;
  bool signalled = false;
  Clock::time_point next = Clock::now() + std::chrono::milliseconds(50);
  bool operator()() {
    if (signalled || Clock::now() < next) return signalled;
    next = Clock::now() + std::chrono::milliseconds(50);
    py::gil_scoped_acquire gil;
    signalled = PyErr_CheckSignals() != 0;
    return signalled;
  }
};

py::object Figure(double v) { return std::isfinite(v) ? py::object(py::float_(v)) : py::none(); }

// A table as a dict of numpy arrays, a column each, in its order.
py::dict Columns(const Table& table) {
  py::dict out;
  for (const TableColumn& column : table) {
    py::array_t<double> values(column.values.size());
    for (std::size_t k = 0; k < column.values.size(); ++k) values.mutable_at(k) = column.values[k];
    out[column.name.c_str()] = values;
  }
  return out;
}

// The spheres' size as repr() tells it: "radius 0.1", "radii 0.5, 0.3 (polydispersity 0.1)".
std::string SizesSpelled(const GasParams& p) {
  std::ostringstream text;
  const Mixture& mix = p.mix;
  if (mix.species.size() < 2) {
    text << "radius " << (mix.species.empty() ? p.r : mix.species[0].r);
  } else {
    text << "radii ";
    for (std::size_t k = 0; k < mix.species.size(); ++k) {
      text << (k == 0 ? "" : ", ") << mix.species[k].r;
    }
  }
  if (mix.polydispersity > 0) text << " (polydispersity " << mix.polydispersity << ")";
  return text.str();
}

// The dump a Simulation writes as it runs, as gasbox-lab writes it: each frame whole on disk
// before run() returns.
struct Dump {
  RunOutputs files;
  std::optional<Tallied> text;  // extended XYZ, counted for a checkpoint to continue it

  // What a piece of the run writes of it.
  void Into(RunIo& io) {
    if (files.h5dump) {
      io.h5dump = files.h5dump.get();
    } else if (files.gsdDump) {
      io.gsdDump = files.gsdDump.get();
    } else {
      io.dump = text->stream.get();
    }
    OutputFile* file = files.dump.get();
    const bool records = text.has_value();
    io.checkOutputs = [file] { file->Check(); };
    io.recordsDone = [file, records](bool frame) {
      if (frame && records) file->EndRecord(true);
    };
  }
};

// Only the dump of the options: a Simulation keeps its thermo rows and tables in memory, and its
// options name them by keyword, not by file.
RunOptions DumpOnly(const RunOptions& o) {
  RunOptions only = o;
  only.thermo.reset();
  only.json.reset();
  only.plot.reset();
  only.checkpoint.reset();
  for (const ObservableKind& kind : ObservableKinds()) {
    if (kind.file) (only.*kind.file).reset();
  }
  return only;
}

// A read-only array over memory the simulation holds, which self keeps alive; a stride of 0
// gives every particle the one value.
template <class T>
py::array Lent(const py::object& self, const T* data, std::vector<py::ssize_t> shape,
               std::vector<py::ssize_t> strides) {
  py::array_t<T> view(std::move(shape), std::move(strides), data, self);
  py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return view;
}

template <class T>
const T kZero{};

class Simulation {
 public:
  explicit Simulation(Session session) : session_(std::move(session)) {}
  Simulation(Simulation&&) = default;
  Simulation& operator=(Simulation&&) = delete;
  // A dump left open is finished as close() finishes it; a failure then has no one to tell.
  ~Simulation() {
    try {
      FinishDump();
    } catch (...) {
    }
  }

  static Simulation Create(const py::kwargs& kwargs) {
    const RunOptions o = Parse(SimulationInputs(kwargs));
    RequireMsdMax(o);
    // Placing dense spheres may take minutes: other threads run meanwhile, and Ctrl-C ends it.
    SignalPoll poll;
    std::variant<GasState, EarlyExit> start;
    {
      py::gil_scoped_release release;
      start = PrepareStart(o, [&poll] { return poll(); });
    }
    if (poll.signalled) throw py::error_already_set();
    if (const auto* exit = std::get_if<EarlyExit>(&start)) throw ValueErrorOf(exit->message);
    RunOptions asked = o;
    asked.params.steps = 0;
    asked.provenance = ProvenanceHere(CallOf("gasbox.Simulation", kwargs));
    Simulation sim(StartSession(asked, std::move(std::get<GasState>(start))));
    sim.OpenDump({}, true);
    return sim;
  }

  static Simulation Restart(const py::object& where, const py::kwargs& kwargs) {
    const std::string path = PathOf(where, "path");
    ParseInputs inputs = SimulationInputs(kwargs);
    // Parsed as a restart, to be refused what gasbox-lab --restart refuses (a packing fraction:
    // the checkpoint keeps its radius). The parser takes a name that starts with "--" for an
    // option given where its value was missing.
    const std::string named = path.starts_with("--") ? "./" + path : path;
    inputs.fallback.emplace_back("restart", GivenValue{named, {named}});
    const Checkpoint c = ReadCheckpoint(path);
    auto parsed = RestartOptions(c, AvailableMemory(), inputs);
    if (const auto* exit = std::get_if<EarlyExit>(&parsed)) throw ValueErrorOf(exit->message);
    RunOptions& o = std::get<RunOptions>(parsed);
    const auto saved = nlohmann::json::parse(c.options, nullptr, false);
    if (!saved.is_object() || !saved.contains("msd-max") || saved["msd-max"].is_null()) {
      RequireMsdMax(o);
    }
    o.restart = path;
    const Provenance here = ProvenanceHere(CallOf("gasbox.Simulation.restart", kwargs, where));
    o.provenance.commandLine = here.commandLine;
    o.provenance.started = here.started;
    o.provenance.host = here.host;
    o.provenance.checkpoint = path;
    Simulation resumed(ResumeSession(o, c));
    if (const auto note = StatisticalRestartNote(o, c)) {
      if (PyErr_WarnEx(PyExc_RuntimeWarning, KeywordsOf(*note).c_str(), 1) != 0) {
        throw py::error_already_set();
      }
    }
    // The checkpointed run's dump, given again, goes on from the checkpoint's frame.
    Continued continued;
    continued.dump = ContinuedPrefix(c, o.dump, "dump");
    continued.h5dump = ContinuedH5md(c, o.dump);
    if (continued.dump) {
      if (const auto why = CheckPrefix(*continued.dump)) {
        throw OutputError{2, "--dump cannot continue the checkpointed run's file: " + *why +
                                 " (name another file to start one of the restart's own, or "
                                 "leave --dump out)"};
      }
    }
    resumed.OpenDump(continued, false);
    return resumed;
  }

  // Creates the dump the options name; a fresh run's has the start as its first frame.
  void OpenDump(const Continued& continued, bool fresh) {
    if (!session_.o.dump) return;
    auto dump = std::make_unique<Dump>();
    dump->files = OpenOutputs(DumpOnly(session_.o), continued, &session_.s.sizes);
    if (!dump->files.h5dump && !dump->files.gsdDump) {
      dump->text.emplace(*dump->files.dump, continued.dump);
    }
    RunIo io;
    dump->Into(io);
    if (fresh) BeginOutputs(session_, io);
    PublishLiveOutputs(dump->files);
    io.checkOutputs();
    dump_ = std::move(dump);
  }

  // Puts the dump in place whole, once: later pieces of the run write none.
  void FinishDump() {
    if (!dump_) return;
    const std::unique_ptr<Dump> dump = std::move(dump_);
    if (dump->files.h5dump) dump->files.h5dump->Close();
    OutputFile* const all[] = {dump->files.dump.get()};
    CommitAll(all);
  }

  void Close() {
    Claim claim(*this);
    FinishDump();
  }

  // Runs in pieces of about a fiftieth of a second with the GIL released, looking for signals
  // (Ctrl-C) between them: an interrupt leaves the state of the last step done.
  std::int64_t Run(const py::object& count) {
    const std::int64_t steps = StepCount(count);
    Claim claim(*this);
    RunResult& r = session_.r;
    GasParams& p = session_.o.params;
    if (steps > std::numeric_limits<std::int64_t>::max() - r.stepsDone ||
        !std::isfinite(static_cast<double>(r.stepsDone + steps) * p.dt)) {
      throw py::value_error("steps must be fewer: the run's time must stay finite");
    }
    p.steps = r.stepsDone + steps;
    r.interrupted = false;
    RunIo io;
    io.thermoRows = &rows_;
    if (dump_) dump_->Into(io);
    using Clock = std::chrono::steady_clock;
    // A sampling interval of the event dynamics may take any time: Ctrl-C is looked for within
    // it too.
    SignalPoll poll;
    const bool& signalled = poll.signalled;
    io.poll = [&poll] { return poll(); };
    std::int64_t done = 0, piece = 1;
    while (done < steps) {
      const std::int64_t n = std::min(piece, steps - done);
      const Clock::time_point from = Clock::now();
      {
        py::gil_scoped_release release;
        done += RunSteps(session_, n, io);
      }
      if (signalled) throw py::error_already_set();  // the exception the handler raised
      if (PyErr_CheckSignals() != 0) {
        r.interrupted = true;
        throw py::error_already_set();
      }
      if (Clock::now() - from < std::chrono::milliseconds(20) && piece < (1 << 30)) piece *= 2;
    }
    return done;
  }

  // A read-only (N, 3) view of the engine's array, kept alive by the simulation.
  py::array View(py::object self, bool positions) {
    Claim claim(*this);
    ReadSessionState(session_);
    const std::vector<coord3D>& a = positions ? session_.s.X : session_.s.V;
    static_assert(sizeof(coord3D) == 3 * sizeof(double));
    py::array_t<double> view(
        {static_cast<py::ssize_t>(a.size()), py::ssize_t{3}},
        {static_cast<py::ssize_t>(sizeof(coord3D)), static_cast<py::ssize_t>(sizeof(double))},
        &a.data()->x, self);
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return view;
  }

  RunSummary Summary() const { return Summarize(session().o, session().r); }

  // What the gas is and where the run stands, as a notebook cell shows it.
  std::string Repr() const {
    if (busy_) return "<gasbox.Simulation, running in another thread>";
    const RunOptions& o = session_.o;
    const GasParams& p = o.params;
    const std::int64_t step = session_.r.stepsDone;
    std::ostringstream text;
    text << "<gasbox.Simulation: " << p.N << " particles of " << SizesSpelled(p) << " in a "
         << p.Xmax << " x " << p.Ymax << " x " << p.Zmax << " box (" << WordOf(p.boundary) << "), "
         << WordOf(o.dynamics) << " dynamics, step " << step << ", time "
         << static_cast<double>(step) * p.dt << ">";
    return text.str();
  }

  py::dict WallPressure() const {
    const RunSummary s = Summary();
    py::dict walls;
    for (int w = 0; w < kFaces; ++w) walls[py::str(FaceName(w))] = Figure(s.wallPressure[w]);
    return walls;
  }

  py::dict Thermo() const {
    Idle();
    const std::size_t n = rows_.size();
    py::array_t<std::int64_t> step(n);
    py::array_t<std::uint64_t> contacts(n);
    constexpr int kColumns = 14;
    std::vector<py::array_t<double>> columns;
    for (int c = 0; c < kColumns; ++c) columns.emplace_back(n);
    for (std::size_t k = 0; k < n; ++k) {
      const ThermoRow& row = rows_[k];
      step.mutable_at(k) = row.step;
      contacts.mutable_at(k) = row.contacts;
      double total = 0;
      for (double w : row.impulse) total += w;  // as the CSV sums it
      const double values[kColumns] = {row.time,
                                       total,
                                       row.impulse[0],
                                       row.impulse[1],
                                       row.impulse[2],
                                       row.impulse[3],
                                       row.impulse[4],
                                       row.impulse[5],
                                       row.pressure,
                                       row.kinetic,
                                       row.temperature,
                                       row.samplePressure,
                                       row.sampleVirialPressure,
                                       row.virialPressure};
      for (int c = 0; c < kColumns; ++c) columns[c].mutable_at(k) = values[c];
    }
    std::vector<std::string> names{"time", "impulse"};
    for (int w = 0; w < kFaces; ++w) names.push_back("impulse_" + FaceName(w));
    for (const char* name : {"pressure", "kinetic_energy", "temperature", "sample_pressure",
                             "sample_virial_pressure", "virial_pressure"}) {
      names.push_back(name);
    }
    py::dict thermo;
    thermo["step"] = step;
    // In the CSV's order: contacts after the temperature, then the sample's own pressures.
    for (int c = 0; c < kColumns; ++c) {
      thermo[py::str(names[c])] = columns[c];
      if (names[c] == "temperature") thermo["contacts"] = contacts;
    }
    return thermo;
  }

  // The table of the observable of kind k, which the options must have asked for.
  py::dict TableOf(std::size_t k) const {
    const ObservableKind& kind = ObservableKinds()[k];
    const Observables& all = session().r.observables;
    const Observable* observable = k < all.each.size() ? all.each[k].get() : nullptr;
    const auto table = observable ? observable->Tabulate() : std::nullopt;
    if (!table) {
      throw std::runtime_error(std::string(kind.measured) +
                               " is measured only when the Simulation has " +
                               std::string(kind.name) + "=True");
    }
    return Columns(*table);
  }

  py::object Results() const {
    std::ostringstream text;
    WriteJson(text, session().o, session().r);
    return py::module_::import("json").attr("loads")(text.str());
  }

  // With the dump's frames so far on disk, which a restart given the same file goes on from.
  void Save(const py::object& where) {
    const std::string path = PathOf(where, "path");
    Claim claim(*this);
    std::optional<OutputPrefix> text;
    std::optional<H5mdMark> h5dump;
    if (dump_) {
      OutputFile& file = *dump_->files.dump;
      file.Sync();
      if (dump_->files.h5dump) {
        h5dump = dump_->files.h5dump->Mark(std::filesystem::absolute(file.target().path).string());
      }
      if (dump_->text) text = dump_->text->Prefix();
    }
    WriteCheckpoint(path, MakeCheckpoint(session_, std::nullopt, text, h5dump));
  }

  // Each particle's radius, species and mass: the gas's own arrays where its spheres differ,
  // otherwise the one value for every particle, without a copy.
  py::array Radii(const py::object& self) const {
    const Session& s = session();
    const auto N = static_cast<py::ssize_t>(s.o.params.N);
    const std::vector<double>& r = s.s.sizes.r;
    if (r.empty()) return Lent(self, &s.o.params.r, {N}, {0});
    return Lent(self, r.data(), {N}, {sizeof(double)});
  }

  py::array Species(const py::object& self) const {
    const Session& s = session();
    const auto N = static_cast<py::ssize_t>(s.o.params.N);
    const std::vector<std::uint16_t>& species = s.s.sizes.species;
    if (species.empty()) return Lent(self, &kZero<std::uint16_t>, {N}, {0});
    return Lent(self, species.data(), {N}, {sizeof(std::uint16_t)});
  }

  py::array Masses(const py::object& self) const {
    const Session& s = session();
    const auto N = static_cast<py::ssize_t>(s.o.params.N);
    const std::vector<double>& m = s.s.sizes.m;
    if (m.empty()) return Lent(self, &s.o.params.m, {N}, {0});
    return Lent(self, m.data(), {N}, {sizeof(double)});
  }

  // The box lengths each particle has crossed along the periodic axes, as the engine counts
  // them: zeros where no axis wraps or none has been crossed yet.
  py::array Images(const py::object& self) const {
    const Session& s = session();
    const auto N = static_cast<py::ssize_t>(s.o.params.N);
    const std::span<const Image> images = SessionImages(s);
    static_assert(sizeof(Image) == 3 * sizeof(std::int32_t));
    if (images.size() != s.o.params.N) return Lent(self, &kZero<std::int32_t>, {N, 3}, {0, 0});
    return Lent(self, images.data()->data(), {N, 3},
                {static_cast<py::ssize_t>(sizeof(Image)), sizeof(std::int32_t)});
  }

  // The positions with the box lengths crossed added back, as the MSD takes them: a new array.
  py::array_t<double> UnwrappedPositions() {
    Claim claim(*this);
    ReadSessionState(session_);
    const std::span<const Image> images = SessionImages(session_);
    const Box box = BoxOf(session_.o.params);
    const std::vector<coord3D>& X = session_.s.X;
    py::array_t<double> out({static_cast<py::ssize_t>(X.size()), py::ssize_t{3}});
    auto at = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < X.size(); ++i) {
      const coord3D x = images.size() == X.size() ? Unwrapped(box, X[i], images[i]) : X[i];
      at(i, 0) = x.x;
      at(i, 1) = x.y;
      at(i, 2) = x.z;
    }
    return out;
  }

  py::object BoxValue() const {
    const GasParams& p = session().o.params;
    const Box box = BoxOf(p);
    py::tuple boundary(3);
    for (int a = 0; a < 3; ++a) boundary[a] = py::str(WordOf(p.boundary[a]));
    return py::module_::import("gasbox._gasbox")
        .attr("Box")(py::make_tuple(box.L[0], box.L[1], box.L[2]), boundary);
  }

  const Session& session() const {
    Idle();
    return session_;
  }

 private:
  // One call at a time: run() lets other threads in while it steps.
  struct Claim {
    Simulation& s;
    explicit Claim(Simulation& sim) : s(sim) {
      if (s.busy_) throw std::runtime_error("the simulation is running in another thread");
      s.busy_ = true;
    }
    ~Claim() { s.busy_ = false; }
  };
  void Idle() const {
    if (busy_) throw std::runtime_error("the simulation is running in another thread");
  }
  Session session_;
  std::vector<ThermoRow> rows_;
  std::unique_ptr<Dump> dump_;  // none where the options name none, or once closed
  bool busy_ = false;
};

py::dict Classic() {
  // The explorer's defaults are the classic run.
  const RunOptions o = Parse(ParseInputs{});
  auto start = PrepareStart(o);
  Session s = StartSession(o, std::move(std::get<GasState>(start)));
  const GasParams& p = o.params;
  py::array_t<double> trace({static_cast<py::ssize_t>(p.steps), py::ssize_t{3}});
  for (std::int64_t t = 0; t < p.steps; ++t) {
    RunSteps(s, 1, RunIo{});
    const coord3D& x = s.s.X[*p.tracer];
    trace.mutable_at(t, 0) = x.x;
    trace.mutable_at(t, 1) = x.y;
    trace.mutable_at(t, 2) = x.z;
  }
  const ClassicReport report = MakeReport(p, s.r.momentum, s.r.EkStart);
  py::dict out;
  out["trace"] = trace;
  out["momentum"] = report.momentum;
  out["pressure"] = report.pressure;
  out["area"] = report.S;
  out["temperature"] = report.TempExp;
  return out;
}

}  // namespace

PYBIND11_MODULE(_gasbox, m) {
  m.doc() =
      "Hard spheres in a box, of one size or several: the gasbox explorer's runs from Python.\n\n"
      "Simulation(**options) takes the options of gasbox-lab as keyword arguments\n"
      "(particles=, radius=, box=, mass=, dt=, seed=, dynamics=, boundary=, init=,\n"
      "velocities=, temperature=, pairs=, tracer=, config=, ...), checked by the explorer's\n"
      "own parser: a value out of range raises ValueError with the explorer's message, naming\n"
      "the keywords, a value of the wrong type or an unknown keyword TypeError.";
  m.attr("__version__") = GASBOX_VERSION;
  // The explorer's messages reach Python naming keywords, not the command line's options.
  static py::exception<CheckpointError> checkpointError(m, "CheckpointError", PyExc_OSError);
  py::register_exception<AllocationError>(m, "AllocationError", PyExc_MemoryError);
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const CheckpointError& e) {
      PyErr_SetString(checkpointError.ptr(), KeywordsOf(e.what()).c_str());
    } catch (const OutputError& e) {
      PyErr_SetString(PyExc_OSError, KeywordsOf(e.message).c_str());
    }
  });
  m.attr("Box") = py::module_::import("collections")
                      .attr("namedtuple")("Box", py::make_tuple("lengths", "boundary"));

  py::class_<Simulation> simulation(m, "Simulation",
                                    R"(A run of the gas that advances piece by piece.

Views: `positions` and `velocities` are read-only (N, 3) float64 arrays over the engine's own
memory, without a copy. A view shows the instant it was taken until the next run(); the
time-stepped engine reuses its buffers from step to step, so afterwards the view's contents are
undefined (never its memory: the view keeps the simulation alive). Keep a state with
numpy.array(sim.positions). `images` is such a view too; `radii`, `species` and `masses` are
read-only views that hold for the simulation's life (a gas of one size repeats its one value,
without memory of its own); `unwrapped_positions` is a new array at each call.)");
  simulation
      .def(py::init(&Simulation::Create),
           R"(Simulation(**options): the start the options ask for, at step 0.

Keywords are gasbox-lab's options, underscores for dashes: particles=1000, radius=0.1,
box=10 or box=(4, 5, 6), mass=, dt=, seed=, dynamics='step'|'event',
boundary='walls'|'periodic' (or one for each axis: 'periodic,periodic,walls' or a
list), init='classic'|'random'|'lattice'|'grow' (with growth_rate=)
or a file (init_frame= its frame), velocities='uniform'|'maxwell', temperature=,
pairs='grid'|'all', packing_fraction=, equilibrate=, rdf=True (g(r), read with
rdf()), msd=True with msd_max= (the MSD and D, read with msd()), bond_order=True (the
crystal-like share, in results()), pressure_tensor=True and transport=True (with
transport_window=; event dynamics in a periodic box: the pressure tensor, viscosities and
thermal conductivity, in results()), config='run.ini' (a file of these options only).
Spheres of several sizes: radius=[0.5, 0.3] (a species each: a list, tuple or numpy
array) with composition=[0.7, 0.3] (number fractions), mass=[1, 0.2] (one a species) and
polydispersity=0.1 (each radius spread around its species', size_distribution='gaussian'
or 'uniform'). dump='run.xyz' (or .h5, .gsd) with dump_every= writes the frames as
gasbox-lab --dump does, the start first; close() finishes it. A value out of range raises
ValueError with the message gasbox-lab gives, naming keywords (init='lattice') where it
names options; a value of the wrong type, or an unknown keyword, TypeError.)")
      .def_static("restart", &Simulation::Restart, py::arg("path"),
                  R"(Simulation.restart(path, **options): continue the run saved in path (by
checkpoint() or gasbox-lab --checkpoint). Options that change the physics must equal the
checkpoint's, and packing_fraction is refused (the checkpoint keeps its radius); thermo starts
empty. dump= naming the checkpointed run's dump goes on with it from the checkpoint's frame.)")
      .def("run", &Simulation::Run, py::arg("steps"),
           R"(run(steps): advance steps sampled instants (time steps, or samples of the event
dynamics) and return how many were done. The GIL is released while stepping; Ctrl-C stops the
run after the current step and raises KeyboardInterrupt, the state that of the last step done.)")
      .def_property_readonly(
          "positions", [](py::object self) { return self.cast<Simulation&>().View(self, true); },
          "Positions (N, 3), a read-only view; see the class notes for how long it holds.")
      .def_property_readonly(
          "velocities", [](py::object self) { return self.cast<Simulation&>().View(self, false); },
          "Velocities (N, 3), a read-only view; see the class notes for how long it holds.")
      .def_property_readonly(
          "radii", [](py::object self) { return self.cast<const Simulation&>().Radii(self); },
          "Each particle's radius (N,), float64, a read-only view.")
      .def_property_readonly(
          "species", [](py::object self) { return self.cast<const Simulation&>().Species(self); },
          "Each particle's species (N,), uint16: its index in radius=; 0 for a gas of one size. "
          "A read-only view.")
      .def_property_readonly(
          "masses", [](py::object self) { return self.cast<const Simulation&>().Masses(self); },
          "Each particle's mass (N,), float64, a read-only view.")
      .def_property_readonly(
          "images", [](py::object self) { return self.cast<const Simulation&>().Images(self); },
          "The box lengths each particle has crossed along each periodic axis (N, 3), int32: "
          "positions + images * box.lengths are the unwrapped positions. Zero where no axis "
          "wraps. A read-only view; see the class notes for how long it holds.")
      .def_property_readonly("unwrapped_positions", &Simulation::UnwrappedPositions,
                             "Positions (N, 3) with the box lengths crossed added back, as the "
                             "MSD follows them: a new array (a copy) at each call.")
      .def_property_readonly("box", &Simulation::BoxValue,
                             "The box: Box(lengths=(Lx, Ly, Lz), boundary=('walls' or "
                             "'periodic' for x, y, z)), a named tuple.")
      .def_property_readonly(
          "step", [](const Simulation& s) { return s.session().r.stepsDone; },
          "Sampled instants done.")
      .def_property_readonly(
          "time",
          [](const Simulation& s) {
            return static_cast<double>(s.session().r.stepsDone) * s.session().o.params.dt;
          },
          "Simulated time so far.")
      .def_property_readonly(
          "pressure", [](const Simulation& s) { return Figure(s.Summary().pressure); },
          "Pressure on the walls over the run so far (None in a periodic box or at step 0).")
      .def_property_readonly(
          "virial_pressure", [](const Simulation& s) { return Figure(s.Summary().virialPressure); },
          "Bulk pressure from the collisions (event dynamics; None otherwise).")
      .def_property_readonly(
          "wall_pressure", &Simulation::WallPressure,
          "Pressure on each wall: dict x_low, x_high, ..., z_high (None where a face wraps).")
      .def_property_readonly(
          "temperature", [](const Simulation& s) { return s.Summary().temperature; },
          "Temperature per particle: the mean over the sampled instants (k = 1.38).")
      .def_property_readonly(
          "kinetic_energy", [](const Simulation& s) { return s.session().r.EkEnd; },
          "Kinetic energy at the current instant.")
      .def_property_readonly("thermo", &Simulation::Thermo,
                             "The steps run (since construction or restart), as the thermo CSV's "
                             "columns: dict of numpy arrays.")
      .def("results", &Simulation::Results,
           "The run's summary as gasbox-lab --json writes it (a dict).")
      .def("__repr__", &Simulation::Repr)
      .def("checkpoint", &Simulation::Save, py::arg("path"),
           "checkpoint(path): save the state at the current instant, to continue with "
           "Simulation.restart or gasbox-lab --restart.")
      .def("close", &Simulation::Close,
           "close(): finish the dump (dump=) and put it in place; later runs write no frames. "
           "Without it the dump is finished when the Simulation is collected, a failure then "
           "unreported.")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](Simulation& s, const py::args&) {
            s.Close();
            return false;
          },
          "Closes the dump (close()).");
  // Each observable's table, by the name of its option: rdf(), msd().
  for (std::size_t k = 0; k < ObservableKinds().size(); ++k) {
    const ObservableKind& kind = ObservableKinds()[k];
    if (!kind.file) continue;
    simulation.def(
        std::string(kind.name).c_str(), [k](const Simulation& s) { return s.TableOf(k); },
        std::string(kind.tableHelp).c_str());
  }

  m.def("classic", &Classic,
        R"(The classic run (10000 points, ten steps): dict with trace, the (10, 3) positions of
particle 15 after each step, and the report's momentum (the raw wall momentum sum), pressure,
area and temperature.)");
  // The package gasbox is where users find them.
  for (const char* name : {"Simulation", "CheckpointError", "AllocationError", "classic", "Box"}) {
    m.attr(name).attr("__module__") = "gasbox";
  }
}
