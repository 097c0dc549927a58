// Every option of the explorer, each declared once: the command line, the config reader, the
// help, the checkpoint's stored options, the restart's check and the Python keywords are made
// from this table.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/Engines.h"
#include "lab/io/SafeFiles.h"
#include "lab/io/TextOutputs.h"
#include "lab/options/OptionCheck.h"
#include "lab/options/Options.h"

namespace gasbox {

using nlohmann::json;

// option is the flag as typed, "--dt"; substr(2) gives BadValue the bare name. Example:
// Reject("--dt", "positive", "x") throws BadValue{"dt", "--dt must be positive; got " +
// Quote("x")}.
void Reject(const std::string& option, const std::string& accepted, const std::string& got) {
  throw BadValue{option.substr(2), option + " must be " + accepted + "; got " + Quote(got)};
}

namespace {

// A stored value as the command line would spell it: doubles in their shortest exact form.
std::string SpelledItem(const json& v) {
  // Floats go through Exact, strings come out without JSON quotes, and everything else (integers,
  // booleans, null) through dump: 3 gives "3", true "true", null "null".
  return v.is_number_float() ? Exact(v.get<double>())
         : v.is_string()     ? v.get<std::string>()
                             : v.dump();
}

}  // namespace

// null spells "(none)". A scalar is treated as a list of one, and array items are joined by single
// spaces. Example: [10, 10, 20.5] gives "10 10 20.5".
std::string SpelledStored(const json& v) {
  if (v.is_null()) return "(none)";
  std::string text;
  for (const json& item : v.is_array() ? v : json::array({v})) {
    const std::string one = SpelledItem(item);
    text += (text.empty() ? "" : " ") + one;
  }
  return text;
}

// Joins the spelled items with single spaces; a value with no items gives "".
std::string Spelled(const GivenValue& given) {
  std::string text;
  for (const std::string& item : given.spelled) text += (text.empty() ? "" : " ") + item;
  return text;
}

namespace {

// The sign is split off and the magnitude read as unsigned 64-bit, so both signs reach the full
// unsigned range. "-0" gives negative = false, so zero has one form. Example: "-5" gives {true,
// 5}.
std::optional<Whole> ReadWhole(const std::string& text) {
  const bool negative = text.starts_with('-');
  const auto magnitude = ReadNumber<std::uint64_t>(negative ? text.substr(1) : text);
  if (!magnitude) return std::nullopt;
  return Whole{negative && *magnitude > 0, *magnitude};
}

// --- The checks of one value, each refusing with what the option accepts. ---

template <class T>
T IntegerOf(const GivenValue& g, const std::string& option, T lo, T hi,
            const std::string& accepted) {
  // Only a Whole passes. A double or word is refused, and so is any negative number, whatever lo
  // is. The cast to T at the end cannot lose bits, because every caller's hi fits T. Example:
  // --threads "0" with lo 1 is refused.
  const Whole* w = g.value ? std::get_if<Whole>(&*g.value) : nullptr;
  // Every integer option starts at 0 or above.
  if (!w || w->negative || w->magnitude < static_cast<std::uint64_t>(lo) ||
      w->magnitude > static_cast<std::uint64_t>(hi)) {
    Reject(option, accepted, Spelled(g));
  }
  return static_cast<T>(w->magnitude);
}

// Empty unless the value is a double. Integer kinds hold a Whole and are not read here.
std::optional<double> NumberOf(const GivenValue& g) {
  const double* v = g.value ? std::get_if<double>(&*g.value) : nullptr;
  return v ? std::optional<double>(*v) : std::nullopt;
}

// !(v > 0) also refuses NaN; infinities are refused by isfinite.
double PositiveOf(const GivenValue& g, const std::string& option) {
  const std::optional<double> v = NumberOf(g);
  if (!v || !std::isfinite(*v) || !(*v > 0)) Reject(option, "a positive finite number", Spelled(g));
  return *v;
}

// ChoiceOf maps the word to the enum. Otherwise the refusal lists every word of ChoiceWords<E> in
// quotes, as "'a', 'b' or 'c'". Reject throws, so nothing is returned after it.
template <class E>
E ChoiceIn(const GivenValue& g, const std::string& option) {
  const std::string* word = g.value ? std::get_if<std::string>(&*g.value) : nullptr;
  if (const auto e = word ? ChoiceOf<E>(*word) : std::nullopt) return *e;
  std::string accepted;
  const auto& list = ChoiceWords<E>::list;
  for (std::size_t k = 0; k < list.size(); ++k) {
    accepted += (k == 0                 ? ""
                 : k + 1 == list.size() ? " or "
                                        : ", ") +
                ("'" + std::string(list[k].first) + "'");
  }
  Reject(option, accepted, Spelled(g));
}

// One boundary word for every axis, or three separated by commas: x, y, z.
Boundaries BoundariesIn(const GivenValue& g, const std::string& option) {
  const std::string* text = g.value ? std::get_if<std::string>(&*g.value) : nullptr;
  if (const auto b = text ? BoundariesOf(*text) : std::nullopt) return *b;
  Reject(option,
         "'walls' or 'periodic' for every axis, or three of them separated by commas for x, y "
         "and z (e.g. periodic,periodic,walls)",
         Spelled(g));
}

// The words of ChoiceWords<E>::list in its order, used as the accepted words of Word options.
template <class E>
std::vector<std::string_view> WordsOf() {
  std::vector<std::string_view> words;
  for (const auto& [word, e] : ChoiceWords<E>::list) words.push_back(word);
  return words;
}

// A file name: one that starts with "--" is an option given where its value was missing.
std::optional<std::string> FileOf(const GivenValue* g, const std::string& option) {
  if (!g) return std::nullopt;
  const std::string* name = g->value ? std::get_if<std::string>(&*g->value) : nullptr;
  if (!name || name->empty()) Reject(option, "a file name", Spelled(*g));
  if (name->starts_with("--")) {
    Reject(option, "a file name (one that starts with '--' is taken for an option: write ./--...)",
           *name);
  }
  return *name;
}

// The formats a dump's name may announce that no dump here writes: a reader that trusts the name
// would take the extended XYZ written under it for what it is not.
std::optional<std::string_view> ForeignFormat(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kForeign[] = {
      {".lammpstrj", "a LAMMPS dump"},
      {".dcd", "DCD"},
      {".pdb", "PDB"},
      {".gro", "GRO"},
      {".trr", "TRR"},
      {".xtc", "XTC"},
      {".nc", "NetCDF"},
      {".ncdf", "NetCDF"},
      {".netcdf", "NetCDF"},
      {".cif", "CIF"},
      {".vtk", "VTK"},
      {".vtu", "VTK"},
      {".cfg", "AtomEye CFG"},
      {".gz", "gzip"},
      {".bz2", "bzip2"},
      {".xz", "xz"},
      {".zst", "zstd"},
      {".lz4", "LZ4"},
      {".zip", "ZIP"},
      {".7z", "7-Zip"}};
  const std::size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(base.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [ext, format] : kForeign) {
    if (extension == ext) return format;
  }
  return std::nullopt;
}

// Serialising with nlohmann's strict error handler throws type_error on invalid UTF-8. The text
// produced is discarded; only whether it threw matters.
bool ValidUtf8(const std::string& text) {
  try {
    (void)json(text).dump(-1, ' ', false, json::error_handler_t::strict);
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

// Valid UTF-8 of 1 to 200 characters, none of them a control character: C0, DEL or C1 (U+0080
// to U+009F, which UTF-8 spells 0xC2 0x80 to 0xC2 0x9F).
bool Printable(const std::string& text) {
  // Characters are counted as bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (0xC3
  // 0xA9) counts one. The count assumes valid UTF-8, which --author checks with ValidUtf8 first. A
  // 0xC2 followed by a byte below 0xA0 is refused as a C1 character.
  std::size_t characters = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) < 0xa0) {
      return false;
    }
    if ((c & 0xc0) != 0x80) ++characters;
  }
  return characters >= 1 && characters <= 200;
}

// The start's file, where the options read one.
const Configuration* InitRead(const RunOptions& o) {
  // Null without --init FILE, or where the file was named but not read, as --init records it on a
  // restart.
  return o.initFile && o.initFile->read ? o.initFile->read.get() : nullptr;
}

// Precondition: o.initFile is set.
std::string InitNamed(const RunOptions& o) { return "--init " + Quote(o.initFile->path); }

// Magnitudes up to the int64 maximum are accepted with either sign, so -1 names the last frame.
// The most negative int64 is refused.
std::int64_t FrameOf(const GivenValue& g) {
  const Whole* w = g.value ? std::get_if<Whole>(&*g.value) : nullptr;
  if (!w || w->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    Reject("--init-frame", "a whole number: 0 the first frame, -1 the last", Spelled(g));
  }
  const auto k = static_cast<std::int64_t>(w->magnitude);
  return w->negative ? -k : k;
}

// An absent flag, or one not holding a bool, reads as false.
bool FlagOf(const GivenValue* g) {
  const bool* set = g && g->value ? std::get_if<bool>(&*g->value) : nullptr;
  return set && *set;
}

// A default-constructed RunOptions: the defaults shown in the help, and p0 below.
const RunOptions kDefaults;

// Several numbers as given; one number is a list of one.
std::vector<double> NumbersIn(const GivenValue& g) {
  if (!g.value) return {};
  if (const auto* v = std::get_if<std::vector<double>>(&*g.value)) return *v;
  if (const auto* v = std::get_if<double>(&*g.value)) return {*v};
  return {};
}

// One radius where the gas has one size (or one species spread around it), the species' radii
// where it has several: as --radius takes them back on a restart.
json StoredRadii(const GasParams& p) {
  if (p.mix.species.empty()) return json(p.r);
  if (p.mix.species.size() == 1) return json(p.mix.species[0].r);
  json radii = json::array();
  for (const Species& sp : p.mix.species) radii.push_back(sp.r);
  return radii;
}

// One number where all species share a mass, or where there are none (then p.m); otherwise an
// array of each species' mass.
json StoredMasses(const GasParams& p) {
  bool differ = false;
  for (const Species& sp : p.mix.species) differ |= sp.m != p.mix.species[0].m;
  if (!differ) return json(p.mix.species.empty() ? p.m : p.mix.species[0].m);
  json masses = json::array();
  for (const Species& sp : p.mix.species) masses.push_back(sp.m);
  return masses;
}

// One entry an option, each short: the table is as long as the options are many.
std::vector<OptionSpec> MakeTable() {
  const GasParams& p0 = kDefaults.params;
  // anywhere covers a config and a Simulation; physics adds kPhysics to it.
  const unsigned anywhere = kInConfig | kInSimulation;
  const unsigned physics = anywhere | kPhysics;
  return {
      {"config",
       ValueKind::Name,
       {},
       "Read options from FILE: 'option = value' lines (INI or TOML), each option once; the "
       "command line wins",
       "",
       kInSimulation,
       // Read before the others, by the parser.
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // A Simulation may name a config, but a config may not name another; Read refuses the
         // key.
         o.config = FileOf(g, "--config");
       }},
      {"particles",
       ValueKind::Integer,
       {},
       "Number of particles: 1 to {max} (what the available memory holds)",
       std::to_string(p0.N),
       physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext& c) {
         // Left out with --init FILE, N is the file's particle count. Given, it must be from 1 to
         // maxParticles and, with a file, equal the file's count.
         const Configuration* file = InitRead(o);
         if (!g) {
           if (file) o.params.N = static_cast<std::uint32_t>(file->X.size());
           return;
         }
         o.params.N = IntegerOf<std::uint32_t>(
             *g, "--particles", 1, c.maxParticles,
             "from 1 to " + std::to_string(c.maxParticles) + " (what the available memory holds)");
         if (file && o.params.N != file->X.size()) {
           Reject("--particles",
                  "left out or " + std::to_string(file->X.size()) + " (the particles of " +
                      InitNamed(o) + ")",
                  Spelled(*g));
         }
       },
       [](const RunOptions& o) { return json(o.params.N); }},
      {"box",
       ValueKind::Extents,
       {},
       "Box extents: one side, or three (x y z); positive",
       Format(p0.Xmax),
       physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Left out, a file without a box is refused, a file's box is copied, and with no file the
         // defaults stay.
         if (!g) {
           const Configuration* file = InitRead(o);
           if (file && !file->box) {
             throw BadValue{"box", InitNamed(o) +
                                       " has no box (no Lattice, or no box/edges): give "
                                       "--box"};
           }
           if (file) {
             o.params.Xmax = (*file->box)[0];
             o.params.Ymax = (*file->box)[1];
             o.params.Zmax = (*file->box)[2];
           }
           return;
         }
         const auto* extents = g->value ? std::get_if<std::vector<double>>(&*g->value) : nullptr;
         // One spelled side fills all three axes ("10"), three fill x, y, z ("10 20 30"); two are
         // refused.
         if (g->spelled.size() != 1 && g->spelled.size() != 3) {
           Reject("--box", "one side or three extents", Spelled(*g));
         }
         double L[3];
         for (std::size_t a = 0; a < 3; ++a) {
           const std::size_t k = g->spelled.size() == 3 ? a : 0;
           // ReadValue stores NaN for an unreadable item, and a size mismatch also gives NaN, so
           // both fail the test below, and the refusal quotes the item itself.
           const double v = extents && extents->size() == g->spelled.size() ? (*extents)[k] : NAN;
           if (!std::isfinite(v) || !(v > 0)) {
             Reject("--box", "a positive finite number", g->spelled[k]);
           }
           L[a] = v;
         }
         o.params.Xmax = L[0];
         o.params.Ymax = L[1];
         o.params.Zmax = L[2];
       },
       [](const RunOptions& o) { return json(BoxOf(o.params).L); }},
      {"radius",
       ValueKind::Numbers,
       {},
       "Particle radius: 0 (point particles) or more, 2r below every box side; with --init "
       "FILE, default the file's where it gives one. Several separated by commas "
       "(0.5,0.3): a species each, all positive, in the shares --composition gives",
       Format(p0.r),
       physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Left out, the default radius stays unless the read file gives radii and
         // --packing-fraction was not given.
         if (!g) {
           // A start from a file keeps its spheres' size unless told another.
           const Configuration* file = InitRead(o);
           if (!file || !file->radii || o.given.count("packing-fraction")) return;
           const auto [smallest, largest] = *file->radii;
           // A file of spheres of several sizes becomes the mixture. p.r is its largest radius and
           // p.m the count-weighted mean mass.
           if (HoldsSizes(*file)) {
             // The gas takes the file's spheres, each of its own size.
             if (!(2 * largest < ShortestSide(BoxOf(o.params)))) {
               throw BadValue{"radius", InitNamed(o) + " holds spheres up to radius " +
                                            Format(largest) +
                                            ", not below half the shortest box side: give "
                                            "--radius"};
             }
             if (!(smallest > 0)) {
               throw BadValue{"radius", InitNamed(o) + " holds spheres of radius " +
                                            Format(smallest) +
                                            " beside larger ones; spheres of several sizes are "
                                            "above 0: give --radius"};
             }
             o.params.mix = MixtureOf(*file, o.params.m);
             o.params.r = largest;
             double total = 0;
             for (const Species& sp : o.params.mix.species) total += sp.m * sp.count;
             o.params.m = total / o.params.N;
             return;
           }
           // A file of one sphere size sets p.r, if its diameter fits below the shortest box side.
           if (!(2 * largest < ShortestSide(BoxOf(o.params)))) {
             throw BadValue{"radius", InitNamed(o) + " holds spheres of radius " + Format(largest) +
                                          ", not below half the shortest box side: give "
                                          "--radius"};
           }
           o.params.r = largest;
           return;
         }
         // Uses the box already set, so --box must come before --radius.
         const double shortest = ShortestSide(BoxOf(o.params));
         // A vector means several radii were given, one species each. Each must be above 0 with
         // its diameter below the shortest side, and there may be at most kMostSpecies. Species
         // start with the current mass and a count of 0; --composition sets the counts and --mass
         // the masses.
         if (const auto* radii =
                 g->value ? std::get_if<std::vector<double>>(&*g->value) : nullptr) {
           double largest = 0;
           for (const double r : *radii) {
             if (!(r > 0) || !(2 * r < shortest)) {
               Reject("--radius",
                      "radii above 0 and below half the shortest box side (" +
                          Format(shortest / 2) + "), separated by commas",
                      Spelled(*g));
             }
             largest = std::max(largest, r);
           }
           if (radii->size() > kMostSpecies) {
             Reject("--radius", "at most " + std::to_string(kMostSpecies) + " radii", Spelled(*g));
           }
           o.params.mix.species.clear();
           for (const double r : *radii) o.params.mix.species.push_back({r, o.params.m, 0});
           o.params.r = largest;
           return;
         }
         // One radius may be 0 (point particles).
         const std::optional<double> r = NumberOf(*g);
         if (!r || !(*r >= 0) || !(2 * *r < shortest)) {
           Reject("--radius",
                  "at least 0 and below half the shortest box side (" + Format(shortest / 2) + ")",
                  Spelled(*g));
         }
         o.params.r = *r;
       },
       [](const RunOptions& o) { return StoredRadii(o.params); }},
      {"composition",
       ValueKind::Numbers,
       {},
       "With several --radius: the number fraction of each species, separated by commas, each "
       "above 0, summing to 1 (within 1e-9); the counts are rounded by largest remainder so "
       "that they add to --particles",
       "equal",
       physics | kStoredWhenSet,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // With fewer than two species nothing is set, and a given value is refused. The default
         // shares are equal, 1/kinds each. A given list needs exactly kinds values, each in (0,
         // 1], summing to 1 within 1e-9. SpeciesCounts then turns the shares into counts for N.
         Mixture& mix = o.params.mix;
         const std::size_t kinds = mix.species.size();
         if (g && kinds < 2) {
           Reject("--composition", "given only with several --radius", Spelled(*g));
         }
         if (kinds < 2) return;
         mix.composition.clear();
         for (std::size_t k = 0; k < kinds; ++k) {
           mix.composition.push_back(1.0 / static_cast<double>(kinds));
         }
         if (g) {
           const std::vector<double> x = NumbersIn(*g);
           const std::string accepted = std::to_string(kinds) +
                                        " fractions above 0 separated by commas (one a --radius), "
                                        "summing to 1 within 1e-9";
           if (x.size() != kinds) Reject("--composition", accepted, Spelled(*g));
           double sum = 0;
           for (const double v : x) {
             if (!(v > 0) || !(v <= 1)) Reject("--composition", accepted, Spelled(*g));
             sum += v;
           }
           if (!(std::fabs(sum - 1) <= 1e-9)) Reject("--composition", accepted, Spelled(*g));
           for (std::size_t k = 0; k < kinds; ++k) mix.composition[k] = x[k];
         }
         const std::vector<std::uint32_t> counts = SpeciesCounts(o.params.N, mix.composition);
         for (std::size_t k = 0; k < kinds; ++k) mix.species[k].count = counts[k];
       },
       [](const RunOptions& o) {
         // Null with fewer than two species; kStoredWhenSet then keeps it out of the stored
         // options.
         const Mixture& mix = o.params.mix;
         if (mix.species.size() < 2) return json(nullptr);
         return json(std::vector<double>(mix.composition.begin(), mix.composition.end()));
       }},
      {"polydispersity",
       ValueKind::Number,
       {},
       "The spread of the radii: each sphere's radius is drawn around its species' --radius "
       "with this relative standard deviation (from the run's --seed, the same for the same "
       "seed); 0 (one size per species) up to below 0.5 (Gaussian, cut at 2 standard deviations "
       "either side and drawn again beyond, which leaves a spread of 0.88 s) or 1/sqrt(3) "
       "(uniform)",
       "0",
       physics | kStoredWhenSet,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Accepts 0 up to below 1/sqrt(3); 0 leaves the gas unspread.
         if (!g) return;
         const std::optional<double> s = NumberOf(*g);
         if (!s || !(*s >= 0) || !(*s < 1 / std::sqrt(3.0))) {
           Reject("--polydispersity", "from 0 to below 0.57735 (1/sqrt(3))", Spelled(*g));
         }
         if (!(*s > 0)) return;
         // With --packing-fraction alone the radius is its to set: any radius scales to it.
         if (!(o.params.r > 0) && o.given.count("packing-fraction") && !o.given.count("radius")) {
           o.params.r = 1;
         }
         if (!(o.params.r > 0)) {
           Reject("--polydispersity",
                  "given only for spheres (a positive --radius or --packing-fraction)",
                  Spelled(*g));
         }
         // Refused with --init FILE; a restart, whose file is not read, passes this test.
         if (InitRead(o)) {
           throw BadValue{"polydispersity", "--polydispersity cannot yet start from --init FILE"};
         }
         Mixture& mix = o.params.mix;
         mix.polydispersity = *s;
         // A one-size gas becomes one species of all N particles with share 1, so DrawSizes has a
         // species to spread.
         if (mix.species.empty()) {
           mix.species.push_back({o.params.r, o.params.m, o.params.N});
           mix.composition.push_back(1);
         }
       },
       [](const RunOptions& o) {
         return o.params.mix.polydispersity > 0 ? json(o.params.mix.polydispersity) : json(nullptr);
       }},
      {"size-distribution", ValueKind::Word, WordsOf<SizeDistribution>(),
       "With --polydispersity: 'gaussian' (truncated at 2 standard deviations either side, "
       "redrawn beyond) or 'uniform' (of the same standard deviation)",
       WordOf(SizeDistribution::Gaussian), physics | kStoredWhenSet,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Needs --polydispersity set above 0 by its entry, which comes first.
         if (!g) return;
         const SizeDistribution d = ChoiceIn<SizeDistribution>(*g, "--size-distribution");
         Mixture& mix = o.params.mix;
         if (!(mix.polydispersity > 0)) {
           Reject("--size-distribution", "given only with a positive --polydispersity",
                  Spelled(*g));
         }
         if (d == SizeDistribution::Gaussian && !(mix.polydispersity < 0.5)) {
           Reject("--polydispersity",
                  "below 0.5 with --size-distribution gaussian (a radius 2 standard deviations "
                  "below would be 0)",
                  Format(mix.polydispersity));
         }
         mix.distribution = d;
       },
       [](const RunOptions& o) {
         return o.params.mix.polydispersity > 0 ? json(WordOf(o.params.mix.distribution))
                                                : json(nullptr);
       }},
      {"packing-fraction",
       ValueKind::Number,
       {},
       "Instead of --radius: the fraction of the box the spheres fill, eta = N (4/3) pi r^3 / V, "
       "which sets their radius for --particles and --box; above 0, below the densest packing "
       "(0.74048). With several --radius (then given with it) or --polydispersity: every radius "
       "scaled by one factor so that the spheres' volumes sum to eta V",
       "",
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Refused beside a single --radius; with several radii it scales them. The entry has no
         // stored function, so only the radius it sets is stored.
         if (!g) return;
         if (o.given.count("radius") && !Mixed(o.params)) {
           Reject("--packing-fraction",
                  "given instead of a single --radius, not with it (with several radii it "
                  "scales them)",
                  Spelled(*g));
         }
         const std::optional<double> eta = NumberOf(*g);
         if (!eta || !(*eta > 0) || !(*eta < kDensestPacking)) {
           Reject(
               "--packing-fraction",
               "above 0 and below the densest packing of spheres (" + Format(kDensestPacking) + ")",
               Spelled(*g));
         }
         GasParams& p = o.params;
         // Kept for SettleSizes, which scales a polydisperse gas once its radii are drawn.
         o.packingFraction = *eta;
         // A polydisperse gas is scaled to it once its radii are drawn (SettleSizes).
         if (p.mix.polydispersity > 0) return;
         // Solves eta V = (4/3) pi scale^3 sum(count r^3) for scale, using the counts
         // --composition set. Example, one size: N = 1000 in a box of volume 1000 with eta =
         // 0.5236 gives r^3 = 3 * 0.5236 * 1000 / (4 pi * 1000) = 0.125, so r = 0.5.
         if (Mixed(p)) {
           double cubes = 0;
           for (const Species& sp : p.mix.species) cubes += sp.count * sp.r * sp.r * sp.r;
           const double scale =
               std::cbrt(3 * *eta * Volume(BoxOf(p)) / (4 * std::numbers::pi * cubes));
           p.r = 0;
           // p.r becomes the largest scaled radius.
           for (Species& sp : p.mix.species) p.r = std::max(p.r, sp.r *= scale);
         } else {
           p.r = std::cbrt(3 * *eta * Volume(BoxOf(p)) / (4 * std::numbers::pi * p.N));
         }
         const double shortest = ShortestSide(BoxOf(p));
         // Refused where the largest diameter is not below the shortest side.
         if (!(2 * p.r < shortest)) {
           Reject("--packing-fraction",
                  "one whose radius for --particles and --box (" + Format(p.r) +
                      ") is below half the shortest box side",
                  Spelled(*g));
         }
       }},
      {"mass",
       ValueKind::Numbers,
       {},
       "Particle mass: positive; or, with several --radius, one for each species separated by "
       "commas",
       Format(p0.m),
       physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // A single number sets p.m and every species' mass. A list needs at least two species and
         // one positive finite mass each; p.m then becomes the count-weighted mean. Example:
         // counts 3 and 1 with masses 1 and 2 give (3 + 2) / 4 = 1.25.
         if (!g) return;
         GasParams& p = o.params;
         if (!g->value || !std::holds_alternative<std::vector<double>>(*g->value)) {
           p.m = PositiveOf(*g, "--mass");
           for (Species& sp : p.mix.species) sp.m = p.m;
           return;
         }
         const std::vector<double> masses = NumbersIn(*g);
         const std::size_t kinds = p.mix.species.size();
         if (kinds < 2 || masses.size() != kinds) {
           Reject("--mass",
                  "one positive mass, or one for each of the " + std::to_string(kinds) +
                      " --radius species separated by commas",
                  Spelled(*g));
         }
         double total = 0;
         for (std::size_t k = 0; k < kinds; ++k) {
           if (!std::isfinite(masses[k]) || !(masses[k] > 0)) {
             Reject("--mass", "positive finite masses separated by commas", Spelled(*g));
           }
           p.mix.species[k].m = masses[k];
           total += masses[k] * p.mix.species[k].count;
         }
         // The mean mass stands for the gas where one figure does (the default temperature).
         p.m = total / p.N;
       },
       [](const RunOptions& o) { return StoredMasses(o.params); }},
      {"dt",
       ValueKind::Number,
       {},
       "Time step: positive",
       Format(p0.dt),
       physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Left out, the default time step stays.
         if (g) o.params.dt = PositiveOf(*g, "--dt");
       },
       [](const RunOptions& o) { return json(o.params.dt); }},
      {"steps",
       ValueKind::Integer,
       {},
       "Number of time steps: 0 or more",
       std::to_string(p0.steps),
       kInConfig,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // kInConfig only: a Simulation takes its steps in run().
         if (!g) return;
         o.params.steps =
             IntegerOf<std::int64_t>(*g, "--steps", 0, std::numeric_limits<std::int64_t>::max(),
                                     "a whole number, 0 or more");
       },
       [](const RunOptions& o) { return json(o.params.steps); }},
      {"equilibrate",
       ValueKind::Integer,
       {},
       "Samples (steps, or intervals of event dynamics) from the run's start that the outputs "
       "show but no average includes: 0 or more",
       std::to_string(kDefaults.equilibrate),
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Counts samples from 0 up to the int64 maximum.
         if (!g) return;
         o.equilibrate = IntegerOf<std::int64_t>(*g, "--equilibrate", 0,
                                                 std::numeric_limits<std::int64_t>::max(),
                                                 "a whole number, 0 or more");
       },
       [](const RunOptions& o) { return json(o.equilibrate); }},
      {"seed",
       ValueKind::Integer,
       {},
       "Random generator state (the classic one's, or Philox's key): 0 to 4294967295",
       std::to_string(kDefaults.seed),
       physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // SettleSizes runs here whether or not --seed was given, after every sizing option and
         // --mass, and before the options that read the largest radius.
         if (g) {
           o.seed = IntegerOf<std::uint32_t>(
               *g, "--seed", 0, std::numeric_limits<std::uint32_t>::max(), "from 0 to 4294967295");
         }
         // The sizes drawn from it decide the largest sphere, which the options after need.
         SettleSizes(o);
       },
       [](const RunOptions& o) { return json(o.seed); }},
      {"rng", ValueKind::Word, WordsOf<RngKind>(),
       "Random source of the start: 'classic' (the classic 15-bit generator) or 'philox' "
       "(Philox 4x32-10: full-resolution draws, drawn in parallel)",
       WordOf(kDefaults.rng), physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // One of the RngKind words.
         if (g) o.rng = ChoiceIn<RngKind>(*g, "--rng");
       },
       [](const RunOptions& o) { return json(WordOf(o.rng)); }},
      {"tracer",
       ValueKind::Tracer,
       {},
       "Particle whose position is traced: an index below --particles, or 'none'; by default "
       "15, where the gas has more than 15 particles",
       std::to_string(*p0.tracer),
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // "none" removes the tracer. Left out, the default index stays only where N exceeds it.
         // Given, it must be from 0 to N - 1, which relies on --particles having made N at least
         // 1. No stored function, so the tracer is not stored.
         GasParams& p = o.params;
         const std::string* word = g && g->value ? std::get_if<std::string>(&*g->value) : nullptr;
         if (word && *word == "none") {
           p.tracer.reset();
         } else if (!g) {
           if (p.N <= *kDefaults.params.tracer) p.tracer.reset();  // the classic tracer, if any
         } else {
           p.tracer =
               IntegerOf<std::uint32_t>(*g, "--tracer", 0, p.N - 1,
                                        "'none' or an index from 0 to " + std::to_string(p.N - 1));
         }
       }},
      {"pairs", ValueKind::Word, WordsOf<PairSearch>(),
       "Pair search: 'grid' (fast) or 'all' (every pair, reference)", WordOf(kDefaults.pairs),
       physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Stored as null for event dynamics. Without kStoredWhenSet that null is still written.
         if (g) o.pairs = ChoiceIn<PairSearch>(*g, "--pairs");
       },
       // Event runs have no pair search, and refuse the option.
       [](const RunOptions& o) {
         return o.dynamics == Dynamics::Event ? json(nullptr) : json(WordOf(o.pairs));
       }},
      {"dynamics", ValueKind::Word, WordsOf<Dynamics>(),
       "'step': time steps of --dt, the classic model; 'event': exact hard spheres, every "
       "collision at its own time (--dt then spaces the samples)",
       WordOf(kDefaults.dynamics), physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Set before --init and --boundary, which read it.
         if (g) o.dynamics = ChoiceIn<Dynamics>(*g, "--dynamics");
       },
       [](const RunOptions& o) { return json(WordOf(o.dynamics)); }},
      {"replicas",
       ValueKind::Name,
       {},
       "Under mpirun with K ranks and --dynamics event, each rank runs a gas of its own (a "
       "replica) and rank 0 reports them together: 'seeds', the same gas on every rank, rank k "
       "with --seed plus k, combined into each figure's mean and error; or K packing fractions "
       "separated by commas (each above 0 and below the densest packing, 0.74048; not with "
       "--radius or --packing-fraction), rank k at the k-th with --seed plus k, each reported "
       "alone. Without mpirun or on one rank: 'seeds' or one packing fraction, the plain run "
       "with every output. With more ranks, a gas's own files (--thermo, --dump, --checkpoint, "
       "--rdf, --msd, --plot) and --restart are refused: the summary and --json hold every "
       "replica",
       "seeds",
       kInConfig,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Cleared on each apply. Left out or "seeds" leaves the list empty. Otherwise the text is
         // split on commas and each piece must be a packing fraction above 0 and below
         // kDensestPacking; "0.3,0.45" gives {0.3, 0.45}. ReplicasSpelled spells the list back.
         o.replicaFractions.clear();
         const std::string* text = g && g->value ? std::get_if<std::string>(&*g->value) : nullptr;
         if (!g || (text && *text == "seeds")) return;
         const std::string accepted =
             "'seeds' or packing fractions separated by commas, each above 0 and below the "
             "densest packing of spheres (" +
             Format(kDensestPacking) + ")";
         if (!text || text->empty()) Reject("--replicas", accepted, Spelled(*g));
         for (std::size_t at = 0;;) {
           const std::size_t comma = std::min(text->find(',', at), text->size());
           const std::string item = text->substr(at, comma - at);
           const std::optional<double> eta = ReadNumber<double>(item);
           if (!eta || !(*eta > 0) || !(*eta < kDensestPacking)) {
             throw BadValue{"replicas", "--replicas must be " + accepted + "; got " + Quote(item) +
                                            " in " + Quote(*text)};
           }
           o.replicaFractions.push_back(*eta);
           if (comma == text->size()) break;
           at = comma + 1;
         }
       }},
      {"boundary", ValueKind::WordPerAxis, WordsOf<Boundary>(),
       "'walls' (the pressure is measured on them) or 'periodic' on every axis, or one for each "
       "of x, y and z separated by commas (periodic,periodic,walls: a slit between walls across "
       "z); spheres stay below a quarter of each periodic side; with --init FILE, default the "
       "file's where it says",
       WordOf(p0.boundary), physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // A given value wins. Otherwise a read file's boundary is taken, unless it has periodic
         // axes the chosen dynamics cannot run. With neither, the default stays.
         if (g) o.params.boundary = BoundariesIn(*g, "--boundary");
         const Configuration* file = InitRead(o);
         if (g || !file || !file->boundary) return;
         if (AnyPeriodic(*file->boundary) && !SupportsOf(o).periodic) {
           throw BadValue{"boundary", InitNamed(o) +
                                          " holds a box with periodic axes, which "
                                          "--dynamics " +
                                          WordOf(o.dynamics) +
                                          " cannot run; give --boundary walls"};
         }
         o.params.boundary = *file->boundary;
       },
       [](const RunOptions& o) { return json(WordOf(o.params.boundary)); }},
      {"init", ValueKind::WordOrName, WordsOf<InitKind>(),
       "Starting centres: 'classic' (uniform, may overlap), 'random' (uniform without "
       "overlaps), 'lattice' (face-centred cubic) or 'grow' (points grown to spheres under "
       "event dynamics, up to random close packing); default classic for step, random for event. "
       "Any other value is a FILE (a file named like a word: ./lattice), extended XYZ or H5MD: "
       "its frame --init-frame gives the particles, the box, the boundary and the radius (unless "
       "--box, --boundary, --radius are given) and the velocities where it has them (scaled to "
       "--temperature "
       "where given; else drawn as --velocities says)",
       "", physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // A value that is not an InitKind word names a file. The path is recorded with frame -1
         // and no data only when no InitFile is set yet; ReadInitFile or a restart sets one
         // otherwise. g is then cleared so the start's kind takes the dynamics' default.
         if (g && NamesInitFile(*g)) {
           // A restart reads no file: its checkpoint holds the state.
           if (!o.initFile)
             o.initFile = InitFile{*FileOf(g, "--init"), -1, nullptr, std::nullopt, false};
           g = nullptr;
         }
         if (g) {
           o.start.init = ChoiceIn<InitKind>(*g, "--init");
         } else {
           o.start.init = o.dynamics == Dynamics::Event ? InitKind::Random : InitKind::Classic;
         }
       },
       [](const RunOptions& o) {
         // Stored as the file's path where one was named, else as the start's word.
         return o.initFile ? json(o.initFile->path) : json(WordOf(o.start.init));
       }},
      {"init-frame",
       ValueKind::Integer,
       {},
       "The frame of --init FILE: from 0, the first; negative counts from the end",
       "-1",
       physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Needs --init FILE. Stores the frame number given, negative or not.
         if (!g) return;
         if (!o.initFile) Reject("--init-frame", "used with --init FILE", Spelled(*g));
         o.initFile->frame = FrameOf(*g);
       },
       [](const RunOptions& o) {
         if (!o.initFile) return json(nullptr);
         // Stores the frame the read file reports, or the given frame where no file was read.
         return json(InitRead(o) ? InitRead(o)->frame : o.initFile->frame);
       }},
      {"velocities", ValueKind::Word, WordsOf<VelocityKind>(),
       "Starting velocities: 'uniform' (classic) or 'maxwell' (Maxwell-Boltzmann)",
       WordOf(kDefaults.start.velocities), physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // One of the VelocityKind words.
         if (g) o.start.velocities = ChoiceIn<VelocityKind>(*g, "--velocities");
       },
       [](const RunOptions& o) { return json(WordOf(o.start.velocities)); }},
      {"temperature",
       ValueKind::Number,
       {},
       "Starting temperature per particle (k = 1.38): positive; the velocities are scaled to "
       "it; default: as drawn (about m / 16.56)",
       "",
       physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // One particle is refused even with a positive temperature.
         if (!g) return;
         const double T = PositiveOf(*g, "--temperature");
         if (o.params.N == 1) {
           throw BadValue{"temperature",
                          "--temperature needs at least 2 particles: with the drift removed a "
                          "single particle is at rest and has no temperature to set"};
         }
         // The speed scale sqrt(kT/m) times 4 must stay finite; a large T over a tiny --mass
         // overflows to infinity and is refused.
         if (!std::isfinite(std::sqrt(kBoltzmann * T / o.params.m) * 4)) {
           Reject("--temperature",
                  "a temperature whose speeds are finite for --mass " + Format(o.params.m),
                  Spelled(*g));
         }
         o.start.temperature = T;
       },
       [](const RunOptions& o) {
         return o.start.temperature ? json(*o.start.temperature) : json(nullptr);
       }},
      {"growth-rate",
       ValueKind::Number,
       {},
       "With --init grow: how fast the diameters grow, in thermal speeds sqrt(kT/m): " +
           Format(kLeastGrowthRate) + " to " + Format(kMostGrowthRate) +
           "; slow growth leaves an equilibrated fluid, about 1 and above a glass",
       Format(kDefaultGrowthRate),
       physics,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Needs --init grow, which the --init entry before it has settled.
         if (!g) return;
         if (o.start.init != InitKind::Grow) {
           Reject("--growth-rate", "used with --init grow", Spelled(*g));
         }
         const std::optional<double> rate = NumberOf(*g);
         if (!rate || !(*rate >= kLeastGrowthRate && *rate <= kMostGrowthRate)) {
           Reject("--growth-rate",
                  "from " + Format(kLeastGrowthRate) + " to " + Format(kMostGrowthRate),
                  Spelled(*g));
         }
         o.start.growthRate = *rate;
       },
       [](const RunOptions& o) {
         // Stored only for a grown start, null otherwise.
         return o.start.init == InitKind::Grow ? json(o.start.growthRate) : json(nullptr);
       }},
      {"threads",
       ValueKind::Integer,
       {},
       "Threads for the time-stepped engine and the philox start: 1 to " +
           std::to_string(kMaxThreads) +
           "; every count gives the same results, bit for bit; default: the cores this process "
           "may use, or OMP_NUM_THREADS",
       std::to_string(DefaultThreads()),
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Always assigned: the given count from 1 to kMaxThreads, else DefaultThreads(). No
         // stored function, so the count is not stored.
         o.threads = g ? IntegerOf<unsigned>(*g, "--threads", 1, kMaxThreads,
                                             "from 1 to " + std::to_string(kMaxThreads))
                       : DefaultThreads();
       }},
      {"quiet",
       ValueKind::Flag,
       {},
       "No progress on standard error",
       "",
       kInConfig,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) { o.quiet = FlagOf(g); }},
      {"progress-every",
       ValueKind::Number,
       {},
       "Seconds between the progress lines written when standard error is not a terminal: 0 (no "
       "progress at all) to 86400",
       Format(kDefaults.progressEvery),
       kInConfig,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // From 0 to 86400 seconds; NaN fails the range test.
         if (!g) return;
         const std::optional<double> every = NumberOf(*g);
         if (!every || !(*every >= 0 && *every <= 86400)) {
           Reject("--progress-every", "from 0 (no progress) to 86400 seconds", Spelled(*g));
         }
         o.progressEvery = *every;
       }},
      {"classic-output",
       ValueKind::Flag,
       {},
       "Print trace lines, 'Strike' lines and the report in the classic format",
       "",
       kInConfig,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // An absent flag reads false.
         o.classicOutput = FlagOf(g);
       }},
      {"thermo",
       ValueKind::Name,
       {},
       "Write one CSV row per step to FILE",
       "",
       kInConfig | kOutput,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // FileOf refuses an empty name and one starting with "--".
         o.thermo = FileOf(g, "--thermo");
       }},
      {"dump",
       ValueKind::Name,
       {},
       "Write extended XYZ frames to FILE, H5MD when it ends in .h5 or .hdf5, GSD (HOOMD) when "
       "it ends in .gsd; names of other formats (.dcd, .gz, ...) are refused",
       "",
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Foreign extensions are refused; .h5, .hdf5, .gsd and every other name pass.
         o.dump = FileOf(g, "--dump");
         if (const auto format = o.dump ? ForeignFormat(*o.dump) : std::nullopt) {
           Reject("--dump",
                  "a file of extended XYZ (.xyz, or any name but another format's), H5MD "
                  "(.h5, .hdf5) or GSD (.gsd); " +
                      std::string(*format) + " is not written",
                  *o.dump);
         }
       }},
      {"thermo-every",
       ValueKind::Integer,
       {},
       "Samples between thermo rows: 1 or more",
       std::to_string(kDefaults.thermoEvery),
       kInConfig,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // From 1 to the uint64 maximum.
         if (!g) return;
         o.thermoEvery = IntegerOf<std::uint64_t>(*g, "--thermo-every", 1,
                                                  std::numeric_limits<std::uint64_t>::max(),
                                                  "a whole number, 1 or more");
       }},
      {"dump-every",
       ValueKind::Integer,
       {},
       "Steps between frames: 1 or more",
       std::to_string(kDefaults.dumpEvery),
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // From 1 to the uint64 maximum.
         if (!g) return;
         o.dumpEvery = IntegerOf<std::uint64_t>(*g, "--dump-every", 1,
                                                std::numeric_limits<std::uint64_t>::max(),
                                                "a whole number, 1 or more");
       }},
      {"author",
       ValueKind::Name,
       {},
       "The author the H5MD files (dumps and checkpoints) name: 1 to 200 printable characters",
       kDefaults.author,
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // ValidUtf8 runs before Printable, whose character count assumes valid UTF-8.
         if (!g) return;
         const std::string* name = g->value ? std::get_if<std::string>(&*g->value) : nullptr;
         if (!name || !ValidUtf8(*name) || !Printable(*name)) {
           Reject("--author", "1 to 200 printable characters (UTF-8)", Spelled(*g));
         }
         o.author = *name;
       },
       [](const RunOptions& o) { return json(o.author); }},
      {"rdf",
       ValueKind::Name,
       {},
       "Write the radial distribution function g(r), averaged over the samples after "
       "equilibration, to FILE (CSV: r, g, g_error); its contact value goes to the summary. "
       "Spheres of several sizes: also g_i_j, g_i_j_error of each pair of species (on "
       "r/(r_i+r_j) where the radii spread), each pair's contact value beside BMCSL's, and Z by "
       "the virial route",
       "",
       anywhere | kOutput,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Set before the --rdf-bins, --rdf-max and --rdf-every entries, which need it.
         o.rdf = FileOf(g, "--rdf");
       }},
      {"rdf-bins",
       ValueKind::Integer,
       {},
       "Bins of g(r) from 0 to --rdf-max: 1 to 100000",
       std::to_string(kDefaults.rdfBins),
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Needs --rdf; up to 100000 bins.
         if (!g) return;
         if (!o.rdf) Reject("--rdf-bins", "used with --rdf", Spelled(*g));
         o.rdfBins = IntegerOf<std::uint32_t>(*g, "--rdf-bins", 1, 100000, "from 1 to 100000");
       },
       [](const RunOptions& o) { return json(o.rdfBins); }},
      {"rdf-max",
       ValueKind::Number,
       {},
       "Reach of g(r): positive, at most half the shortest box side (below it with walls, where "
       "only centres this far from every wall count); default 2.5 diameters (points: 2.5 mean "
       "spacings), at most half the shortest side",
       "",
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // shortest is the least reach whose first bin, of width reach / bins, still has a volume
         // and ideal count within the doubles: a sphere of volume smallest, times the bin count,
         // with 0.1% margin. In ordinary boxes N V / (DBL_MAX / 4) is far below DBL_MIN, so
         // smallest is DBL_MIN and shortest is about 1.75e-103 times the bin count.
         const GasParams& p = o.params;
         const Box box = BoxOf(p);
         const double half = ShortestSide(box) / 2;
         // The shortest reach whose bins g(r) can divide by: the first shell's volume and the
         // ideal gas's count in it stay within the doubles.
         const double volume = Volume(box);
         const double smallest = std::max(DBL_MIN, p.N * volume / (DBL_MAX / 4));
         const double shortest =
             1.001 * o.rdfBins * std::cbrt(smallest * 3 / (4 * std::numbers::pi));
         // Left out: 2.5 diameters, or 2.5 mean spacings for points, at most half the shortest
         // side and 0.9 of it with any wall. Example: r = 0.5 gives 2.5, and so do 1000 points in
         // volume 1000, with spacing 1. Only a run with --rdf is refused for too short a reach.
         if (!g) {
           const double spacing = std::cbrt(volume / p.N);
           o.rdfMax = std::min(half, 2.5 * (p.r > 0 ? 2 * p.r : spacing));
           if (AnyWall(p.boundary)) o.rdfMax = std::min(o.rdfMax, 0.9 * half);
           if (o.rdf && !(o.rdfMax >= shortest)) {
             throw BadValue{"rdf", "--rdf cannot count g(r) in a box this small: its reach " +
                                       Format(o.rdfMax) + " leaves bins of no volume"};
           }
           return;
         }
         // Needs --rdf. With walls the reach must be below half the side; periodic alone allows
         // exactly half.
         if (!o.rdf) Reject("--rdf-max", "used with --rdf", Spelled(*g));
         const std::optional<double> rmax = NumberOf(*g);
         const bool walls = AnyWall(p.boundary);
         if (!rmax || !(*rmax >= shortest) || !(walls ? *rmax < half : *rmax <= half)) {
           Reject("--rdf-max",
                  "from " + Format(shortest) + " (a shorter reach leaves its --rdf-bins " +
                      std::to_string(o.rdfBins) + " bins no volume) " +
                      (walls ? "to below" : "to") + " half the shortest box side (" + Format(half) +
                      ")",
                  Spelled(*g));
         }
         // Stored whether or not --rdf was given.
         o.rdfMax = *rmax;
       },
       [](const RunOptions& o) { return json(o.rdfMax); }},
      {"rdf-every",
       ValueKind::Integer,
       {},
       "Samples between the g(r) counts: 1 or more (each count costs about as much as a few "
       "collisions a sphere)",
       std::to_string(kDefaults.rdfEvery),
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Needs --rdf.
         if (!g) return;
         if (!o.rdf) Reject("--rdf-every", "used with --rdf", Spelled(*g));
         o.rdfEvery = IntegerOf<std::uint64_t>(*g, "--rdf-every", 1,
                                               std::numeric_limits<std::uint64_t>::max(),
                                               "a whole number, 1 or more");
       },
       [](const RunOptions& o) { return json(o.rdfEvery); }},
      {"msd",
       ValueKind::Name,
       {},
       "Write the mean squared displacement over the samples after equilibration to FILE (CSV: "
       "time, msd, msd_error, then the running Green-Kubo D and its error; of several species "
       "then msd_k, msd_k_error of each); the self-diffusion coefficient D (and each species') "
       "goes to the summary",
       "",
       anywhere | kOutput,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Set before --msd-max and --msd-origins, which need it.
         o.msd = FileOf(g, "--msd");
       }},
      {"msd-max",
       ValueKind::Number,
       {},
       "Longest time the displacements are followed: --dt or more (D needs origins followed "
       "this long within the run); default a sixteenth of the time after equilibration, or the "
       "checkpoint's on a restart; D comes from the upper half of the lags",
       "",
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Left out, DefaultMsdMax(o) sets it, with or without --msd.
         const GasParams& p = o.params;
         if (!g) {
           o.msdMax = DefaultMsdMax(o);
           return;
         }
         if (!o.msd) Reject("--msd-max", "used with --msd", Spelled(*g));
         const std::optional<double> longest = NumberOf(*g);
         // Lags are counted in samples, which must fit a 64-bit count.
         if (!longest || !(*longest >= p.dt) || !(*longest / p.dt < 1e18)) {
           Reject("--msd-max", "from --dt (" + Format(p.dt) + ") to 1e18 times it", Spelled(*g));
         }
         // Stored only with --msd.
         o.msdMax = *longest;
       },
       [](const RunOptions& o) { return o.msd ? json(o.msdMax) : json(nullptr); }},
      {"msd-origins",
       ValueKind::Integer,
       {},
       "Time origins of the MSD followed at once, spaced evenly over --msd-max: 1 to 1024 "
       "(each holds 48 bytes a particle)",
       std::to_string(kDefaults.msdOrigins),
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Needs --msd; from 1 to 1024.
         if (!g) return;
         if (!o.msd) Reject("--msd-origins", "used with --msd", Spelled(*g));
         o.msdOrigins = IntegerOf<std::uint32_t>(*g, "--msd-origins", 1, 1024, "from 1 to 1024");
       },
       [](const RunOptions& o) { return json(o.msdOrigins); }},
      {"bond-order",
       ValueKind::Flag,
       {},
       "Count the crystal-like spheres by the q6 bond order every --bond-order-every samples "
       "after equilibration; their share goes to the summary and the JSON (spheres only; "
       "neighbours within 1.4 times the pair's contact distance r_i + r_j)",
       "",
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Refused for point particles; g is non-null whenever the flag is true.
         o.bondOrder = FlagOf(g);
         if (o.bondOrder && !(o.params.r > 0)) {
           Reject("--bond-order", "used with spheres (a positive --radius)", Spelled(*g));
         }
       }},
      {"bond-order-every",
       ValueKind::Integer,
       {},
       "Samples between the bond order's counts: 1 or more (each count costs about as much as a "
       "g(r) count)",
       std::to_string(kDefaults.bondOrderEvery),
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         if (!g) return;
         // Needs --bond-order.
         if (!o.bondOrder) Reject("--bond-order-every", "used with --bond-order", Spelled(*g));
         o.bondOrderEvery = IntegerOf<std::uint64_t>(*g, "--bond-order-every", 1,
                                                     std::numeric_limits<std::uint64_t>::max(),
                                                     "a whole number, 1 or more");
       }},
      {"pressure-tensor",
       ValueKind::Flag,
       {},
       "Average the pressure tensor of each sampling interval, its kinetic and collisional "
       "parts (--dynamics event in a box periodic on every axis); to the summary and the JSON",
       "",
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // An absent flag reads false.
         o.pressureTensor = FlagOf(g);
       }},
      {"transport",
       ValueKind::Flag,
       {},
       "Measure the shear and bulk viscosity and the thermal conductivity from the momentum and "
       "energy the collisions carry (Einstein-Helfand moments over stretches of "
       "--transport-window; --dynamics event in a box periodic on every axis), beside Enskog's",
       "",
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) { o.transport = FlagOf(g); }},
      {"transport-window",
       ValueKind::Number,
       {},
       "Time of each stretch the transport coefficients are measured over: from twice --dt to "
       "1e18 times it; default 50 of Enskog's mean free times at the start",
       "",
       anywhere,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Needs --transport; from 2 dt up to below 1e18 dt.
         if (!g) return;
         if (!o.transport) Reject("--transport-window", "used with --transport", Spelled(*g));
         const std::optional<double> window = NumberOf(*g);
         if (!window || !(*window >= 2 * o.params.dt) || !(*window / o.params.dt < 1e18)) {
           Reject("--transport-window",
                  "from twice --dt (" + Format(2 * o.params.dt) + ") to 1e18 times --dt",
                  Spelled(*g));
         }
         o.transportWindow = *window;
       }},
      {"json",
       ValueKind::Name,
       {},
       "Write the run summary as JSON to FILE",
       "",
       kInConfig | kOutput,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // FileOf refuses an empty name and one starting with "--".
         o.json = FileOf(g, "--json");
       }},
      {"plot",
       ValueKind::Name,
       {},
       "Draw the speed distribution and pressure to FILE (.svg, .png)",
       "",
       kInConfig | kOutput,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // The extension test is case-sensitive, so "a.SVG" is refused.
         o.plot = FileOf(g, "--plot");
         if (o.plot && !o.plot->ends_with(".svg") && !o.plot->ends_with(".png")) {
           Reject("--plot", "a file name ending in .svg or .png", *o.plot);
         }
       }},
      {"checkpoint",
       ValueKind::Name,
       {},
       "Write the state to FILE (H5MD) at the end, on an interrupt, and every "
       "--checkpoint-every steps",
       "",
       kInConfig | kOutput,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // FileOf refuses an empty name and one starting with "--".
         o.checkpoint = FileOf(g, "--checkpoint");
       }},
      {"checkpoint-every",
       ValueKind::Integer,
       {},
       "Steps between checkpoints: 1 or more",
       "",
       kInConfig,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // Needs --checkpoint.
         if (!g) return;
         if (!o.checkpoint) Reject("--checkpoint-every", "used with --checkpoint", Spelled(*g));
         o.checkpointEvery = IntegerOf<std::uint64_t>(*g, "--checkpoint-every", 1,
                                                      std::numeric_limits<std::uint64_t>::max(),
                                                      "a whole number, 1 or more");
       }},
      // Not in a config: a config meant for a fresh run would replace the checkpoint it names.
      {"restart",
       ValueKind::Name,
       {},
       "Continue the run saved in FILE by --checkpoint; --steps then counts the steps added",
       "",
       kCommandLineOnly,
       [](RunOptions& o, const GivenValue* g, const OptionContext&) {
         // kCommandLineOnly: Read refuses it in a config.
         o.restart = FileOf(g, "--restart");
       }},
  };
}

}  // namespace

