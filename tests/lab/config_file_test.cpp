// The explorer's options: a config file read strictly, repeats refused, values that would
// overflow refused, and messages that stay one readable line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "TestSupport.h"
#include "lab/io/SafeFiles.h"
#include "lab/options/OptionFile.h"
#include "lab/options/Options.h"

namespace gasbox {
namespace {

using test::kOneGiB;
using test::Parse;
using test::TempDir;

// The message of a refused command line; fails the test when it was accepted.
std::string Refusal(const std::vector<std::string>& args) {
  // Parse yields a variant that holds either RunOptions or an EarlyExit, and a refusal is an
  // EarlyExit with status 2 whose message has no newline.
  const auto result = Parse(args);
  // ADD_FAILURE does not stop the test, so the empty string returned here also makes the caller's
  // EXPECT_EQ on the message fail and show what was expected.
  if (!std::holds_alternative<EarlyExit>(result)) {
    ADD_FAILURE() << "accepted";
    return "";
  }
  const EarlyExit& e = std::get<EarlyExit>(result);
  EXPECT_EQ(e.status, 2);
  // Each refusal must stay on one line, so a value carrying '\n' must reach the message escaped,
  // never raw.
  EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
  return e.message;
}

TEST(ConfigFile, RefusesWhatIsNotWhollyOneValue) {
  // The text is the whole config file, and the message is what the refusal holds after the quoted
  // file path.
  struct Case {
    std::string text;
    std::string message;  // after "--config 'FILE' "
  };
  const Case cases[] = {
      {"particles = [5000\n", "line 1 ('particles'): takes one value, not a list"},
      {"dt = [0.15\n", "line 1 ('dt'): takes one value, not a list"},
      {"radius = [0.15\n", "line 1 ('radius'): the list is not closed with ']'"},
      {"radius = 0.15,\n", "line 1 ('radius'): must be numbers separated by commas; got '0.15,'"},
      {"json = [x.json\n", "line 1 ('json'): takes one value, not a list"},
      {"box = [1, 2\n", "line 1 ('box'): the list is not closed with ']'"},
      {"box = [1, 2,]\n", "line 1 ('box'): the list must be numbers separated by commas"},
      {"box = [1, , 3]\n", "line 1 ('box'): the list must be numbers separated by commas"},
      {"box = 1 two 3\n", "line 1 ('box'): must be a number; got 'two'"},
      {"steps = 3\nparticles = 1,\n", "line 2 ('particles'): must be a whole number; got '1,'"},
      {"steps = 3.5\n", "line 1 ('steps'): must be a whole number; got '3.5'"},
      {"dt = 2 s\n", "line 1 ('dt'): takes one value; got '2 s'"},
      {"mass = 2 kg\n", "line 1 ('mass'): must be numbers separated by commas; got '2 kg'"},
      {"tracer = all\n", "line 1 ('tracer'): must be a whole number or none; got 'all'"},
      {"pairs = octree\n", "line 1 ('pairs'): must be grid or all; got 'octree'"},
      {"rng = mt19937\n", "line 1 ('rng'): must be classic or philox; got 'mt19937'"},
      {"classic-output = maybe\n", "line 1 ('classic-output'): must be true or false; got 'maybe'"},
      {"quiet = 1\n", "line 1 ('quiet'): must be true or false; got '1'"},
      {"particles = 5000\nparticles =\n", "line 2 ('particles'): is given twice (first on line 1)"},
      {"particles =\n", "line 1 ('particles'): the value is missing"},
      {"particles = # many\n", "line 1 ('particles'): the value is missing"},
      {"json = \"run.json\n", "line 1 ('json'): the quoted value is not closed"},
      {"json = \"run\" .json\n", "line 1 ('json'): text follows the quoted value: '.json'"},
      {"json = \"\"\n", "line 1 ('json'): the value is empty"},
      {"steps = \"3\"\n", "line 1 ('steps'): expects no quotes; quote only file names"},
      {"# runs\n\nwarp = 9\n", "line 3 ('warp'): is not an option"},
      {"config = other.ini\n", "line 1 ('config'): a config file cannot name another"},
      // A config meant for a fresh run must not continue, and so replace, a checkpoint.
      {"restart = long.h5\ncheckpoint = long.h5\n",
       "line 1 ('restart'): is not an option a config may hold: give --restart on the command "
       "line"},
      {"[gas]\nparticles = 5\n", "line 1: sections are not read; write 'option = value' lines"},
      {"thermo = my run.csv\n",
       "line 1 ('thermo'): takes one value; got 'my run.csv' (quote a name with spaces)"},
      {"particles 5\n", "line 1: is not 'option = value': 'particles 5'"},
      {"json = a\x1b[2Jb\n", "line 1: holds a control character"},
  };
  TempDir dir;
  // Every case rewrites this one path, so each Parse reads only that case's text.
  const std::string file = (dir / "run.ini").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Parse opens it; std::ios::trunc drops the previous case's longer text.
    std::ofstream(file, std::ios::trunc) << c.text;
    // A value the command line overrides must still be whole.
    const std::string message = Refusal({"--config", file, "--particles", "20", "--steps", "2"});
    // Config errors share one shape: "--config", the path passed through Quote, then "line N
    // ('key'): ...", or "line N: ..." when no key could be read.
    EXPECT_EQ(message, "--config " + Quote(file) + " " + c.message);
  }
}

TEST(ConfigFile, ReadsNamesListsFlagsAndComments) {
  TempDir dir;
  const std::string file = (dir / "run.ini").string();
  // A leading UTF-8 byte-order mark and CRLF endings are accepted. Both ';' and '#' start comment
  // lines. A '#' after a value and spaces starts a trailing comment. Inside quotes, and inside an
  // unquoted word such as plain#name.xyz, '#' is kept. Single quotes keep backslashes literally.
  std::ofstream(file) << "\xEF\xBB\xBF# a gas\r\n"
                         "; another comment\n"
                         "particles = 64   # few\n"
                         "box = [4, 5.5, 6]\n"
                         "thermo = \"my run #1.csv\"  # quoted: the # is part of the name\n"
                         "json = 'C:\\runs\\a.json'\n"
                         "dump = plain#name.xyz\n"
                         "quiet = true\n"
                         "classic-output = false\n"
                         "tracer = none\n";
  // std::get throws std::bad_variant_access if the file was refused, which fails the test.
  const RunOptions o = std::get<RunOptions>(Parse({"--config", file}));
  EXPECT_EQ(o.params.N, 64u);
  EXPECT_EQ(o.params.Xmax, 4);
  EXPECT_EQ(o.params.Ymax, 5.5);
  EXPECT_EQ(o.params.Zmax, 6);
  EXPECT_EQ(*o.thermo, "my run #1.csv");
  EXPECT_EQ(*o.json, "C:\\runs\\a.json");
  EXPECT_EQ(*o.dump, "plain#name.xyz");
  EXPECT_TRUE(o.quiet);
  EXPECT_FALSE(o.classicOutput);
  EXPECT_FALSE(o.params.tracer);
  // The options record which config path they were read from.
  EXPECT_EQ(*o.config, file);

  // Every option of the command line but --config has its key, read as the option is.
  std::ofstream(file, std::ios::trunc)
      << "dynamics = event\nboundary = periodic\ninit = lattice\nvelocities = maxwell\n"
         "temperature = 5\nradius = 0.2\nmass = 3\ndt = 0.5\nsteps = 7\nseed = 9\n"
         "tracer = 3\ndump-every = 2\nplot = p.svg\nrng = philox\n";
  // The second file, with the first file's keys, covers every key named by the comment above.
  const RunOptions e = std::get<RunOptions>(Parse({"--config", file}));
  EXPECT_EQ(e.dynamics, Dynamics::Event);
  EXPECT_EQ(e.params.boundary, Boundary::Periodic);
  EXPECT_EQ(e.start.init, InitKind::Lattice);
  EXPECT_EQ(e.start.velocities, VelocityKind::Maxwell);
  EXPECT_EQ(e.start.temperature, 5);
  EXPECT_EQ(e.params.m, 3);
  EXPECT_EQ(e.params.dt, 0.5);
  EXPECT_EQ(e.params.steps, 7);
  EXPECT_EQ(e.seed, 9u);
  EXPECT_EQ(e.params.tracer, std::optional<std::uint32_t>(3));
  EXPECT_EQ(e.dumpEvery, 2u);
  EXPECT_EQ(*e.plot, "p.svg");
  EXPECT_EQ(e.rng, RngKind::Philox);
  // Choice values are matched case-sensitively, so 'Event' is refused where 'event' is read.
  std::ofstream(file, std::ios::trunc) << "dynamics = Event\n";
  EXPECT_EQ(Refusal({"--config", file}),
            "--config " + Quote(file) + " line 1 ('dynamics'): must be step or event; got 'Event'");

  // An unbracketed list separated by spaces is read as three numbers. particles = 0 is in range
  // syntactically but not by value.
  std::ofstream(file, std::ios::trunc) << "box = 1 2 3\nparticles = 0\n";
  // The command line wins, and a range error names the line it came from.
  EXPECT_EQ(std::get<RunOptions>(Parse({"--config", file, "--particles", "5"})).params.Zmax, 3);
  EXPECT_EQ(Refusal({"--config", file}),
            "--particles must be from 1 to 8947848 (what the available memory holds); got '0' "
            "(from --config " +
                Quote(file) + " line 2)");
}

TEST(ConfigFile, RefusesFilesThatAreNoConfig) {
  TempDir dir;
  // The cases are a character device, a FIFO, a directory, an oversized file and a missing file.
  // Each is refused before any line is parsed.
  const std::string fifo = (dir / "fifo").string(), big = (dir / "big.ini").string();
  // ASSERT stops the test if the FIFO cannot be made, because the case list below depends on it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The file is "json = " (7 bytes), then kMaxConfigBytes letters, then "\n", so it exceeds the
  // limit by 8 bytes even though the value alone is exactly the limit.
  std::ofstream(big) << "json = " << std::string(kMaxConfigBytes, 'a') << "\n";
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "must be a regular file"},
      {fifo, "must be a regular file"},
      {dir.path.string(), "must be a regular file"},
      {big, "is larger than 1 MiB"},
      {(dir / "none.ini").string(), "cannot be read: No such file or directory"},
  };
  for (const auto& [file, why] : cases) {
    // File-level refusals follow the quoted path with a colon and carry no line number.
    EXPECT_EQ(Refusal({"--config", file}), "--config " + Quote(file) + ": " + why);
  }
}

