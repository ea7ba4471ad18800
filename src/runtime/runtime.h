// The process-wide runtime: a fixed pool of worker threads that runs every asynchronous task, an
// elastic pool of threads for blocking work, and a fixed pool of lower-priority threads for reads. Both are created on first use and never destroyed,
// so tasks still pending at process exit (or interpreter shutdown) are simply left behind.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <functional>

namespace vornix_runtime {

// The executor of the worker pool. Tasks spawned on it get a strand of their own.
asio::thread_pool::executor_type worker_executor();

// A new strand on the worker pool: handlers posted to it never run concurrently.
asio::strand<asio::thread_pool::executor_type> make_strand();

// Threads in the worker pool: at least two.
std::size_t worker_threads();

// Whether the calling thread belongs to the worker pool.
bool on_worker_thread();

// Runs `job` once on a blocking-pool thread. The pool grows by a thread whenever every thread is
// busy (up to kMaxBlockingThreads, after which jobs queue) and a thread idle for
// kBlockingKeepAlive ends.
void submit_blocking(std::move_only_function<void()> job);

inline constexpr std::size_t kMaxBlockingThreads = 512;

// Threads in the blocking pool right now; for tests and diagnostics.
std::size_t blocking_threads();

// Runs `job` once on a thread of the read pool, for long computations such as query evaluation.
// The pool has one thread fewer than the worker pool (at least one), so however many reads are
// queued, the workers and a core stay free for everything else. Its threads run kReadNice steps
// below the process's priority (where the system lets a thread set its own), so when reads keep
// every core busy the event loop, transactions and syncs still get the CPU first. Jobs run in the
// order submitted.
void submit_read(std::move_only_function<void()> job);

inline constexpr int kReadNice = 5;

}  // namespace vornix_runtime