// Gives no sizes for a gas of one size. Otherwise the first that applies: keptSizes where set; a
// read file's sizes where it holds several and --radius was left out (passing whether --mass was
// left out); else sizes drawn from the mixture with the run's seed, the same call SettleSizes
// makes.
ParticleSizes SizesOfGas(const RunOptions& o) {
  const GasParams& p = o.params;
  if (!Mixed(p)) return {};
  if (o.keptSizes) return *o.keptSizes;
  if (const Configuration* file = InitRead(o);
      file && HoldsSizes(*file) && !o.given.count("radius")) {
    return SizesOf(*file, p.mix, !o.given.count("mass"));
  }
  return DrawSizes(p.mix, p.N, o.seed);
}

// "seeds" for an empty list, else the fractions in Exact form joined by commas; {0.3, 0.45} gives
// "0.3,0.45", as --replicas reads it back.
std::string ReplicasSpelled(const RunOptions& o) {
  if (o.replicaFractions.empty()) return "seeds";
  std::string text;
  for (const double eta : o.replicaFractions) {
    if (!text.empty()) text += ',';
    text += Exact(eta);
  }
  return text;
}

// Any string that is not an InitKind word, so "lattice" is the word and "./lattice" a file.
bool NamesInitFile(const GivenValue& g) {
  const std::string* word = g.value ? std::get_if<std::string>(&*g.value) : nullptr;
  return word && !ChoiceOf<InitKind>(*word);
}

