#pragma once

#include <atomic>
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

}  // namespace gasbox
