// The blocking pool: an elastic set of threads for jobs that block. It grows by a thread whenever
// every thread is busy (up to a bound, after which jobs queue), and a thread idle for its keep-alive
// ends. Stopping follows the contract of pool_threads.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "runtime/pool_threads.h"

namespace vornix_runtime::detail {

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::nanoseconds keep_alive, std::chrono::nanoseconds grace)
      : max_threads_(max_threads), keep_alive_(keep_alive), grace_(grace) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // After stop the job is left unrun and undestroyed, like the jobs still queued then. Throws
  // std::bad_alloc, the job not queued, when no thread runs and none can start.
  void submit(Job job);
  std::size_t threads() { return threads_.running(); }
  void stop();

 private:
  void work();

  const std::size_t max_threads_;
  const std::chrono::nanoseconds keep_alive_;
  const std::chrono::nanoseconds grace_;
  PoolThreads threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;
  std::size_t started_ = 0;  // threads started and not yet leaving; decides growth
  bool stopped_ = false;
};

}  // namespace vornix_runtime::detail