// Reads the chosen frame (-1 where --init-frame was left out) and sets o.initFile only on success.
// A ConfigurationError starting "cannot" is reported as a wrong --init value, listing the words it
// takes; one starting "it is" gets that list as a hint. FrameOutOfRange gives the valid range: 3
// frames give "from -3 to 2".
void ReadInitFile(RunOptions& o, const GivenValue& init, const GivenValue* frame,
                  const OptionContext& context) {
  InitFile file{*FileOf(&init, "--init"), frame ? FrameOf(*frame) : -1, nullptr, std::nullopt};
  const std::string named = "--init " + Quote(file.path);
  try {
    file.read = std::make_shared<const Configuration>(
        ReadConfiguration(file.path, file.frame, context.maxParticles));
  } catch (const ConfigurationError& e) {
    const std::string why = e.what();
    std::string words;
    for (const auto& [word, kind] : ChoiceWords<InitKind>::list) {
      words += "'" + std::string(word) + "', ";
    }
    const std::string accepted = words + "or an extended XYZ or H5MD file";
    if (why.starts_with("cannot")) {
      throw BadValue{"init",
                     "--init must be " + accepted + "; got " + Quote(file.path) + ", which " + why};
    }
    throw BadValue{
        "init",
        named + ": " + why + (why.starts_with("it is") ? " (--init takes " + accepted + ")" : "")};
  } catch (const FrameOutOfRange& e) {
    const std::string frames = std::to_string(e.frames);
    Reject("--init-frame",
           "from -" + frames + " to " + std::to_string(e.frames - 1) + " for the " + frames +
               (e.frames == 1 ? " frame of " : " frames of ") + Quote(file.path) +
               " (0 the first, -1 the last)",
           frame ? Spelled(*frame) : "-1");
  }
  o.initFile = std::move(file);
}

