#include "runtime/blocking_pool.h"

#include <exception>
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
  const std::uint64_t mine = front_ + jobs_.size() - 1;
  // Threads woken but not yet running, and threads starting, will each take a job.
  if (jobs_.size() <= idle_ + starting_ || started_ >= max_threads_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  ++started_;
  ++starting_;
  lock.unlock();
  std::exception_ptr refused;
  try {
    threads_.start([this] { work(); }).detach();
  } catch (...) {
    refused = std::current_exception();
  }
  lock.lock();
  --starting_;
  if (refused) --started_;
  settled_.notify_all();
  if (!refused) return;
  // With a thread running the job waits for it; with none it would wait for ever. A start still
  // under way may yet give it one.
  settled_.wait(lock, [&] { return starting_ == 0; });
  if (started_ > 0 || mine < front_) return;  // a thread takes it, or took it, or stop abandoned it
  Job unqueued = std::move(jobs_[mine - front_]);
  jobs_[mine - front_] = nullptr;
  lock.unlock();
  std::rethrow_exception(refused);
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
      front_ += jobs_.size();
      abandon(jobs_);
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++front_;
    if (!job) continue;
    lock.unlock();
    job();
    job = nullptr;  // what the job captured goes before the thread idles
    lock.lock();
  }
}

}  // namespace vornix_runtime::detail
