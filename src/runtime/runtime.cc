#include "runtime/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#endif

#include "runtime/run_blocking.h"
#include "runtime/spawn.h"

namespace vornix_runtime {
namespace {

constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);

// The process that started the runtime (0: not started); a forked child sees another pid.
std::atomic<pid_t> g_started_pid{0};
std::atomic<bool> g_shut_down{false};

std::mutex g_stoppers_mutex;
std::vector<std::function<void()>>* g_stoppers = new std::vector<std::function<void()>>();  // never destroyed

bool orphaned() {
  pid_t started = g_started_pid.load(std::memory_order_acquire);
  return started != 0 && started != ::getpid();
}

// Marks the runtime started by this process and has it stopped at exit, before the objects of
// static storage that its threads may use are destroyed (those made earlier than the runtime).
void note_started() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_started_pid.store(::getpid(), std::memory_order_release);
    std::atexit(shutdown);
  });
}

// Armed by the test hook with n + 1: n more starts succeed, the next one fails; 0 when disarmed.
std::atomic<int> g_thread_start_fault{0};
// Addressed as a pool thread starts: the thread then takes the library's thread-local storage.
thread_local bool t_thread_ready = false;

bool injected_thread_start_failure() {
  int left = g_thread_start_fault.load();
  while (left > 0 && !g_thread_start_fault.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

// Starts a thread of a pool. A start the system refuses for lack of resources is an allocation
// failure (std::bad_alloc), like any other the caller may meet. The new thread first takes the
// thread-local storage that it would otherwise get at its first exception: the C library ends the
// process when it cannot allocate that storage later.
template <class F>
std::thread start_thread(F body) {
  if (injected_thread_start_failure()) throw std::bad_alloc();
  try {
    return std::thread([body = std::move(body)]() mutable {
      // Both values are only needed computed: the call is declared pure and would be dropped.
      const int uncaught = std::uncaught_exceptions();
      asm volatile("" : : "r"(uncaught), "r"(&t_thread_ready));
      body();
    });
  } catch (const std::system_error&) {
    throw std::bad_alloc();
  }
}

// Worker threads of our own attached to a pool without threads, so that shutdown can bound its
// wait for them.
class WorkerPool {
 public:
  // Throws std::bad_alloc, with the threads it started ended, when a thread cannot start.
  explicit WorkerPool(std::size_t n) : pool_(0), running_(n) {
    threads_.reserve(n);
    try {
      for (std::size_t i = 0; i < n; ++i) {
        threads_.push_back(start_thread([this] {
          pool_.attach();
          std::lock_guard lock(mutex_);
          if (--running_ == 0) ended_.notify_all();
        }));
      }
    } catch (...) {
      pool_.stop();
      for (auto& t : threads_) t.join();
      throw;
    }
  }

  asio::thread_pool& pool() { return pool_; }

  std::size_t running() {
    std::lock_guard lock(mutex_);
    return running_;
  }

  void stop() {
    pool_.stop();
    // A worker that ends the process cannot wait for itself.
    bool ended = false;
    if (!pool_.get_executor().running_in_this_thread()) {
      std::unique_lock lock(mutex_);
      ended = ended_.wait_for(lock, kShutdownGrace, [&] { return running_ == 0; });
    }
    for (auto& t : threads_) {
      if (ended) {
        t.join();
      } else {
        t.detach();
      }
    }
    threads_.clear();
  }

 private:
  asio::thread_pool pool_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t running_;
  std::vector<std::thread> threads_;
};

std::size_t worker_count() {
  static const std::size_t n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  return n;
}

std::atomic<WorkerPool*> g_workers{nullptr};

WorkerPool& workers() {
  // Never destroyed: destroying the pool would destroy the frames of tasks still queued in it.
  static WorkerPool* pool = [] {
    note_started();
    auto* p = new WorkerPool(worker_count());
    g_workers.store(p, std::memory_order_release);
    return p;
  }();
  return *pool;
}

thread_local bool t_blocking_thread = false;

class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      // Left unrun and undestroyed, like the jobs still queued at shutdown.
      new std::move_only_function<void()>(std::move(job));
      return;
    }
    jobs_.push_back(std::move(job));
    // Threads already woken but not yet running still count as idle, so compare with the queue.
    if (jobs_.size() > idle_ && threads_ < kMaxBlockingThreads) {
      try {
        start_thread([this] {
          t_blocking_thread = true;
          work();
        }).detach();
      } catch (...) {
        // With a thread busy the job waits for it; with none it would wait for ever.
        if (threads_ > 0) return;
        auto unqueued = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        throw;
      }
      ++threads_;
      lock.unlock();
    } else {
      lock.unlock();
      wake_.notify_one();
    }
  }

  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  void stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    wake_.notify_all();
    std::size_t self = t_blocking_thread ? 1 : 0;
    ended_.wait_for(lock, kShutdownGrace, [&] { return threads_ == self; });
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty() && !stopped_) {
        ++idle_;
        bool woken = wake_.wait_for(lock, kBlockingKeepAlive, [&] { return stopped_ || !jobs_.empty(); });
        --idle_;
        if (!woken) break;
      }
      if (stopped_ || jobs_.empty()) {
        --threads_;
        ended_.notify_all();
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

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  bool stopped_ = false;
};