// Built on the first call and kept, so pointers from FindOption stay valid for the program's life.
const std::vector<OptionSpec>& OptionTable() {
  static const std::vector<OptionSpec> table = MakeTable();
  return table;
}

// A linear search by exact name; null for an unknown option.
const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& option : OptionTable()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Extents read every item, with NaN for an unreadable one, and never fail, so the --box check can
// quote the bad item. Other kinds need exactly one item. Numbers split on commas: "0.5" gives 0.5,
// "0.5,0.3" gives {0.5, 0.3}, and "1,,2" gives no value. Word, name and per-axis kinds keep the
// text.
std::optional<OptionValue> ReadValue(const OptionSpec& option,
                                     const std::vector<std::string>& items) {
  if (option.kind == ValueKind::Extents) {
    std::vector<double> extents;
    for (const std::string& item : items) {
      extents.push_back(ReadNumber<double>(item).value_or(NAN));
    }
    return extents;
  }
  if (items.size() != 1) return std::nullopt;
  const std::string& text = items[0];
  switch (option.kind) {
    case ValueKind::Integer:
      if (const auto w = ReadWhole(text)) return *w;
      return std::nullopt;
    case ValueKind::Number:
      if (const auto v = ReadNumber<double>(text)) return *v;
      return std::nullopt;
    case ValueKind::Numbers: {
      std::vector<double> numbers;
      for (std::size_t at = 0;;) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const auto v = ReadNumber<double>(text.substr(at, comma - at));
        if (!v) return std::nullopt;
        numbers.push_back(*v);
        if (comma == text.size()) break;
        at = comma + 1;
      }
      if (numbers.size() == 1) return numbers[0];
      return numbers;
    }
    case ValueKind::Tracer:
      if (text == "none") return text;
      if (const auto w = ReadWhole(text)) return *w;
      return std::nullopt;
    case ValueKind::Flag:
      if (text == "true" || text == "false") return text == "true";
      return std::nullopt;
    default:
      return text;
  }
}