TEST(RunOptions, RefusesRepeatsAndOptionsTakenForFileNames) {
  // "--steps 1 --steps=2" counts as a repeat: both spellings name the same option. A value
  // starting with "--" for a file-name option is refused, whether given as the next argument or
  // after '='.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--box", "1", "--box", "2", "--box", "3"}, "--box is given twice; give each option once"},
      {{"--steps", "1", "--steps=2"}, "--steps is given twice; give each option once"},
      {{"--quiet", "--quiet"}, "--quiet is given twice; give each option once"},
      {{"--thermo", "--quiet"},
       "--thermo must be a file name (one that starts with '--' is taken for an option: write "
       "./--...); got '--quiet'"},
      {{"--json=--steps"}, "--json must be a file name"},
      {{"--config", "--quiet"}, "--config must be a file name"},
  };
  for (const auto& [args, message] : cases) {
    // rfind(message, 0) == 0 tests only that the refusal begins with the expected text. Only the
    // first case gives its message in full.
    EXPECT_EQ(Refusal(args).rfind(message, 0), 0u) << args[0];
  }
  // Prefixing "./" is the accepted way to name a file whose name starts with "--".
  EXPECT_EQ(*std::get<RunOptions>(Parse({"--thermo", "./--quiet"})).thermo, "./--quiet");
}

