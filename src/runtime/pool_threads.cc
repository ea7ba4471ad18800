#include "runtime/pool_threads.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "runtime/runtime.h"
#include "runtime/thread_start_error.h"

namespace vornix_runtime::detail {
namespace {

thread_local const PoolThreads* t_pool = nullptr;

// The test hook: `skip` more starts succeed, the `failures` after them fail as `how` says.
struct StartFault {
  int skip = 0;
  int failures = 0;
  ThreadStartFault how = ThreadStartFault::Refused;
};
std::atomic<bool> g_start_fault_armed{false};
std::mutex g_start_fault_mutex;
StartFault g_start_fault;
// Addressed as a pool thread starts: the thread then takes the library's thread-local storage.
thread_local bool t_thread_ready = false;

// Takes the thread-local storage a pool thread would otherwise get lazily, at its first exception
// (the C++ runtime's) or first use (this library's, where it is not static): the C library ends
// the process when it cannot allocate that storage, so the thread asks for memory first and, when
// none is there, touches nothing that would allocate it. The probe is far larger than that
// storage; what it frees is still there when the storage is taken a moment later.
bool take_thread_storage() {
  void* probe = std::malloc(std::size_t{64} << 10);
  if (probe == nullptr) return false;
  std::free(probe);
  // Both values are only needed computed: the call is declared pure and would be dropped.
  const int uncaught = std::uncaught_exceptions();
  asm volatile("" : : "r"(uncaught), "r"(&t_thread_ready));
  return true;
}

// Throws as std::thread's constructor would when the test hook says this start fails.
void inject_thread_start_failure() {
  if (!g_start_fault_armed.load()) return;
  ThreadStartFault how;
  {
    std::lock_guard lock(g_start_fault_mutex);
    if (g_start_fault.failures == 0) return;
    if (g_start_fault.skip > 0) {
      --g_start_fault.skip;
      return;
    }
    if (--g_start_fault.failures == 0) g_start_fault_armed.store(false);
    how = g_start_fault.how;
  }
  if (how == ThreadStartFault::NoMemory) throw std::bad_alloc();
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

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

std::thread PoolThreads::start(Job body) {
  add();
  // The new thread says whether it could take its storage before the caller goes on; the state
  // lives on this frame, which outlives the thread's last use of it.
  std::mutex mutex;
  std::condition_variable told;
  enum class Start { Pending, Ready, NoMemory } state = Start::Pending;
  std::thread thread;
  try {
    inject_thread_start_failure();
    thread = std::thread([&, this, body = std::move(body)]() mutable {
      const bool ready = take_thread_storage();
      {
        std::lock_guard lock(mutex);
        state = ready ? Start::Ready : Start::NoMemory;
        told.notify_one();
      }
      if (!ready) return;
      enter();
      body();
      leave();
    });
  } catch (const std::system_error& refused) {
    uncount();
    throw_thread_start_failure(refused.code());
  } catch (...) {
    // std::bad_alloc of the thread's own state.
    uncount();
    throw;
  }
  std::unique_lock lock(mutex);
  told.wait(lock, [&] { return state != Start::Pending; });
  if (state == Start::Ready) return thread;
  lock.unlock();
  thread.join();
  uncount();
  throw std::bad_alloc();
}

void PoolThreads::add() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void PoolThreads::enter() { t_pool = this; }

void PoolThreads::leave() {
  t_pool = nullptr;
  uncount();
}

void PoolThreads::uncount() {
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

namespace vornix_runtime {

void fail_thread_start_after(int n, ThreadStartFault how, int failures) {
  std::lock_guard lock(detail::g_start_fault_mutex);
  detail::g_start_fault = n < 0 ? detail::StartFault{} : detail::StartFault{n, failures, how};
  detail::g_start_fault_armed.store(detail::g_start_fault.failures > 0);
}

}  // namespace vornix_runtime