// Rebuilds a GivenValue from a stored option. Arrays become doubles (NaN for non-numbers), kept as
// the value only for Extents and Numbers. A non-negative integer becomes a double for number kinds
// (Extents as a list of one), else a Whole. null gives no value, spelled "null".
GivenValue GivenFromJson(const OptionSpec& option, const json& stored) {
  GivenValue g;
  if (stored.is_array()) {
    std::vector<double> extents;
    for (const json& v : stored) {
      extents.push_back(v.is_number() ? v.get<double>() : NAN);
      g.spelled.push_back(SpelledItem(v));
    }
    if (option.kind == ValueKind::Extents || option.kind == ValueKind::Numbers) g.value = extents;
    return g;
  }
  g.spelled.push_back(SpelledItem(stored));
  if (stored.is_number_unsigned() ||
      (stored.is_number_integer() && stored.get<std::int64_t>() >= 0)) {
    const auto n = stored.get<std::uint64_t>();
    if (option.kind == ValueKind::Number || option.kind == ValueKind::Numbers ||
        option.kind == ValueKind::Extents) {
      g.value = static_cast<double>(n);
      if (option.kind == ValueKind::Extents) g.value = std::vector<double>{static_cast<double>(n)};
    } else {
      g.value = Whole{false, n};
    }
  } else if (stored.is_number_integer()) {
    const auto n = stored.get<std::int64_t>();
    // -(n + 1) + 1 avoids negating the most negative int64. n = -5 gives 4, then 5; INT64_MIN
    // gives INT64_MAX, then 2^63.
    g.value = Whole{true, static_cast<std::uint64_t>(-(n + 1)) + 1};
  } else if (stored.is_number_float()) {
    g.value = stored.get<double>();
    if (option.kind == ValueKind::Extents) g.value = std::vector<double>{stored.get<double>()};
  } else if (stored.is_string()) {
    g.value = stored.get<std::string>();
  } else if (stored.is_boolean()) {
    g.value = stored.get<bool>();
  }
  return g;
}

