#include "runtime/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/cpu_count.h"
#include "runtime/read_pool.h"
#include "runtime/run_blocking.h"
#include "runtime/spawn.h"
#include "runtime/worker_pool.h"

namespace vornix_runtime {
namespace {

using detail::BlockingPool;
using detail::ReadPool;
using detail::WorkerPool;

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

std::size_t worker_count() {
  static const std::size_t n = std::max<std::size_t>(2, usable_cpus());
  return n;
}

// One thread fewer than the workers, so that the workers and a core stay free for everything else;
// but never fewer than two, so that one long read does not hold every other.
std::size_t read_count() { return std::max<std::size_t>(kMinReadThreads, worker_count() - 1); }

// The pools are never destroyed: destroying one would destroy the frames of tasks still queued in it.
std::atomic<WorkerPool*> g_workers{nullptr};
std::atomic<BlockingPool*> g_blocking{nullptr};
std::atomic<ReadPool*> g_reads{nullptr};

WorkerPool& workers() {
  static WorkerPool* pool = [] {
    note_started();
    auto* p = new WorkerPool(worker_count(), kShutdownGrace);
    g_workers.store(p, std::memory_order_release);
    return p;
  }();
  return *pool;
}

BlockingPool& blocking_pool() {
  static BlockingPool* pool = [] {
    note_started();
    auto* p = new BlockingPool(kMaxBlockingThreads, kBlockingKeepAlive, kShutdownGrace);
    g_blocking.store(p, std::memory_order_release);
    return p;
  }();
  return *pool;
}

ReadPool& read_pool() {
  static ReadPool* pool = [] {
    note_started();
    auto* p = new ReadPool(read_count(), kReadNice, kShutdownGrace);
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

std::size_t read_pool_size() { return read_count(); }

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

void stop_at_exit() { std::atexit(shutdown); }

void at_shutdown(std::function<void()> stop) {
  note_started();
  std::lock_guard lock(g_stoppers_mutex);
  g_stoppers->push_back(std::move(stop));
}

bool is_shut_down() { return g_shut_down.load(std::memory_order_acquire); }

bool started_in_other_process() { return orphaned(); }

std::string JoinError::to_string() const {
  return kind == Kind::Cancelled ? std::string("task was cancelled") : "task failed: " + message;
}

std::string BlockingError::to_string() const {
  return kind == Kind::Cancelled ? std::string("blocking task was cancelled")
                                 : "blocking task failed: " + message;
}

}  // namespace vornix_runtime
