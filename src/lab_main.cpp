/*
 * Parses the command line, opens each output file that was asked for, and sets SIGINT and SIGTERM
 * to raise a flag that the run polls through io.stop. After RunLab it writes the summary, the JSON
 * and the plot, and commits the files only once every write has succeeded. The exit status is 0
 * for a finished run, 130 for an interrupted one, and the error's own status otherwise.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "LabOptions.h"
#include "LabOutputs.h"
#include "LabRun.h"

extern char** environ;

namespace {

using namespace gasbox;

// Written only by the signal handler; volatile sig_atomic_t makes that write safe from a handler
// and visible to the run through io.stop.
volatile std::sig_atomic_t gStop = 0;

extern "C" void RequestStop(int) { gStop = 1; }

struct Outputs {
  std::unique_ptr<OutputFile> thermo, dump, json, plot;
};

// Runs gnuplot on the script with its standard output going to the plot's temporary file; no
// shell and no user text on its command line.
void DrawPlot(OutputFile& plot, const std::string& script) {
  int pipeFds[2];
  // O_CLOEXEC keeps the write end out of gnuplot. Otherwise gnuplot would hold its own input open
  // and never reach end of input.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw OutputError{1, "cannot start gnuplot"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  // No O_CREAT, so the plot's temporary file must already exist; gnuplot's standard output
  // truncates it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, plot.tempPath().c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  char name[] = "gnuplot";
  char* argv[] = {name, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its read end, so writes fail once gnuplot has gone instead of blocking.
  close(pipeFds[0]);
  bool written = true;
  if (spawned == 0) {
    // With SIGPIPE ignored, a gnuplot that exits early makes write return an error rather than end
    // this process. The setting stays in force afterwards.
    std::signal(SIGPIPE, SIG_IGN);
    // write may take only part of the script, so the loop carries on from the byte reached.
    for (std::size_t at = 0; at < script.size();) {
      const ssize_t n = write(pipeFds[1], script.data() + at, script.size() - at);
      if (n <= 0) {
        written = false;
        break;
      }
      at += static_cast<std::size_t>(n);
    }
  }
  // Closing the write end gives gnuplot end of input, and only then can it finish and be waited
  // for.
  close(pipeFds[1]);
  int status = 0;
  // Short-circuiting means waitpid is never called when the spawn failed.
  if (spawned != 0 || waitpid(pid, &status, 0) < 0 || !written || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw OutputError{1, "drawing " + plot.target() + " with gnuplot failed"};
  }
}

bool HaveGnuplot() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The bound is <= so that a trailing empty entry is also tried. When to reaches the end, from
  // becomes size + 1 and the loop stops.
  for (std::size_t from = 0; from <= dirs.size();) {
    const std::size_t to = std::min(dirs.find(':', from), dirs.size());
    const std::string candidate = dirs.substr(from, to - from) + "/gnuplot";
    if (access(candidate.c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

int Run(int argc, char** argv) {
  const auto parsed =
      ParseLabOptions(std::vector<std::string>(argv + 1, argv + argc), AvailableMemory());
  // Status 0 carries a message for standard output; any other status is an error for standard
  // error.
  if (const auto* exit = std::get_if<LabExit>(&parsed)) {
    if (exit->status == 0) {
      std::cout << exit->message;
      return 0;
    }
    std::cerr << "gasbox-lab: " << exit->message << "\n";
    return exit->status;
  }
  const LabOptions& o = std::get<LabOptions>(parsed);
  // Checked before any output file is opened, so a missing gnuplot ends with status 2 and nothing
  // created.
  if (o.plot && !HaveGnuplot()) {
    std::cerr << "gasbox-lab: --plot needs gnuplot on the PATH (apt-get install gnuplot-nox)\n";
    return 2;
  }

  Outputs out;
  try {
    if (o.thermo) out.thermo = std::make_unique<OutputFile>("--thermo", *o.thermo);
    if (o.dump) out.dump = std::make_unique<OutputFile>("--dump", *o.dump);
    if (o.json) out.json = std::make_unique<OutputFile>("--json", *o.json);
    if (o.plot) out.plot = std::make_unique<OutputFile>("--plot", *o.plot);
  } catch (const OutputError& e) {
    std::cerr << "gasbox-lab: " << e.message << "\n";
    return e.status;
  }

  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  LabIo io;
  if (o.classicOutput) {
    io.classicOut = &std::cout;
    io.classicErr = &std::cerr;
  } else if (!o.quiet && isatty(STDERR_FILENO)) {
    io.progress = &std::cerr;
  }
  if (out.thermo) io.thermo = &out.thermo->stream();
  if (out.dump) io.dump = &out.dump->stream();
  io.keepPlotData = o.plot.has_value();
  io.stop = &gStop;
  // Only thermo and dump are checked, because they are written during the run; JSON and plot are
  // written after it.
  io.checkOutputs = [&out] {
    for (OutputFile* f : {out.thermo.get(), out.dump.get()}) {
      if (f) f->Check();
    }
  };

  try {
    const LabResult r = RunLab(o, io);
    if (!o.classicOutput) WriteSummary(std::cout, o, r);
    if (out.json) WriteJson(out.json->stream(), o, r);
    if (out.plot) {
      std::ostringstream script;
      WritePlotScript(script, o, r, o.plot->ends_with(".png"));
      DrawPlot(*out.plot, script.str());
    }
    // Commits come last, so an exception anywhere above leaves every file uncommitted.
    for (auto* f : {out.thermo.get(), out.dump.get(), out.json.get(), out.plot.get()}) {
      if (f) f->Commit();
    }
    if (!std::cout.flush()) {
      std::cerr << "gasbox-lab: writing the standard output failed\n";
      return 1;
    }
    // 130 whichever of the two signals set the flag.
    return r.interrupted ? 130 : 0;
  } catch (const AllocationError& e) {
    std::cerr << "gasbox-lab: cannot allocate the particle arrays (" << e.bytes << " bytes)\n";
    return 1;
  } catch (const OutputError& e) {
    std::cerr << "gasbox-lab: " << e.message << "\n";
    return e.status;
  }
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
