/*
 * Runs submitted jobs on a fixed set of threads, all state being shared under one mutex. A
 * submitted job goes straight to a waiting thread's own slot, or into the queue when none waits; a
 * thread looks in the queue before it waits, so queued jobs and waiting threads never coexist.
 * Stopping wakes the waiting threads, which then leave.
 */
#include "runtime/read_pool.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vornix_runtime::detail {
namespace {

// On Linux a nice value belongs to the thread. Where setting it fails the thread keeps the
// process's priority.
void lower_own_priority(int steps) {
#ifdef __linux__
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // getpriority may return -1 as a real nice value, so errno alone tells failure. With 10 steps,
  // nice 5 becomes 15 and nice 12 is capped at 19.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(19, nice + steps));
#endif
}

}  // namespace

ReadPool::ReadPool(std::size_t threads, int nice, std::chrono::nanoseconds grace) : nice_(nice), grace_(grace) {
  // Kept joinable until all have started: if one fails, the others must end before the members
  // they use are destroyed.
  std::vector<std::thread> started;
  started.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) started.push_back(threads_.start([this] { work(); }));
  } catch (...) {
    stop();
    for (auto& t : started) t.join();
    throw;
  }
  for (auto& t : started) t.detach();
}

void ReadPool::submit(Job job) {
  std::lock_guard lock(mutex_);
  if (stopped_) {
    abandon(std::move(job));
    return;
  }
  if (idle_.empty()) {
    jobs_.push_back(std::move(job));
    return;
  }
  Idle* next = idle_.back();
  idle_.pop_back();
  next->job = std::move(job);
  next->wake.notify_one();
}

void ReadPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (Idle* idle : idle_) idle->wake.notify_one();
  }
  (void)threads_.wait_for_others(grace_);
}

void ReadPool::work() {
  lower_own_priority(nice_);
  Idle self;
  std::unique_lock lock(mutex_);
  for (;;) {
    Job job;
    if (!stopped_ && !jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    } else if (!stopped_) {
      idle_.push_back(&self);
      self.wake.wait(lock, [&] { return stopped_ || static_cast<bool>(self.job); });
      job = std::move(self.job);
      // A moved-from function's state is unspecified; a leftover value would end the next wait
      // without a job.
      self.job = nullptr;
      if (!job) std::erase(idle_, &self);
    }
    if (!job) {
      abandon(jobs_);
      return;
    }
    lock.unlock();
    job();
    // Destroys the job's captures while unlocked, since a destructor that submits would otherwise
    // deadlock on the mutex.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace vornix_runtime::detail
