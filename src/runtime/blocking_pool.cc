#include "runtime/blocking_pool.h"

#include <thread>
#include <utility>

namespace vornix_runtime::detail {

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    abandon(std::move(job));
    return;
  }
  jobs_.push_back(std::move(job));
  // Threads already woken but not yet running still count as idle, so compare with the queue.
  if (jobs_.size() > idle_ && started_ < max_threads_) {
    try {
      threads_.start([this] { work(); }).detach();
    } catch (...) {
      // With a thread running the job waits for it; with none it would wait for ever.
      if (started_ > 0) return;
      Job unqueued = std::move(jobs_.back());
      jobs_.pop_back();
      lock.unlock();
      throw;
    }
    ++started_;
    lock.unlock();
  } else {
    lock.unlock();
    wake_.notify_one();
  }
}

void BlockingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  (void)threads_.wait_for_others(grace_);
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopped_) {
      ++idle_;
      bool woken = wake_.wait_for(lock, keep_alive_, [&] { return stopped_ || !jobs_.empty(); });
      --idle_;
      if (!woken) break;
    }
    if (stopped_ || jobs_.empty()) {
      --started_;
      abandon(jobs_);
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job captured goes before the thread idles
    lock.lock();
  }
}

}  // namespace vornix_runtime::detail
