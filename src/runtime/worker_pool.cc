/*
 * Runs an asio pool on threads attached from outside, and ends them by join or detach depending on
 * whether they finish within the grace period.
 */
#include "runtime/worker_pool.h"

namespace vornix_runtime::detail {

WorkerPool::WorkerPool(std::size_t threads, std::chrono::nanoseconds grace) : pool_(0), grace_(grace) {
  handles_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) handles_.push_back(threads_.start([this] { pool_.attach(); }));
  } catch (...) {
    pool_.stop();
    for (auto& t : handles_) t.join();
    throw;
  }
}

void WorkerPool::stop() {
  pool_.stop();
  const bool ended = threads_.wait_for_others(grace_);
  const auto self = std::this_thread::get_id();
  for (auto& t : handles_) {
    // A thread cannot join itself, so a worker calling stop is detached.
    if (ended && t.get_id() != self) {
      t.join();
    } else {
      t.detach();
    }
  }
  handles_.clear();
}

}  // namespace vornix_runtime::detail
