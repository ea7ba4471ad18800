// The asyncio bridge: an asynchronous operation becomes a future of the calling thread's running
// event loop. The operation starts at once on the runtime, without the interpreter lock; its
// result (or exception) is built with the lock on the worker that finished it and handed to the
// future with the loop's call_soon_threadsafe in the caller's context. Cancelling the future
// cancels the operation. Every future ends exactly once: with the result, the operation's error,
// a RuntimeError ("cannot start a thread: ...") for a thread the system would not start, a
// MemoryError or SystemError for another C++ exception that escaped the operation or the building
// of its result, a MemoryError when the runtime dropped the operation (it could not allocate its
// resumption), or ClosedError when the bridge cannot run the operation. A hand-over that the loop
// cannot take for lack of memory is tried again, on a timer, until it can.
//
// Once the interpreter starts shutting down (the bridge's exit handler), workers no longer take
// the lock: their late results are dropped with their Python references, the futures still
// pending then, like every one asked for afterwards, fail with ClosedError, and the operations
// still in flight are cancelled (a running read sees its stop and ends). In a child forked
// after the runtime started, the runtime's threads are gone: every future fails at once with
// ClosedError and the handles inherited from the parent are left untouched.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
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
// once the interpreter is shutting down. The lock is released however `body` ends.
template <class F>
bool with_interpreter(F&& body);

// Whether the runtime's threads are missing from this process (a child forked after the first
// operation): its handles must then be left alone, neither closed nor destroyed.
bool runtime_inherited();

namespace detail {

// The Python side of one awaitable: its loop, future and context, touched only with the lock.
struct Pending;

// Starts the awaitable: `pending` with the running loop, a future and the caller's context; or,
// without it, `settled`: a future already failed (the bridge cannot run operations), or nullptr
// with the RuntimeError of asyncio (no running loop) or another exception set. REQUIRES: the lock.
struct Start {
  std::shared_ptr<Pending> pending;
  PyObject* settled = nullptr;
};
Start begin();
// The new reference to hand back to Python, with cancellation of `cancel` attached to the future
// (and run for every operation still in flight when the interpreter exits).
PyObject* attach(const std::shared_ptr<Pending>& pending, std::function<void()> cancel);
// Releases the Python references of an awaitable whose operation never started. REQUIRES: the lock.
void discard(Pending& pending);

// How one attempt to hand a result to the future's loop ended.
enum class Handover {
  Done,     // scheduled, or dropped: the future is done already or its loop is closed
  NoMemory  // the loop could not take it for lack of memory: try again later
};
// Schedules the settle call of `value` (the exception when `is_exception`) on the future's loop;
// on Done the Python side is released. REQUIRES: the lock.
Handover hand_over(Pending& pending, PyRef& value, bool is_exception);
// Tries the hand-over of `value` again on a timer of the runtime, with growing pauses, until the
// loop takes it or the interpreter exits (the result is then dropped): no thread waits for memory
// meanwhile. Without the lock; `value` holds a reference.
void hand_over_later(std::shared_ptr<Pending> pending, PyRef value, bool is_exception);

// Ends the awaitable: `make(value, is_exception)` builds, with the lock, what it ends with, once;
// a hand-over short of memory goes to hand_over_later. Without the lock.
template <class Make>
void settle(std::shared_ptr<Pending> pending, Make make);

// An operation whose continuation the runtime dropped (a resumption it could not allocate) never
// delivers: its awaitable ends with MemoryError. Without the lock.
void settle_dropped(std::shared_ptr<Pending> pending);

// Test hook: the next `n` hand-overs fail as a loop short of memory fails them.
void fail_next_handovers(int n);

// What a C++ exception that escaped an operation was, kept until the lock is held.
struct Escaped {
  enum class Kind { Other, OutOfMemory, ThreadStart } kind = Kind::Other;
  std::string what;
};
// Describes the exception being handled. Called in a handler.
Escaped describe_current_exception();
// The RuntimeError, MemoryError or SystemError of `escaped` (as raise_current_exception chooses).
// REQUIRES: the lock.
PyRef escaped_error(const Escaped& escaped);

}  // namespace detail

// Makes an awaitable of `op`, an operation of the facade. `build` turns its success value into a
// new Python reference (or nullptr with an exception set); a facade error is raised as its host
// exception class. Both run with the lock on a worker. REQUIRES: the lock.
template <class T, class Build>
PyObject* bridge(vornix_runtime::Task<vornix_ffi::FfiResult<T>> op, Build build);

}  // namespace vornix_python

#include "python/bridge_inl.h"