TEST(RunOptions, RefusesValuesWhoseFiguresOverflow) {
  // The defaults used in the messages are 10000 particles and 10 steps. For example, a box of
  // 1e300 has volume 1e900, which overflows a double. 1e200 × 1e200 × 1 gives 1e400, which also
  // overflows. A box of 1e-300 gives 1e-900, which underflows to zero.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--mass", "1e308"},
       "--mass must give 10000 particles a finite positive kinetic energy and wall momentum; got "
       "1e+308"},
      // The wall momentum of one step overflows whatever the steps: the mass is at fault.
      {{"--particles", "1", "--mass", "1e308", "--steps", "0"},
       "--mass must give 1 particle a finite positive kinetic energy and wall momentum"},
      {{"--mass", "1e-320"}, "--mass must give 10000 particles a finite positive kinetic energy"},
      {{"--box", "1e-300"},
       "--box must be extents whose volume and wall area are finite and positive; got "
       "'1e-300 1e-300 1e-300'"},
      {{"--box", "1e300"}, "--box must be extents whose volume and wall area are finite"},
      {{"--box", "1e200", "1e200", "1"}, "--box must be extents whose volume"},
      {{"--dt", "1.7e308"}, "--steps times --dt must be a finite time; got 10 steps of 1.7e+308"},
      {{"--dt", "1e300", "--steps", "1000000000000"}, "--steps times --dt must be a finite time"},
      {{"--mass", "1e300", "--steps", "100000"},
       "--steps must be fewer for --mass 1e+300 and 10000 particles: the wall momentum would "
       "overflow"},
      {{"--mass", "1e290", "--box", "1e-10"},
       "--mass, --particles and --box must give a finite positive pressure"},
  };
  for (const auto& [args, message] : cases) {
    // Every case has at least two arguments, so args[1] always exists for the failure note.
    EXPECT_EQ(Refusal(args).rfind(message, 0), 0u) << args[0] << " " << args[1];
  }
  // Extreme but representable gases are accepted.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--mass", "1e250"}, {"--box", "1e90"}, {"--dt", "1e-300"}}) {
    EXPECT_TRUE(std::holds_alternative<RunOptions>(Parse(args))) << args[0];
  }
}

