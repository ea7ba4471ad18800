// The asyncio bridge: an asynchronous operation becomes a future of the calling thread's running
// event loop. The operation starts at once on the runtime, without the interpreter lock; its
// result (or exception) is built with the lock on the worker that finished it and handed to the
// future with the loop's call_soon_threadsafe in the caller's context. Cancelling the future
// cancels the operation. Once the interpreter starts shutting down, workers no longer take the
// lock: late results are dropped and their Python references left behind.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "ffi/handles.h"
#include "python/py_ref.h"
#include "runtime/spawn.h"
#include "runtime/task.h"

namespace vornix_python {

// Admission of worker threads to the interpreter. enter() fails once shutdown has begun; close()
// (at interpreter exit, with the lock held) releases the lock while it waits for the threads
// already admitted.
class InterpreterGate {
 public:
  // Returns false when the interpreter is shutting down; else the caller must leave().
  static bool enter();
  static void leave();
  static void close();
};

// Runs `body` with the interpreter lock on a thread that does not hold it; false (body not run)
// once the interpreter is shutting down.
bool with_interpreter(const std::function<void()>& body);

namespace detail {

// The Python side of one awaitable: its loop, future and context, touched only with the lock.
struct Pending;

// Starts the awaitable: the running loop, a future and the caller's context, or nullptr with the
// RuntimeError of asyncio (no running loop) or another exception set. REQUIRES: the lock.
std::shared_ptr<Pending> begin();
// The new reference to hand back to Python, with cancellation of `cancel` attached to the future.
PyObject* attach(const std::shared_ptr<Pending>& pending, std::function<void()> cancel);
// Hands the result (`value`, or the exception when `is_exception`) to the future; drops it when
// the future is already done or the loop closed. REQUIRES: the lock.
void complete(Pending& pending, PyRef value, bool is_exception);
// Releases the Python references of an operation that ended without completing. Without the lock.
void abandon(std::shared_ptr<Pending> pending);

}  // namespace detail

// Makes an awaitable of `op`, an operation of the facade. `build` turns its success value into a
// new Python reference (or nullptr with an exception set); a facade error is raised as its host
// exception class. Both run with the lock on a worker. REQUIRES: the lock.
template <class T, class Build>
PyObject* bridge(vornix_runtime::Task<vornix_ffi::FfiResult<T>> op, Build build);

}  // namespace vornix_python

#include "python/bridge_inl.h"
