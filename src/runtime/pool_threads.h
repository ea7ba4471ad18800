// The threads of one pool and how every pool stops. The contract, shared by the worker, blocking
// and read pools: once stopped, a pool starts no job or handler; `stop` waits at most its grace for
// the pool's threads to end after what they are running. A pool thread that stops its own pool
// (a job that ends the process) is not waited for: it ends when its job returns, and `stop` waits
// for the others only. A thread still busy after the grace is left running rather than let exit
// hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vornix_runtime::detail {

using Job = std::move_only_function<void()>;

// Leaves jobs that a stopped pool will never run unrun and undestroyed: a job may hold a task's
// frame, whose objects' destructors need what exit is tearing down.
void abandon(Job job);
void abandon(std::deque<Job>& jobs);

class PoolThreads {
 public:
  PoolThreads() = default;
  PoolThreads(const PoolThreads&) = delete;
  PoolThreads& operator=(const PoolThreads&) = delete;

  // Starts a thread of the pool running `body`, counted from before its start so that a stop
  // racing the start waits for it. A start the system refuses throws ThreadStartError (a
  // std::bad_alloc), one without memory (for the thread's state or stack) std::bad_alloc, like
  // any other allocation failure the caller may meet; either counts nothing. The test hook of
  // runtime.h fails a start so.
  std::thread start(Job body);

  std::size_t running();
  // Whether the calling thread is one of this pool's.
  bool own_thread() const;
  // Waits at most `grace` until every thread of the pool but the caller's has left; whether they did.
  bool wait_for_others(std::chrono::nanoseconds grace);

 private:
  void add();
  void enter();
  void leave();
  void uncount();

  std::mutex mutex_;
  std::condition_variable left_;
  std::size_t running_ = 0;
};

}  // namespace vornix_runtime::detail
