#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

#include "lab/Checkpoint.h"
#include "lab/Fnv.h"
#include "lab/H5md.h"
#include "lab/Options.h"
#include "lab/Restart.h"
#include "lab/SafeFiles.h"
#include "lab/Session.h"
#include "lab/TextOutputs.h"

extern char** environ;

namespace {

// A thread count as the OpenMP runtime reads OMP_NUM_THREADS: whole numbers from 1, separated by
// commas, with white space around them.
bool ValidThreadList(const char* text) {
  const char* c = text;
  for (;;) {
    while (*c == ' ' || *c == '\t') ++c;
    if (*c < '0' || *c > '9') return false;
    unsigned long long value = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
      if (value > (std::numeric_limits<unsigned long long>::max() - 9) / 10) return false;
      value = value * 10 + static_cast<unsigned long long>(*c - '0');
    }
    if (value == 0) return false;
    while (*c == ' ' || *c == '\t') ++c;
    if (*c == '\0') return true;
    if (*c++ != ',') return false;
  }
}

// The runtime reads OMP_NUM_THREADS while it loads, before main, and complains of a bad value in
// its own words: such a value is taken out of its sight first, and refused in ours.
const char* gBadOmpNumThreads = nullptr;

// The C library has not yet taken up the environment: the array it will use is edited in place.
extern "C" void HideBadThreadCount(int, char**, char** envp) {
  constexpr char kName[] = "OMP_NUM_THREADS=";
  for (char** e = envp; e && *e;) {
    if (std::strncmp(*e, kName, sizeof kName - 1) != 0 || ValidThreadList(*e + sizeof kName - 1)) {
      ++e;
      continue;
    }
    gBadOmpNumThreads = *e + sizeof kName - 1;
    for (char** f = e; *f; ++f) f[0] = f[1];
  }
}

// Run before any library's initialisation.
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const gHideBadThreadCount)(int, char**, char**) = HideBadThreadCount;

using namespace gasbox;

// The signal that asked the run to stop, or 0.
volatile std::sig_atomic_t gStop = 0;
std::atomic<pid_t> gGnuplot{0};

extern "C" void RequestStop(int sig) {
  if (gStop == 0) gStop = sig;
}

// A signal we do not survive: leave no temporary and no gnuplot behind, then die of it.
extern "C" void CleanUpAndDie(int sig) {
  RemoveTemporariesNow();
  if (const pid_t child = gGnuplot.load(); child > 0) kill(child, SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallSignalHandlers() {
  struct sigaction stop {};
  stop.sa_handler = RequestStop;
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler != SIG_IGN) sigaction(sig, &stop, nullptr);  // nohup keeps working
  }
  // Past a file size limit a write fails with a reason instead of killing the run.
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction die {};
  die.sa_handler = CleanUpAndDie;
  // Every signal waits while the temporaries go: a second one (timeout sends two) must not cut
  // the cleanup short. The re-raised signal is delivered when the handler returns.
  sigfillset(&die.sa_mask);
  std::vector<int> fatal{SIGQUIT, SIGABRT, SIGUSR1,   SIGUSR2, SIGALRM, SIGVTALRM,
                         SIGPROF, SIGXCPU, SIGSTKFLT, SIGIO,   SIGPWR,  SIGSYS};
#ifndef GASBOX_SANITIZED  // the sanitizers report these themselves
  fatal.insert(fatal.end(), {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP});
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) fatal.push_back(sig);
  for (int sig : fatal) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler != SIG_IGN) sigaction(sig, &die, nullptr);
  }
}

// A closed standard descriptor would otherwise be taken by the first file we open, and the
// trace would land in it. Read-only /dev/null keeps the number and still fails every write.
void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = open("/dev/null", O_RDONLY);
      if (opened >= 0 && opened != fd) close(opened);
    }
  }
}

std::string Reason(int error) { return error ? std::string(": ") + std::strerror(error) : ""; }

