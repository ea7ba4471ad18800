// The worker pool: a fixed number of threads of our own attached to an asio pool that has none, so
// that stopping can bound its wait for them (the contract of pool_threads.h).
#pragma once

#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "runtime/pool_threads.h"

namespace vornix_runtime::detail {

class WorkerPool {
 public:
  // Throws std::bad_alloc, with the threads it started ended, when a thread cannot start.
  WorkerPool(std::size_t threads, std::chrono::nanoseconds grace);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  asio::thread_pool& pool() { return pool_; }
  std::size_t running() { return threads_.running(); }

  // Stops the pool; its threads that ended in time are joined, the others left running.
  void stop();

 private:
  asio::thread_pool pool_;
  std::chrono::nanoseconds grace_;
  PoolThreads threads_;
  std::vector<std::thread> handles_;
};

}  // namespace vornix_runtime::detail
