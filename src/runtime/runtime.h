// The process-wide runtime: a fixed pool of worker threads that runs every asynchronous task, an
// elastic pool of threads for blocking work, and a fixed pool of lower-priority threads for reads.
// Each is created on first use. At process exit (or by an earlier call of `shutdown`) the runtime
// stops: its threads end and are joined before anything they use is destroyed. Work still queued
// then is left behind unrun, never destroyed: a task's frame may hold objects whose destructors
// need what exit is tearing down. Every pool stops by the one contract of pool_threads.h.
//
// Every thread the library starts:
// - worker pool (worker_pool.h): one per usable CPU (cpu_count.h), at least 2; runs every task.
// - blocking pool (blocking_pool.h): elastic, up to kMaxBlockingThreads; file-store and memory-store
//   operations, the segment cache's disk reads, name resolution, the hand-over to asyncio futures.
// - read pool (read_pool.h): workers - 1, at least kMinReadThreads, kReadNice steps lower; query,
//   pull and datom-scan evaluation, and the parts of index builds (run_together.h), which start no
//   thread of their own.
// - deep-nesting evaluation (query/exec_clauses.cc): one thread with a large stack for each stretch
//   of nesting levels a query run reaches, started at its first visit and serving the later ones;
//   joined when the run's evaluation ends, before the read that started it goes on.
// - the segment cache's index writer (store/segment_cache/index_writer.h): one per open cache,
//   joined when the cache is dropped; never in a forked child.
// - gRPC's state thread (grpc_connect.cc): one, drains channel state notifications; joined at
//   shutdown. gRPC's own threads are gRPC's.
//
// After fork() the child has none of the runtime's threads: a runtime started before the fork is
// orphaned there (never joined, never run); `started_in_other_process` tells callers to refuse it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <functional>

namespace vornix_runtime {

// The executor of the worker pool. Tasks spawned on it get a strand of their own.
asio::thread_pool::executor_type worker_executor();

// A new strand on the worker pool: handlers posted to it never run concurrently.
asio::strand<asio::thread_pool::executor_type> make_strand();

// Whether the calling thread belongs to the worker pool.
bool on_worker_thread();

// Runs `job` once on a blocking-pool thread. The pool grows by a thread whenever every thread is
// busy (up to kMaxBlockingThreads, after which jobs queue) and a thread idle for
// kBlockingKeepAlive ends. After shutdown the job is dropped unrun.
void submit_blocking(std::move_only_function<void()> job);

inline constexpr std::size_t kMaxBlockingThreads = 512;

// How long shutdown waits for a thread still running a job or handler; one still busy after it
// is left running rather than let exit hang.
inline constexpr std::chrono::seconds kShutdownGrace{5};

// Threads in the blocking pool right now; for tests and diagnostics.
std::size_t blocking_threads();

// Threads in the worker pool right now (0 before the first use and after shutdown).
std::size_t worker_threads();

// The number of threads the worker pool has while it runs.
std::size_t worker_pool_size();

// Runs `job` once on a thread of the read pool, for long computations such as query evaluation.
// The pool has one thread fewer than the worker pool, so however many reads are queued, the workers
// and a core stay free for everything else; but at least kMinReadThreads, so that one long read
// never holds every other. Its threads run kReadNice steps
// below the process's priority (where the system lets a thread set its own), so when reads keep
// every core busy the event loop, transactions and syncs still get the CPU first. Jobs run in the
// order submitted. After shutdown the job is dropped unrun.
void submit_read(std::move_only_function<void()> job);

inline constexpr int kReadNice = 5;
inline constexpr std::size_t kMinReadThreads = 2;

// The number of threads the read pool has while it runs.
std::size_t read_pool_size();

// Stops the pools: no handler or job starts any more, the threads end after what they are
// running and are joined. Idempotent; registered to run at process exit when the runtime starts.
// Called from a thread of a pool (a job that ends the process), that thread is not waited for.
void shutdown();

// Registers `shutdown` to run at exit once more, before every exit handler registered so far (exit
// handlers run last registered first): for a library that starts after the runtime and whose exit
// handler tears down what the runtime's threads use.
void stop_at_exit();

// Registers `stop` to run in shutdown after the pools have stopped: how a part of the runtime
// with a thread of its own ends that thread (waiting for it at most kShutdownGrace).
void at_shutdown(std::function<void()> stop);

// Test hook: after `n` more thread starts of the pools, the next `failures` ones fail as a start
// that the system refuses does (the pool's user sees ThreadStartError) or, with NoMemory, as one
// whose thread state cannot be allocated (std::bad_alloc); a negative `n` disarms it.
enum class ThreadStartFault { Refused, NoMemory };
void fail_thread_start_after(int n, ThreadStartFault how = ThreadStartFault::Refused, int failures = 1);

// Whether `shutdown` has run; spawning then completes the task's handle at once as cancelled.
bool is_shut_down();

// Whether the runtime was started by the process this one was forked from: its threads are gone,
// and everything bound to it would wait for ever.
bool started_in_other_process();

}  // namespace vornix_runtime