// Turns a GivenValue into its stored JSON; GivenFromJson reads it back. A negative Whole is stored
// as a double. One extent is stored as three equal ones, and a value with none stored as null.
json StoredForm(const OptionSpec& option, const GivenValue& given) {
  if (!given.value) return nullptr;
  return std::visit(
      [&option](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Whole>) {
          if (v.negative) return -static_cast<double>(v.magnitude);
          return v.magnitude;
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          if (option.kind == ValueKind::Extents && v.size() == 1) return json{v[0], v[0], v[0]};
          return json(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Three words that are the same are stored as the one.
          if (option.kind != ValueKind::WordPerAxis) return v;
          const auto b = BoundariesOf(v);
          return b ? WordOf(*b) : v;
        } else {
          return v;
        }
      },
      *given.value);
}

// Options without a stored function are skipped. A null is kept unless the option has
// kStoredWhenSet: pairs under event dynamics is stored as null, while composition for one species
// is left out.
json StoredOptions(const RunOptions& o) {
  json doc = json::object();
  for (const OptionSpec& option : OptionTable()) {
    if (!option.stored) continue;
    json v = option.stored(o);
    if (v.is_null() && (option.use & kStoredWhenSet)) continue;
    doc[std::string(option.name)] = std::move(v);
  }
  return doc;
}

