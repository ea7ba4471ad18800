#include "runtime/run_together.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "runtime/runtime.h"

namespace vornix_runtime {
namespace {

struct Parts {
  std::span<const std::function<void()>> tasks;
  std::unique_ptr<std::atomic<bool>[]> claimed;
  std::mutex mutex;
  std::condition_variable done;
  std::size_t left;
  std::exception_ptr failure;

  explicit Parts(std::span<const std::function<void()>> t)
      : tasks(t), claimed(new std::atomic<bool>[t.size()]), left(t.size()) {
    for (std::size_t i = 0; i < t.size(); ++i) claimed[i] = false;
  }

  // Runs part `i` unless another thread has taken it; a pool job that comes late finds it taken
  // and touches nothing of the caller's.
  void run(std::size_t i) {
    if (claimed[i].exchange(true)) return;
    std::exception_ptr failed;
    try {
      tasks[i]();
    } catch (...) {
      failed = std::current_exception();
    }
    std::lock_guard lock(mutex);
    if (failed && !failure) failure = failed;
    if (--left == 0) done.notify_all();
  }
};

}  // namespace

void run_together(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return;
  auto parts = std::make_shared<Parts>(tasks);
  // A child forked after the runtime started has none of its threads (nor safe use of its locks).
  if (!started_in_other_process() && !is_shut_down()) {
    try {
      for (std::size_t i = 1; i < tasks.size(); ++i) submit_read([parts, i] { parts->run(i); });
    } catch (const std::bad_alloc&) {
      // The parts not handed over run here.
    }
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) parts->run(i);
  std::unique_lock lock(parts->mutex);
  parts->done.wait(lock, [&] { return parts->left == 0; });
  if (parts->failure) std::rethrow_exception(parts->failure);
}

}  // namespace vornix_runtime
