#include "lab/Signals.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "lab/io/SafeFiles.h"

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

}  // namespace

namespace gasbox {

namespace {

// The signal that asked the run to stop, or 0.
volatile std::sig_atomic_t gStop = 0;
// A child process (gnuplot) that must not outlive us.
std::atomic<pid_t> gChild{0};

// Microseconds the run has after a stop signal before it gives up; 0: as long as it takes.
std::atomic<long> gGrace{0};
std::atomic<bool> gSettled{false};

void SayOnStderr(const char* line, std::size_t length) {
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, length);
}

extern "C" void RequestStop(int sig) {
  if (gStop == 0) {
    if (const long grace = gGrace.load(); grace > 0) {
      itimerval timer{};
      timer.it_value.tv_sec = grace / 1000000;
      timer.it_value.tv_usec = grace % 1000000;
      setitimer(ITIMER_REAL, &timer, nullptr);
    }
  }
  if (gStop == 0) gStop = sig;
}

// A signal we do not survive: leave no temporary and no gnuplot behind, then die of it.
extern "C" void CleanUpAndDie(int sig) {
  RemoveTemporariesNow();
  // The grace after a stop under mpirun ran out: another rank stopped answering, or MPI did not
  // let us go once the outputs were in place (then there is nothing to tell).
  if (sig == SIGALRM && gStop != 0 && gGrace.load() > 0 && !gSettled.load()) {
    static const char kNone[] =
        "gasbox-lab: stopped while another rank did not answer (mpirun without -q names it); no "
        "output was kept\n";
    // A checkpoint of --checkpoint-every, say, is in place.
    static const char kSome[] =
        "gasbox-lab: stopped while another rank did not answer (mpirun without -q names it); "
        "only the outputs already in place were kept (the thermo rows and frames as far as they "
        "got)\n";
    if (!AnyOutputKept()) {
      SayOnStderr(kNone, sizeof kNone - 1);
    } else {
      SayOnStderr(kSome, sizeof kSome - 1);
    }
  }
  if (const pid_t child = gChild.load(); child > 0) kill(child, SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

const volatile std::sig_atomic_t& StopSignal() { return gStop; }

void LimitStopGrace(double seconds) {
  gGrace.store(seconds > 0 ? static_cast<long>(seconds * 1e6) : 0);
}

void OutputsSettled() { gSettled.store(true); }

double MpirunStopGrace() {
  // Open MPI passes its settings on to the ranks in the environment.
  double seconds = 1;
  if (const char* given = std::getenv("OMPI_MCA_odls_base_sigkill_timeout")) {
    char* end = nullptr;
    const double value = std::strtod(given, &end);
    if (end != given && *end == '\0' && value > 0) seconds = value;
  }
  // The margin: the launcher's own timer and the commit of the outputs.
  return std::max(0.5 * seconds, seconds - 0.3);
}

std::atomic<pid_t>& ChildProcess() { return gChild; }

const char* BadOmpNumThreads() { return gBadOmpNumThreads; }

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

void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = open("/dev/null", O_RDONLY);
      if (opened >= 0 && opened != fd) close(opened);
    }
  }
}

}  // namespace gasbox