// Runs from the --seed entry once every sizing option has been applied. It returns early for a gas
// of one size (no species), for a restart of a file (named but not read), and where the file gives
// the sizes; in that last case composition and spreading options are refused. Otherwise it sets
// p.r to the largest radius and mix.volume to the spheres' total volume, and refuses a largest
// diameter not below the shortest side.
void SettleSizes(RunOptions& o) {
  GasParams& p = o.params;
  Mixture& mix = p.mix;
  if (mix.species.empty()) return;
  // A restart of a file's spheres: the checkpoint gives their sizes (see RestartOptions).
  if (o.initFile && !InitRead(o)) return;
  if (const Configuration* file = InitRead(o);
      file && HoldsSizes(*file) && !o.given.count("radius")) {
    // The file's sizes, as it gives them: nothing is drawn.
    for (const char* option : {"composition", "polydispersity", "size-distribution"}) {
      if (o.given.count(option)) {
        throw BadValue{option, "--" + std::string(option) + " is left out where " + InitNamed(o) +
                                   " gives the spheres' sizes (or give --radius instead)"};
      }
    }
    return;
  }
  // Checked again here because the --size-distribution entry checks only a given value, while
  // --polydispersity alone accepts up to 1/sqrt(3).
  if (mix.distribution == SizeDistribution::Gaussian && !(mix.polydispersity < 0.5)) {
    Reject("--polydispersity",
           "below 0.5 with --size-distribution gaussian (a radius 2 standard deviations below "
           "would be 0)",
           Format(mix.polydispersity));
  }
  if (mix.polydispersity > 0) {
    ParticleSizes z = DrawSizes(mix, p.N, o.seed);
    if (o.packingFraction) {
      // Scales every species radius by cbrt(eta V / drawn volume), then draws again with the same
      // seed. Example: eta = 0.4 in volume 1000 wants 400; a first draw of volume 50 gives a scale
      // of cbrt(8) = 2.
      const double scale = std::cbrt(*o.packingFraction * Volume(BoxOf(p)) / SphereVolume(z));
      for (Species& sp : mix.species) sp.r *= scale;
      z = DrawSizes(mix, p.N, o.seed);
    }
    p.r = LargestRadius(z);
    mix.volume = SphereVolume(z);
  } else {
    // Without a spread the volume is (4/3) pi sum(count r^3), using the counts --composition set.
    double cubes = 0;
    for (const Species& sp : mix.species) cubes += sp.count * sp.r * sp.r * sp.r;
    mix.volume = 4.0 / 3 * std::numbers::pi * cubes;
  }
  const double shortest = ShortestSide(BoxOf(p));
  if (!(2 * p.r < shortest)) {
    // Names --packing-fraction where it set the radii, else --radius.
    const std::string option = o.packingFraction ? "packing-fraction" : "radius";
    throw BadValue{option, "--" + option +
                               " must leave every sphere below half the shortest box side (" +
                               Format(shortest / 2) + "); the largest drawn has radius " +
                               Format(p.r) + ": give smaller radii or --polydispersity"};
  }
}

}  // namespace gasbox