std::atomic<BlockingPool*> g_blocking{nullptr};

BlockingPool& blocking_pool() {
  static BlockingPool* pool = [] {  // never destroyed, for the same reason as the workers
    note_started();
    auto* p = new BlockingPool();
    g_blocking.store(p, std::memory_order_release);
    return p;
  }();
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
  // Throws std::bad_alloc, with the threads it started ended, when a thread cannot start.
  explicit ReadPool(std::size_t threads) : running_(threads) {
    std::vector<std::thread> started;
    started.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) started.push_back(start_thread([this] { work(); }));
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        running_ = started.size();
        for (Idle* idle : idle_) idle->wake.notify_one();
      }
      for (auto& t : started) t.join();
      throw;
    }
    for (auto& t : started) t.detach();
  }

  void submit(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      // Left unrun and undestroyed, like the jobs still queued at shutdown.
      new std::move_only_function<void()>(std::move(job));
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

  // Ends the threads after what they are running, waiting for them at most kShutdownGrace.
  void stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    for (Idle* idle : idle_) idle->wake.notify_one();
    ended_.wait_for(lock, kShutdownGrace, [&] { return running_ == 0; });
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
      if (!stopped_ && !jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else if (!stopped_) {
        idle_.push_back(&self);
        self.wake.wait(lock, [&] { return stopped_ || static_cast<bool>(self.job); });
        job = std::move(self.job);
        self.job = nullptr;
        if (!job) std::erase(idle_, &self);
      }
      if (!job) {
        // Stopped: queued jobs stay unrun and undestroyed.
        for (auto& left : jobs_) new std::move_only_function<void()>(std::move(left));
        jobs_.clear();
        --running_;
        ended_.notify_all();
        return;
      }
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<Idle*> idle_;  // a stack: the last to go idle is woken first
  std::size_t running_;
  bool stopped_ = false;
};

std::atomic<ReadPool*> g_reads{nullptr};

ReadPool& read_pool() {
  static ReadPool* pool = [] {  // never destroyed, for the same reason as the workers
    note_started();
    auto* p = new ReadPool(std::max<std::size_t>(1, worker_count() - 1));
    g_reads.store(p, std::memory_order_release);
    return p;
  }();
  return *pool;
}

}  // namespace

asio::thread_pool::executor_type worker_executor() { return workers().pool().get_executor(); }

asio::strand<asio::thread_pool::executor_type> make_strand() {
  return asio::make_strand(workers().pool().get_executor());
}

bool on_worker_thread() { return workers().pool().get_executor().running_in_this_thread(); }

void submit_blocking(std::move_only_function<void()> job) { blocking_pool().submit(std::move(job)); }

std::size_t blocking_threads() { return blocking_pool().threads(); }

void submit_read(std::move_only_function<void()> job) { read_pool().submit(std::move(job)); }

std::size_t worker_pool_size() { return worker_count(); }

std::size_t worker_threads() {
  WorkerPool* p = g_workers.load(std::memory_order_acquire);
  return p && !orphaned() ? p->running() : 0;
}

void shutdown() {
  // A forked child has none of the threads to stop, and the pools' locks may be held by threads
  // that did not come along.
  if (orphaned() || g_shut_down.exchange(true)) return;
  // Workers first: their handlers hand jobs to the blocking pool, never the other way round
  // without a worker to resume.
  if (WorkerPool* p = g_workers.load(std::memory_order_acquire)) p->stop();
  if (ReadPool* p = g_reads.load(std::memory_order_acquire)) p->stop();
  if (BlockingPool* p = g_blocking.load(std::memory_order_acquire)) p->stop();
  std::vector<std::function<void()>> stoppers;
  {
    std::lock_guard lock(g_stoppers_mutex);
    stoppers.swap(*g_stoppers);
  }
  for (auto& stop : stoppers) stop();
}

void at_shutdown(std::function<void()> stop) {
  note_started();
  std::lock_guard lock(g_stoppers_mutex);
  g_stoppers->push_back(std::move(stop));
}

bool is_shut_down() { return g_shut_down.load(std::memory_order_acquire); }

void fail_thread_start_after(int n) { g_thread_start_fault.store(n + 1); }

bool started_in_other_process() { return orphaned(); }

std::string JoinError::to_string() const {
  return kind == Kind::Cancelled ? std::string("task was cancelled") : "task failed: " + message;
}

std::string BlockingError::to_string() const {
  return kind == Kind::Cancelled ? std::string("blocking task was cancelled")
                                 : "blocking task failed: " + message;
}

}  // namespace vornix_runtime
