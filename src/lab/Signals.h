#pragma once

// The program's dealings with signals and with its process environment, set up before the run.

#include <sys/types.h>

#include <atomic>
#include <csignal>

namespace gasbox {

// The signal that asked the run to stop (interrupt, terminate, hang-up, broken pipe), or 0.
const volatile std::sig_atomic_t& StopSignal();

// A child process that a fatal signal kills with us; 0 for none.
std::atomic<pid_t>& ChildProcess();

// Stops the run at the next instant on the stop signals; on fatal ones removes every temporary
// and the child, then dies of the signal.
void InstallSignalHandlers();

// Under mpirun a stop signal is followed by SIGKILL after a grace (1 s unless the launcher was told
// otherwise), and by nothing else where a rank died and the others wait on it: from the first stop
// signal on, the run has that long, less a margin, to finish and commit its outputs; after it the
// temporaries are removed and the process dies of SIGALRM. seconds <= 0: no limit (the default).
void LimitStopGrace(double seconds);

// Every output is in place or gone, and what went wrong told: a grace that runs out after this
// ends the run without a word.
void OutputsSettled();

// The grace mpirun gives a rank between its stop signal and SIGKILL.
double MpirunStopGrace();

// A closed standard descriptor would otherwise be taken by the first file we open, and the
// trace would land in it: each is opened on /dev/null, read-only, so every write still fails.
void EnsureStandardDescriptors();

// An OMP_NUM_THREADS that the OpenMP runtime would refuse in its own words, taken out of the
// environment before any library loads so that we refuse it in ours; null where it was valid.
const char* BadOmpNumThreads();

}  // namespace gasbox