// Runs gnuplot with its standard output on the plot's file; no shell and no user text on its
// command line. Returns why the plot was not drawn, if it was not.
std::optional<std::string> DrawPlot(OutputFile& plot, const std::string& script) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("cannot start gnuplot") + Reason(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, plot.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char name[] = "gnuplot";
  char* argv[] = {name, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[0]);
  if (spawned != 0) {
    close(pipeFds[1]);
    return "cannot start gnuplot" + Reason(spawned);
  }
  gGnuplot = pid;
  // gnuplot may quit early: that is its failure, not a stop request.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  bool killed = false;
  auto stopIfAsked = [&] {
    if (gStop && !killed) {
      kill(pid, SIGTERM);
      killed = true;
    }
  };
  bool written = true;
  for (std::size_t at = 0; at < script.size() && !killed;) {
    const ssize_t n = write(pipeFds[1], script.data() + at, script.size() - at);
    if (n < 0 && errno == EINTR) {
      stopIfAsked();
      continue;
    }
    if (n <= 0) {
      written = false;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  close(pipeFds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
    stopIfAsked();
  }
  gGnuplot = 0;
  sigaction(SIGPIPE, &old, nullptr);
  // A stop sent to the whole process group (as timeout and the terminal do) may end gnuplot
  // before we do: that too is an interrupted drawing.
  if (killed || (gStop && !WIFEXITED(status))) return std::string("drawing was interrupted");
  if (!WIFEXITED(status)) return std::string("gnuplot was ended by a signal");
  if (WEXITSTATUS(status) != 0) {
    return "gnuplot failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  }
  if (!written) return std::string("gnuplot did not read its script");
  return std::nullopt;
}

bool HaveGnuplot() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t from = 0; from <= dirs.size();) {
    const std::size_t to = std::min(dirs.find(':', from), dirs.size());
    const std::string candidate = dirs.substr(from, to - from) + "/gnuplot";
    if (access(candidate.c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

// One line on standard error, whatever the message holds.
void Say(std::ostream& err, const std::string& message) {
  err << "gasbox-lab: " << Printable(message, 400) << "\n" << std::flush;
}

struct Outputs {
  std::unique_ptr<OutputFile> thermo, dump, json, plot;
  std::unique_ptr<H5mdTrajectory> h5dump;  // written by HDF5 into dump's temporary
};

// Passes what is written on to an output and keeps the length and hash of it all, which a
// checkpoint records so that a restart can continue the same file.
class TallyBuf : public std::streambuf {
 public:
  explicit TallyBuf(std::ostream& to) : to_(to) {}
  std::int64_t bytes = 0;
  Fnv1a hash;

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    Count(&c, 1);
    return to_.put(c) ? ch : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Count(s, n);
    return to_.write(s, n) ? n : 0;
  }
  int sync() override { return to_.flush() ? 0 : -1; }

 private:
  void Count(const char* s, std::streamsize n) {
    bytes += n;
    hash.Bytes(s, static_cast<std::size_t>(n));
  }
  std::ostream& to_;
};

// An output that a checkpoint can continue: a regular file, counted as it is written.
struct Tallied {
  std::unique_ptr<TallyBuf> buf;
  std::unique_ptr<std::ostream> stream;
  std::optional<std::string> path;  // absolute; none for an output written in place

  explicit Tallied(OutputFile& file)
      : buf(std::make_unique<TallyBuf>(file.stream())),
        stream(std::make_unique<std::ostream>(buf.get())) {
    if (!file.target().inPlace) path = std::filesystem::absolute(file.target().path).string();
  }
  std::optional<OutputPrefix> Prefix() const {
    if (!path) return std::nullopt;
    return OutputPrefix{*path, buf->bytes, buf->hash.hash()};
  }
};

// Copies the first piece's bytes of an output into out, or only checks them when out is null;
// returns why they cannot be had.
std::optional<std::string> CopyPrefix(const OutputPrefix& prefix, std::ostream* out) {
  std::ifstream in(prefix.path, std::ios::binary);
  if (!in) return "cannot read " + Quote(prefix.path);
  std::vector<char> chunk(1 << 20);
  Fnv1a hash;
  for (std::int64_t left = prefix.bytes; left > 0;) {
    const auto want = static_cast<std::streamsize>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
    if (!in.read(chunk.data(), want)) break;
    hash.Bytes(chunk.data(), static_cast<std::size_t>(want));
    if (out) out->write(chunk.data(), want);
    left -= want;
  }
  if (!in || hash.hash() != prefix.hash) {
    return Quote(prefix.path) + " no longer begins with the " + std::to_string(prefix.bytes) +
           " bytes the checkpoint records";
  }
  return std::nullopt;
}

int Run(int argc, char** argv, std::ostream& out, std::ostream& err, FdBuf& outBuf) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (gBadOmpNumThreads) {
    Say(err,
        "OMP_NUM_THREADS must be a whole number of threads from 1 (or a list of them "
        "separated by commas); got " +
            Quote(gBadOmpNumThreads));
    return 2;
  }
  // A restart takes the options it leaves out from the checkpoint.
  std::optional<Checkpoint> resumed;
  if (const auto restart = RestartNamed(args)) {
    try {
      resumed = ReadCheckpoint(*restart);
    } catch (const CheckpointError& e) {
      Say(err, e.what());
      return 2;
    }
  }
  const auto parsed = resumed ? RestartOptions(args, *resumed, AvailableMemory())
                              : ParseOptions(args, AvailableMemory());
  if (const auto* exit = std::get_if<EarlyExit>(&parsed)) {
    if (exit->status == 0) {
      if (!(out << exit->message << std::flush)) {
        Say(err, "writing the standard output failed" + Reason(outBuf.error()));
        return 1;
      }
      return 0;
    }
    Say(err, exit->message);
    return exit->status;
  }
  const RunOptions& o = std::get<RunOptions>(parsed);
  if (o.plot && !HaveGnuplot()) {
    Say(err, "--plot needs gnuplot on the PATH (apt-get install gnuplot-nox)");
    return 2;
  }

  std::optional<Session> session;
  if (resumed) {
    try {
      session.emplace(ResumeSession(o, *resumed));
    } catch (const CheckpointError& e) {
      Say(err, e.what());
      return 2;
    }
  } else {
    auto start = PrepareStart(o, [] { return gStop != 0; });
    if (const auto* exit = std::get_if<EarlyExit>(&start)) {
      if (gStop) return 128 + gStop;  // nothing was written yet
      Say(err, exit->message);
      return exit->status;
    }
    session.emplace(StartSession(o, std::move(std::get<GasState>(start))));
  }
  // A restart continues the file the checkpointed run was writing when it is given that file
  // again; under another name it starts one of its own. H5MD dumps are never continued.
  const auto continued = [&](const std::optional<std::string>& name,
                             const char* output) -> std::optional<OutputPrefix> {
    if (!resumed || !name || (std::string(output) == "dump" && IsH5mdName(*name))) return {};
    const std::optional<OutputPrefix> prefix = RecordedPrefix(*resumed, output);
    const std::optional<FileId> id = FileIdOf(*name);
    if (!prefix || !id || id != FileIdOf(prefix->path)) return {};
    return prefix;
  };
  const std::optional<OutputPrefix> thermoPrefix = continued(o.thermo, "thermo");
  const std::optional<OutputPrefix> dumpPrefix = continued(o.dump, "dump");
  for (const auto& [option, prefix] :
       {std::pair{"--thermo", &thermoPrefix}, std::pair{"--dump", &dumpPrefix}}) {
    if (!*prefix) continue;
    if (const auto why = CopyPrefix(**prefix, nullptr)) {
      Say(err, std::string(option) + " cannot continue the checkpointed run's file: " + *why +
                   " (name another file to start one of the restart's own, or leave " + option +
                   " out)");
      return 2;
    }
  }

  Outputs files;
  std::optional<OutputTarget> checkpointTarget;
  try {
    std::vector<OutputTarget> targets;
    const std::pair<const char*, const std::optional<std::string>*> named[] = {
        {"--thermo", &o.thermo}, {"--dump", &o.dump}, {"--json", &o.json}, {"--plot", &o.plot}};
    for (const auto& [option, name] : named) {
      if (*name) targets.push_back(ResolveTarget(option, **name));
    }
    if (o.dump && IsH5mdName(*o.dump)) {
      for (const OutputTarget& t : targets) {
        if (t.option == "--dump" && t.inPlace) {
          throw OutputError{2, "--dump " + Quote(*o.dump) +
                                   " must be a regular file for H5MD (HDF5 needs to seek), not "
                                   "a device, FIFO or descriptor"};
        }
      }
    }
    std::vector<const OutputTarget*> all;
    for (const OutputTarget& t : targets) all.push_back(&t);
    if (o.restart) {
      // The checkpoint may be replaced by the next one, never by another output.
      const std::optional<FileId> restartId = ExistingFileId(*o.restart);
      for (const OutputTarget* t : all) {
        if (t->id && restartId && *t->id == *restartId) {
          throw OutputError{2,
                            t->option + " must not name the --restart file " + Quote(*o.restart)};
        }
      }
    }
    if (o.checkpoint) {
      checkpointTarget = ResolveTarget("--checkpoint", *o.checkpoint);
      if (checkpointTarget->inPlace) {
        throw OutputError{2,
                          "--checkpoint must name a regular file (it is replaced whole "
                          "through a temporary); got " +
                              Quote(*o.checkpoint)};
      }
      all.push_back(&*checkpointTarget);
      // Written only later, but found unwritable now, as every other output is.
      OutputFile(*checkpointTarget).Discard();
    }
    RefuseSharedTargets(all, o.config);
    for (OutputTarget& t : targets) {
      auto file = std::make_unique<OutputFile>(t);
      if (t.option == "--thermo") files.thermo = std::move(file);
      if (t.option == "--dump") files.dump = std::move(file);
      if (t.option == "--json") files.json = std::move(file);
      if (t.option == "--plot") files.plot = std::move(file);
    }
    if (files.dump && IsH5mdName(*o.dump)) {
      files.h5dump = std::make_unique<H5mdTrajectory>(files.dump->tempPath(), *o.dump, o.params);
    }
  } catch (const OutputError& e) {
    if (gStop) return 128 + gStop;  // asked to stop while a FIFO waited for its reader
    Say(err, e.message);
    return e.status;
  }
  if (gStop) return 128 + gStop;

  RunIo io;
  if (o.classicOutput) {
    io.classicOut = &out;
    io.classicErr = &err;
  } else if (!o.quiet && isatty(STDERR_FILENO)) {
    io.progress = &err;
  }
  std::optional<Tallied> thermo, dump;
  if (files.thermo) io.thermo = (thermo.emplace(*files.thermo), thermo->stream.get());
  // An H5MD dump is written by HDF5, not as a stream: it holds the frames of its own run.
  if (files.h5dump) {
    io.h5dump = files.h5dump.get();
  } else if (files.dump) {
    io.dump = (dump.emplace(*files.dump), dump->stream.get());
  }
  // A checkpoint keeps the plot's running pressure for the run it continues.
  io.keepPlotData = o.plot.has_value();
  io.keepRunningPressure = o.checkpoint.has_value();
  io.stop = &gStop;
  io.checkOutputs = [&files] {
    for (OutputFile* f : {files.thermo.get(), files.dump.get()}) {
      if (f) f->Check();
    }
  };

  int status = 0;
  // Written whole or not at all; a failure is told once and the run goes on to write the rest,
  // trying again at the next checkpoint.
  auto writeCheckpoint = [&] {
    if (!checkpointTarget) return;
    try {
      WriteCheckpoint(checkpointTarget->path,
                      MakeCheckpoint(*session, thermo ? thermo->Prefix() : std::nullopt,
                                     dump ? dump->Prefix() : std::nullopt));
    } catch (const CheckpointError& e) {
      if (status == 0) Say(err, e.what());
      status = 1;
    }
  };
  try {
    if (!resumed) {
      BeginOutputs(*session, io);
    } else {
      if (io.thermo && !thermoPrefix) WriteThermoHeader(*io.thermo);
      for (const auto& [stream, prefix] :
           {std::pair{io.thermo, &thermoPrefix}, std::pair{io.dump, &dumpPrefix}}) {
        if (!*prefix) continue;
        if (const auto why = CopyPrefix(**prefix, stream)) {
          throw OutputError{1, "the checkpointed run's file changed during the restart: " + *why};
        }
      }
      if (io.checkOutputs) io.checkOutputs();
    }
    const std::int64_t total = o.params.steps;
    const auto every = static_cast<std::int64_t>(
        std::min<std::uint64_t>(o.checkpointEvery, std::numeric_limits<std::int64_t>::max()));
    RunResult& r = session->r;
    while (r.stepsDone < total && !r.interrupted) {
      std::int64_t piece = total - r.stepsDone;
      if (every > 0) piece = std::min(piece, every - r.stepsDone % every);
      RunSteps(*session, piece, io);
      if (every > 0 && r.stepsDone % every == 0 && r.stepsDone < total && !r.interrupted) {
        writeCheckpoint();
      }
    }
    FinishSession(*session, io);
    writeCheckpoint();
    if (!o.classicOutput) WriteSummary(out, o, r);
    if (files.json) WriteJson(files.json->stream(), o, r);
    if (files.plot) {
      // A plot that cannot be drawn fails alone; the other outputs are still written.
      std::ostringstream script;
      WritePlotScript(script, o, r, o.plot->ends_with(".png"));
      if (const auto why = DrawPlot(*files.plot, script.str())) {
        files.plot->Discard();
        files.plot.reset();
        Say(err, "--plot " + Quote(*o.plot) + " was not written: " + *why);
        status = 1;
      }
    }
    if (files.h5dump) files.h5dump->Close();
    OutputFile* const all[] = {files.thermo.get(), files.dump.get(), files.json.get(),
                               files.plot.get()};
    CommitAll(all);
  } catch (const AllocationError& e) {
    Say(err, "cannot allocate the particle arrays (" + std::to_string(e.bytes) + " bytes)");
    return 1;
  } catch (const std::bad_alloc&) {
    Say(err,
        "out of memory during the run (the overlapping pairs of a dense gas grow as "
        "N^2 r^3); no output was written");
    return 1;
  } catch (const OutputError& e) {
    Say(err, e.message);
    return e.status;
  }
  if (!out.flush()) {
    if (gStop == SIGPIPE) return 128 + SIGPIPE;  // the reader went away: quietly, as usual
    Say(err, "writing the standard output failed" + Reason(outBuf.error()));
    return 1;
  }
  if (!err) return 1;  // "Strike" lines or progress that did not get out
  return gStop ? 128 + gStop : status;
}

}  // namespace

int main(int argc, char** argv) {
  EnsureStandardDescriptors();
  InstallSignalHandlers();
  // Our own buffers over the descriptors: a failed write keeps its reason. Standard error is
  // unbuffered and flushes standard output first, so the two interleave in order.
  FdBuf outBuf(STDOUT_FILENO), errBuf(STDERR_FILENO, 1024);
  std::ostream out(&outBuf), err(&errBuf);
  err.tie(&out);
  err.setf(std::ios::unitbuf);
  try {
    return Run(argc, argv, out, err, outBuf);
  } catch (const std::exception& e) {
    Say(err, e.what());
    return 1;
  }
}