TEST(RunOptions, TheContactListMustFitInMemory) {
  // 20000 spheres of radius 4.9 in a box of 10 all overlap: 2e8 pairs, 3.2 GB with growth room.
  EXPECT_EQ(Refusal({"--particles", "20000", "--radius", "4.9"}),
            "--radius must be below 1.50536 for 20000 particles in the available memory (the "
            "overlapping pairs of a step grow as N^2 r^3); got '4.9'");
  // At radius 1 the same 20000 particles fit, so the refusal depends on the radius, not on the
  // count alone.
  EXPECT_TRUE(std::holds_alternative<RunOptions>(Parse({"--particles", "20000", "--radius", "1"})));
  GasParams p;
  p.N = 20000;
  p.r = 4.9;
  // When every pair overlaps, the estimate is 2.0 × 8 bytes per pair times N(N−1)/2 pairs. With N
  // = 20000 that is 199,990,000 pairs, or about 3.2e9 bytes.
  EXPECT_DOUBLE_EQ(ExpectedContactBytes(p), 2.0 * 8 * 20000 * 19999 / 2);
}

TEST(Messages, QuotedValuesAreShortAndPrintable) {
  // Quote wraps a value in single quotes. Control bytes and bytes of invalid UTF-8 become \xNN in
  // lowercase hex. Valid multibyte UTF-8 passes, except the C1 controls encoded as
  // \xc2\x80–\xc2\x9f. Anything longer than 80 characters is cut to 80 and followed by "...".
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "'plain'"},
      {"esc\x1b[31mred\x07", "'esc\\x1b[31mred\\x07'"},
      {"tab\there\n", "'tab\\x09here\\x0a'"},
      {"\xc3\xa9t\xc3\xa9", "'\xc3\xa9t\xc3\xa9'"},  // whole UTF-8 passes
      {"\xc2\x9b"
       "2J",
       "'\\xc2\\x9b2J'"},                  // a C1 control does not
      {"bad\xff\xc3", "'bad\\xff\\xc3'"},  // nor broken UTF-8
      {std::string(100000, 'v'), "'" + std::string(80, 'v') + "...'"},
  };
  for (const auto& [value, quoted] : cases) EXPECT_EQ(Quote(value), quoted);

  // A 100 kB value from the command line makes a message of a line.
  const std::string message = Refusal({"--particles", std::string(100000, '9')});
  // The 100000-digit value reaches the message only through Quote's cut, so the whole refusal
  // stays under 300 bytes.
  EXPECT_LT(message.size(), 300u);
}

}  // namespace
}  // namespace gasbox
