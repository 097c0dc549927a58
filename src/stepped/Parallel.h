#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace gasbox {

inline int ThreadNumber() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// The threads of the running team: the runtime may give fewer than were asked for.
inline int TeamSize() {
#ifdef _OPENMP
  return omp_get_num_threads();
#else
  return 1;
#endif
}

// An exception must not leave a parallel region (the program would terminate), nor a loop shared
// among threads (the others would wait for it forever): each thread catches its own, skips the
// rest of its work, and the first is thrown again once the region is over.
class FirstFailure {
 public:
  bool Failed() const { return failed_.load(std::memory_order_relaxed); }
  void Catch() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::current_exception();
    failed_.store(true, std::memory_order_relaxed);
  }
  void Rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr error_;
};

// Fewer particles than this are not shared among threads: their step takes tens of microseconds,
// less than waking a second thread costs, or waiting for one that the system has set aside while
// other programs use the cores.
inline constexpr std::uint32_t kShareFrom = 1 << 16;

// Whether sharing a region's work among threads pays, from how the last regions went. On idle
// cores a team costs little, but when other programs keep the cores busy every region waits for
// each of its threads to be given a core, while the runtime's waiting threads spin and take the
// time the late one needs: a team then runs slower than one thread. After a shared region that
// was slower than the calling thread's last pace alone, or that it spent a quarter of waiting for
// the others, the next regions run on one thread, twice as many after each such region and half
// as many after a good one, and their pace is the one the next shared region must beat. Results do
// not depend on the team, only the time taken.
class SharingGauge {
 public:
  int Team(int threads) const { return skip_ > 0 ? 1 : std::max(threads, 1); }

  // A region on one thread, `seconds` for `work` units.
  void Alone(double seconds, double work) {
    if (skip_ == 0) return;
    aloneSeconds_ += seconds;
    aloneWork_ += work;
    if (--skip_ == 0 && aloneWork_ > 0) alonePace_ = aloneSeconds_ / aloneWork_;
  }

  // A shared region; waited: how long the calling thread had no work left in it.
  void Shared(double seconds, double work, double waited) {
    const bool slow = alonePace_ > 0 ? seconds > kBetter * alonePace_ * work : false;
    if (!slow && waited < kLongWait * seconds) {
      stretch_ /= 2;  // one good region in a burst of bad ones is not yet the cores freed
      return;
    }
    stretch_ = std::clamp(2 * stretch_, kFirstStretch, kLongestStretch);
    skip_ = stretch_;
    aloneSeconds_ = aloneWork_ = 0;
  }

 private:
  static constexpr int kFirstStretch = 4, kLongestStretch = 1024;  // regions
  static constexpr double kBetter = 0.9, kLongWait = 0.25;
  int skip_ = 0;     // regions still to run on one thread
  int stretch_ = 0;  // the last run of them
  double aloneSeconds_ = 0, aloneWork_ = 0;
  double alonePace_ = 0;  // seconds a unit of work on one thread; 0 until measured
};

// Calls body(b) for every block b in [0, blocks) on up to `threads` threads, each taking the next
// block when it is free: a thread that the system sets aside holds the others up by the block it
// has in hand, not by a share fixed in advance. Whatever thread runs a block, its results are the
// same, so a caller that keeps them per block and combines them in block order gets the same bits
// for any thread count. The first exception is thrown again once every thread is done.
template <class Body>
void ForEachBlock(std::int64_t blocks, int threads, SharingGauge& gauge, Body&& body) {
  using Clock = std::chrono::steady_clock;
  FirstFailure failure;
  std::atomic<std::int64_t> next{0};
  const int team = blocks > 1 ? gauge.Team(threads) : 1;
  const Clock::time_point start = Clock::now();
  Clock::time_point idle = start;  // when the calling thread ran out of blocks
#ifdef _OPENMP                     // a program built without threads runs the same blocks on one
#pragma omp parallel num_threads(team) if (team > 1)
#endif
  {
    for (std::int64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
      if (failure.Failed()) continue;
      try {
        body(b);
      } catch (...) {
        failure.Catch();
      }
    }
    if (ThreadNumber() == 0) idle = Clock::now();
  }
  failure.Rethrow();
  const Clock::time_point end = Clock::now();
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  if (team > 1) {
    gauge.Shared(seconds(end - start), static_cast<double>(blocks), seconds(end - idle));
  } else if (threads > 1) {
    gauge.Alone(seconds(end - start), static_cast<double>(blocks));
  }
}

}  // namespace gasbox
