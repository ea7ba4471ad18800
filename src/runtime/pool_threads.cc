#include "runtime/pool_threads.h"

#include <utility>

namespace vornix_runtime::detail {
namespace {

thread_local const PoolThreads* t_pool = nullptr;

// Never destroyed, and reachable, so that a leak checker does not count what is kept on purpose.
std::mutex g_abandoned_mutex;
std::deque<Job>* g_abandoned = new std::deque<Job>();

}  // namespace

void abandon(Job job) {
  std::lock_guard lock(g_abandoned_mutex);
  g_abandoned->push_back(std::move(job));
}

void abandon(std::deque<Job>& jobs) {
  for (Job& job : jobs) abandon(std::move(job));
  jobs.clear();
}

void PoolThreads::add() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void PoolThreads::enter() { t_pool = this; }

void PoolThreads::leave() {
  t_pool = nullptr;
  std::lock_guard lock(mutex_);
  --running_;
  left_.notify_all();
}

std::size_t PoolThreads::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

bool PoolThreads::own_thread() const { return t_pool == this; }

bool PoolThreads::wait_for_others(std::chrono::nanoseconds grace) {
  const std::size_t self = own_thread() ? 1 : 0;
  std::unique_lock lock(mutex_);
  return left_.wait_for(lock, grace, [&] { return running_ <= self; });
}

}  // namespace vornix_runtime::detail
