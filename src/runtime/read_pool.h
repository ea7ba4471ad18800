// The read pool: a fixed number of threads of lower priority for long computations such as query
// evaluation. Jobs run in the order submitted; the most recently idle thread takes the next one:
// its caches, and the allocator arena that holds what the last read freed, are still warm, so a
// run of large reads reuses one thread's memory instead of growing every thread's. Stopping follows
// the contract of pool_threads.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/pool_threads.h"

namespace vornix_runtime::detail {

class ReadPool {
 public:
  // Each thread lowers its own priority by `nice` steps where the system lets it.
  // Throws std::bad_alloc, with the threads it started ended, when a thread cannot start.
  ReadPool(std::size_t threads, int nice, std::chrono::nanoseconds grace);
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // After stop the job is left unrun and undestroyed, like the jobs still queued then.
  void submit(Job job);
  std::size_t threads() { return threads_.running(); }
  void stop();

 private:
  struct Idle {
    std::condition_variable wake;
    Job job;
  };

  void work();

  const int nice_;
  const std::chrono::nanoseconds grace_;
  PoolThreads threads_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::vector<Idle*> idle_;  // a stack: the last to go idle is woken first
  bool stopped_ = false;
};

}  // namespace vornix_runtime::detail
