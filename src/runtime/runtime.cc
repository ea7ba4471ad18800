#include "runtime/runtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "runtime/run_blocking.h"
#include "runtime/spawn.h"

namespace vornix_runtime {
namespace {

constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);

std::size_t worker_count() {
  static const std::size_t n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  return n;
}

asio::thread_pool& worker_pool() {
  // Deliberately leaked: destroying the pool at exit would join threads that may be inside
  // host-interpreter callbacks.
  static asio::thread_pool* pool = new asio::thread_pool(worker_count());
  return *pool;
}

class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // Threads already woken but not yet running still count as idle, so compare with the queue.
    if (jobs_.size() > idle_ && threads_ < kMaxBlockingThreads) {
      ++threads_;
      lock.unlock();
      std::thread([this] { work(); }).detach();
    } else {
      lock.unlock();
      wake_.notify_one();
    }
  }

  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        bool woken = wake_.wait_for(lock, kBlockingKeepAlive, [&] { return !jobs_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job captured goes before the thread idles
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool();  // leaked for the same reason as the workers
  return *pool;
}

// Lowers the calling thread's priority by kReadNice; on Linux a nice value belongs to the thread.
// Where that fails the thread keeps the process's priority.
void lower_own_priority() {
#ifdef __linux__
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(19, nice + kReadNice));
#endif
}

// The most recently idle thread takes the next job: its caches, and the allocator arena that holds
// what the last read freed, are still warm, so a run of large reads reuses one thread's memory
// instead of growing every thread's.
class ReadPool {
 public:
  explicit ReadPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
  }

  void submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) {
      jobs_.push_back(std::move(job));
      return;
    }
    Idle* next = idle_.back();
    idle_.pop_back();
    next->job = std::move(job);
    next->wake.notify_one();
  }

 private:
  struct Idle {
    std::condition_variable wake;
    std::move_only_function<void()> job;
  };

  void work() {
    lower_own_priority();
    Idle self;
    std::unique_lock lock(mutex_);
    for (;;) {
      std::move_only_function<void()> job;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else {
        idle_.push_back(&self);
        self.wake.wait(lock, [&] { return static_cast<bool>(self.job); });
        job = std::move(self.job);
        self.job = nullptr;
      }
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<Idle*> idle_;  // a stack: the last to go idle is woken first
};

ReadPool& read_pool() {
  // Leaked for the same reason as the workers.
  static ReadPool* pool = new ReadPool(std::max<std::size_t>(1, worker_count() - 1));
  return *pool;
}

}  // namespace

asio::thread_pool::executor_type worker_executor() { return worker_pool().get_executor(); }

asio::strand<asio::thread_pool::executor_type> make_strand() {
  return asio::make_strand(worker_pool().get_executor());
}

std::size_t worker_threads() { return worker_count(); }

bool on_worker_thread() { return worker_pool().get_executor().running_in_this_thread(); }

void submit_blocking(std::move_only_function<void()> job) { blocking_pool().submit(std::move(job)); }

std::size_t blocking_threads() { return blocking_pool().threads(); }

void submit_read(std::move_only_function<void()> job) { read_pool().submit(std::move(job)); }

std::string JoinError::to_string() const {
  return kind == Kind::Cancelled ? std::string("task was cancelled") : "task failed: " + message;
}

std::string BlockingError::to_string() const {
  return kind == Kind::Cancelled ? std::string("blocking task was cancelled")
                                 : "blocking task failed: " + message;
}

}  // namespace vornix_runtime
