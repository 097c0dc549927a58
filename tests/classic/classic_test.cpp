/*
 * Checks the classic run three ways: as the built executable, in process through RunClassic, and
 * through ClassicMain under a capped address space. The executable and the in-process run with a
 * fresh ClassicRand and default GasParams must both print exactly the golden text. The in-process
 * run is also given chosen parameters or a constant generator to check the shape of its lines.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "classic/Driver.h"
#include "model/ClassicRand.h"

namespace gasbox {
namespace {

using test::GoldenClassicOutput;
using test::RunCommand;

// Arguments make no difference: every argument string, the empty one included, must give status 0,
// the golden text and nothing on the error stream.
TEST(Classic, PrintsTheGoldenOutputWhateverTheArguments) {
  // An empty golden text would make the comparisons below pass for a run that prints nothing.
  ASSERT_FALSE(GoldenClassicOutput().empty());
  for (const char* args : {"", "--anything", "-h 5 extra words"}) {
    SCOPED_TRACE(args);
    const test::Outcome o = RunCommand(std::string(GASBOX_EXE) + " " + args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, GoldenClassicOutput());
    EXPECT_EQ(o.err, "");
  }
}

TEST(Classic, InProcessRunMatchesTheGoldenOutput) {
  ClassicRand rand;
  std::ostringstream out, err;
  const ClassicReport report = RunClassic(GasParams{}, rand, out, err);
  EXPECT_EQ(out.str(), GoldenClassicOutput());
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(report.S, 600);
  EXPECT_EQ(report.pressure, report.momentum / 90);
}

TEST(Classic, FailedWriteEndsWithStatusOne) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // /dev/full refuses every write, so output sent there must fail, and that failure must end in
  // status 1 and exactly this one line.
  const test::Outcome o = RunCommand(GASBOX_EXE, "/dev/full");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "gasbox: writing the output failed\n");
}

TEST(Classic, TraceLinesAndReportShape) {
  struct Case {
    std::int64_t steps;
    std::optional<std::uint32_t> tracer;
    std::uint32_t N;
    int traceLines;
  };
  for (const Case& c : {Case{3, 15, 100, 3}, Case{0, 15, 100, 0}, Case{4, 15, 15, 0},
                        Case{2, std::nullopt, 100, 0}}) {
    GasParams p;
    p.steps = c.steps;
    p.tracer = c.tracer;
    p.N = c.N;
    ClassicRand rand;
    std::ostringstream out, err;
    RunClassic(p, rand, out, err);
    std::istringstream in(out.str());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.traceLines) + 4);
    EXPECT_EQ(lines[c.traceLines + 2], "S=600");
    // rfind with position 0 only tests for the prefix.
    EXPECT_EQ(lines[c.traceLines].rfind("davlenie=", 0), 0u);
  }
}

TEST(Classic, NoWallContactGivesZeroPressure) {
  GasParams p;
  p.N = 20;
  p.steps = 1;
  p.dt = 1e-9;
  p.tracer.reset();
  struct Middle {
    // Every draw is the same constant, so the start does not depend on ClassicRand's sequence.
    int operator()() const { return 16384; }
  } rand;
  std::ostringstream out, err;
  RunClassic(p, rand, out, err);
  EXPECT_EQ(out.str(), "davlenie=0\ndavlenie=0\nS=600\ntemp=0\n");
}

#ifndef GASBOX_SANITIZED
// Runs in the death test's child: caps the address space, then asks for more.
[[noreturn]] void RunOutOfMemory() {
  GasParams p;
  p.N = 100'000'000;  // 2.4 GB an array
  // The cap is 2^31 bytes, which is less than one 2.4 GB array, so the allocation must fail.
  const rlimit limit{std::size_t{1} << 31, std::size_t{1} << 31};
  setrlimit(RLIMIT_AS, &limit);
  std::ostringstream out;
  const int status = ClassicMain(p, out, std::cerr);
  // Exit code 3 marks a wrong status or stray output, which the death test's expected code 1 then
  // rejects.
  std::exit(status == 1 && out.str().empty() ? 1 : 3);
}

TEST(ClassicDeathTest, FailedAllocationIsReportedWithoutOutput) {
  // 4800000000 is twice the 2.4 GB of one array. The anchors require this to be the only line on
  // the error stream.
  EXPECT_EXIT(RunOutOfMemory(), testing::ExitedWithCode(1),
              "^gasbox: cannot allocate the particle arrays \\(4800000000 bytes\\)\n$");
}
#endif

}  // namespace
}  // namespace gasbox
