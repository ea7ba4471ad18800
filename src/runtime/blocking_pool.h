// The blocking pool: an elastic set of threads for jobs that block. It grows by a thread whenever
// every thread is busy (up to a bound, after which jobs queue), and a thread idle for its keep-alive
// ends. Stopping follows the contract of pool_threads.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  // std::bad_alloc (ThreadStartError for a start the system refuses), the job not queued, when no
  // thread runs and none can start. A thread starts without the pool's lock, so submitters that
  // need none never wait for one to start.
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
  std::condition_variable settled_;  // a start has succeeded or failed
  std::deque<Job> jobs_;              // an empty job is one taken back by its submitter
  std::uint64_t front_ = 0;           // the number of jobs ever queued before jobs_.front()
  std::size_t idle_ = 0;
  std::size_t started_ = 0;   // threads started or starting, and not yet leaving; decides growth
  std::size_t starting_ = 0;  // of which still starting
  bool stopped_ = false;
};

}  // namespace vornix_runtime::detail
