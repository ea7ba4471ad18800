#include "python/bridge.h"

#include <pthread.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <vector>

#include "python/error_mapping.h"
#include "python/guarded.h"
#include "python/interpreter_lock.h"
#include "runtime/runtime.h"

namespace vornix_python {

namespace {

std::mutex g_gate_mutex;
std::condition_variable g_gate_idle;
int g_gate_active = 0;
bool g_gate_closed = false;

// Every Pending not yet released, so that exit can fail their futures and cancel their
// operations. Touched by its destructor without the interpreter lock, hence its own mutex, never
// held while the lock is awaited.
std::mutex g_pending_mutex;
std::condition_variable g_pending_gone;
std::unordered_set<detail::Pending*> g_pending;

// Hand-overs still to fail for lack of memory, set by the fault-injection hook.
std::atomic<int> g_failing_handovers{0};

// The longest pause between two attempts to hand a result to a loop short of memory.
constexpr auto kHandoverPauseMax = std::chrono::milliseconds(100);

// How long exit waits for the operations it cancelled to unwind, so that the reads among them
// see their stop before the runtime's pools stop and wait for what is still running.
constexpr auto kExitCancelWait = std::chrono::seconds(1);

// The bridge's mutexes are held across fork() so that the child never inherits one locked; the
// child has none of the admitted threads.
void before_fork() {
  g_gate_mutex.lock();
  g_pending_mutex.lock();
}
void after_fork_in_parent() {
  g_pending_mutex.unlock();
  g_gate_mutex.unlock();
}
void after_fork_in_child() {
  g_gate_active = 0;
  g_pending_mutex.unlock();
  g_gate_mutex.unlock();
}

bool gate_closed() {
  std::lock_guard lock(g_gate_mutex);
  return g_gate_closed;
}

// Looked up once, kept for the rest of the process.
struct AsyncioNames {
  PyObject* get_running_loop = nullptr;  // asyncio.get_running_loop
  PyObject* copy_context = nullptr;      // contextvars.copy_context
  PyObject* complete = nullptr;          // the callback that settles a future on its loop
  PyObject* warm_code = nullptr;         // evaluated once per worker, see keep_thread_state
  PyObject* warm_globals = nullptr;
};
const AsyncioNames* g_names = nullptr;

// How long a worker waits for the others at the warm-up of the first awaitable.
constexpr auto kWarmUpWait = std::chrono::seconds(1);

void warm_up_workers();

PyObject* settle(PyObject* /*self*/, PyObject* args) {
  PyObject* future = nullptr;
  PyObject* value = nullptr;
  int is_exception = 0;
  if (!PyArg_ParseTuple(args, "OOp", &future, &value, &is_exception)) return nullptr;
  PyRef done(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  int already = PyObject_IsTrue(done.get());
  if (already < 0) return nullptr;
  if (already) Py_RETURN_NONE;  // cancelled meanwhile
  return PyObject_CallMethod(future, is_exception ? "set_exception" : "set_result", "O", value);
}

void fail_pending_futures();
void cancel_operations();

PyObject* shutdown(PyObject* /*self*/, PyObject* /*args*/) {
  InterpreterGate::close();
  fail_pending_futures();
  // In a forked child the operations in flight are the parent's: nothing here can cancel them,
  // and none will ever unwind.
  if (!runtime_inherited()) cancel_operations();
  Py_RETURN_NONE;
}

PyMethodDef kSettle = {"_settle", settle, METH_VARARGS, nullptr};
PyMethodDef kShutdown = {"_shutdown", shutdown, METH_NOARGS, nullptr};

const AsyncioNames* names() {
  if (g_names) return g_names;
  auto n = std::make_unique<AsyncioNames>();
  PyRef asyncio(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef contextvars(PyImport_ImportModule("contextvars"));
  if (!contextvars) return nullptr;
  PyRef atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return nullptr;
  PyRef get_running_loop(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  if (!get_running_loop) return nullptr;
  PyRef copy_context(PyObject_GetAttrString(contextvars.get(), "copy_context"));
  if (!copy_context) return nullptr;
  PyRef complete(PyCFunction_New(&kSettle, nullptr));
  if (!complete) return nullptr;
  // From interpreter exit on, no worker takes the interpreter lock again.
  PyRef on_exit(PyCFunction_New(&kShutdown, nullptr));
  if (!on_exit) return nullptr;
  PyRef registered(PyObject_CallMethod(atexit.get(), "register", "O", on_exit.get()));
  if (!registered) return nullptr;
  static bool fork_handlers = false;  // registered once, even when a later step fails
  if (!fork_handlers) {
    if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) {
      PyErr_SetString(PyExc_SystemError, "cannot register the fork handlers of the asyncio bridge");
      return nullptr;
    }
    fork_handlers = true;
  }
  PyRef warm_code(Py_CompileString("None", "<vornix>", Py_eval_input));
  if (!warm_code) return nullptr;
  PyRef warm_globals(PyDict_New());
  if (!warm_globals) return nullptr;
  n->get_running_loop = get_running_loop.release();
  n->copy_context = copy_context.release();
  n->complete = complete.release();
  n->warm_code = warm_code.release();
  n->warm_globals = warm_globals.release();
  g_names = n.release();
  warm_up_workers();
  return g_names;
}

// The capsule of a future's done callback holds the operation's cancellation.
constexpr const char* kCancelCapsule = "vornix._cancel";

void free_cancel(PyObject* capsule) {
  delete static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
}

PyObject* on_done(PyObject* capsule, PyObject* future) {
  PyRef cancelled(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  int yes = PyObject_IsTrue(cancelled.get());
  if (yes < 0) return nullptr;
  if (yes) {
    auto* cancel = static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kCancelCapsule));
    if (!cancel) return nullptr;
    try {
      (*cancel)();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_SystemError, e.what());
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef kOnDone = {"_cancel_operation", on_done, METH_O, nullptr};

}  // namespace

bool InterpreterGate::enter() {
  std::lock_guard lock(g_gate_mutex);
  if (g_gate_closed) return false;
  ++g_gate_active;
  return true;
}

void InterpreterGate::leave() {
  std::lock_guard lock(g_gate_mutex);
  if (--g_gate_active == 0) g_gate_idle.notify_all();
}

void InterpreterGate::close() {
  {
    std::lock_guard lock(g_gate_mutex);
    g_gate_closed = true;
  }
  // Threads already admitted may be waiting for the lock: let them finish.
  struct Released {
    PyThreadState* saved = PyEval_SaveThread();
    ~Released() { PyEval_RestoreThread(saved); }
  } released;
  std::unique_lock lock(g_gate_mutex);
  g_gate_idle.wait(lock, [] { return g_gate_active == 0; });
}

bool runtime_inherited() { return vornix_runtime::started_in_other_process(); }

namespace {

// Has every worker take its interpreter thread state now, while memory is plentiful: one job per
// worker, each held until all have arrived so that no thread takes two.
void warm_up_workers() {
  struct Arrivals {
    std::mutex mutex;
    std::condition_variable all;
    std::size_t left;
  };
  try {
    const std::size_t n = vornix_runtime::worker_pool_size();
    auto arrivals = std::make_shared<Arrivals>();
    arrivals->left = n;
    for (std::size_t i = 0; i < n; ++i) {
      asio::post(vornix_runtime::worker_executor(), [arrivals] {
        {
          std::unique_lock lock(arrivals->mutex);
          if (--arrivals->left == 0) arrivals->all.notify_all();
          arrivals->all.wait_for(lock, kWarmUpWait, [&] { return arrivals->left == 0; });
        }
        with_interpreter([] {});
      });
    }
  } catch (const std::exception&) {
    // Workers left cold take their state at their first result.
  }
}

}  // namespace

namespace detail {

// A worker attaches with one interpreter thread state for its whole life. A fresh state maps its
// first frame stack at its first Python call; under an exhausted address space that mapping fails
// for as long as the exhaustion lasts, and no result could be handed to a loop. Its stack is mapped
// here, with the state. The state is released with the interpreter at exit, after the gate closed.
void keep_thread_state() {
  thread_local bool kept = false;
  if (kept || !vornix_runtime::on_worker_thread()) return;
  kept = true;
  PyGILState_Ensure();  // never released: the state outlives this call
  if (g_names) {
    PyRef warmed(PyEval_EvalCode(g_names->warm_code, g_names->warm_globals, g_names->warm_globals));
    if (!warmed) PyErr_Clear();
  }
  PyEval_SaveThread();
}

}  // namespace detail

namespace detail {

struct Pending {
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* context = nullptr;
  std::function<void()> cancel;  // set once by attach, read at exit under g_pending_mutex

  Pending() {
    std::lock_guard lock(g_pending_mutex);
    g_pending.insert(this);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  // Without the lock its references are left behind (the interpreter is shutting down).
  ~Pending() { forget(); }

  // REQUIRES: the lock.
  void release() {
    forget();
    Py_CLEAR(loop);
    Py_CLEAR(future);
    Py_CLEAR(context);
  }

 private:
  void forget() {
    std::lock_guard lock(g_pending_mutex);
    if (g_pending.erase(this) && g_pending.empty()) g_pending_gone.notify_all();
  }
};

Start begin() {
  const AsyncioNames* n = names();
  if (!n) return {};
  PyRef loop(PyObject_CallNoArgs(n->get_running_loop));
  if (!loop) return {};
  PyRef future(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return {};
  const char* refusal = nullptr;
  if (runtime_inherited()) {
    refusal = "vornix was started before this process was forked; it cannot run in the child process";
  } else if (gate_closed()) {
    refusal = "vornix is shut down: the interpreter is exiting";
  }
  if (refusal) {
    PyRef error = ffi_error(FfiError{refusal, std::nullopt, FfiErrorKind::Closed});
    PyRef set(PyObject_CallMethod(future.get(), "set_exception", "O", error.get()));
    if (!set) return {};
    return {nullptr, future.release()};
  }
  PyRef context(PyObject_CallNoArgs(n->copy_context));
  if (!context) return {};
  auto pending = std::make_shared<Pending>();
  pending->loop = loop.release();
  pending->future = future.release();
  pending->context = context.release();
  return {std::move(pending), nullptr};
}

PyObject* attach(const std::shared_ptr<Pending>& pending, std::function<void()> cancel) {
  PyObject* future = pending->future;
  {
    std::lock_guard lock(g_pending_mutex);
    pending->cancel = cancel;
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(cancel));
  PyRef capsule(PyCapsule_New(owned.get(), kCancelCapsule, free_cancel));
  if (capsule) (void)owned.release();
  PyRef callback(capsule ? PyCFunction_New(&kOnDone, capsule.get()) : nullptr);
  PyRef added(callback ? PyObject_CallMethod(future, "add_done_callback", "O", callback.get()) : nullptr);
  if (!added) {
    // Nobody will await it: cancelled, its operation's late result is not reported as unretrieved.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyRef cancelled(PyObject_CallMethod(future, "cancel", nullptr));
    PyErr_Restore(type, value, traceback);
    return nullptr;
  }
  Py_INCREF(future);
  return future;
}

void discard(Pending& pending) { pending.release(); }

Handover hand_over(Pending& pending, PyRef& value, bool is_exception) {
  PyRef scheduled;
  if (int left = g_failing_handovers.load(); left > 0 && g_failing_handovers.compare_exchange_strong(left, left - 1)) {
    raise_memory_error();
  } else {
    PyRef method(PyObject_GetAttrString(pending.loop, "call_soon_threadsafe"));
    PyRef args(method ? Py_BuildValue("(OOOO)", g_names->complete, pending.future, value.get(),
                                      is_exception ? Py_True : Py_False)
                      : nullptr);
    PyRef kwargs(args ? Py_BuildValue("{sO}", "context", pending.context) : nullptr);
    scheduled = PyRef(kwargs ? PyObject_Call(method.get(), args.get(), kwargs.get()) : nullptr);
  }
  if (!scheduled) {
    const bool no_memory = PyErr_ExceptionMatches(PyExc_MemoryError);
    PyErr_Clear();
    // Anything else is a closed loop, which takes nothing: the result is dropped with the future.
    if (no_memory) return Handover::NoMemory;
  }
  value = PyRef();
  pending.release();
  return Handover::Done;
}

namespace {

// The pause before attempt `attempt` (from 2) of a hand-over.
std::chrono::milliseconds pause_before(int attempt) {
  const auto pause = std::chrono::milliseconds(1) * (1LL << std::min(attempt - 2, 7));
  return std::min<std::chrono::milliseconds>(pause, kHandoverPauseMax);
}

// A hand-over waiting for the loop to find memory. Its value is empty whenever it is destroyed
// (taken by the loop, or let go at exit), since it is destroyed without the interpreter lock.
struct HandoverRetry {
  asio::steady_timer timer;  // first: its construction may throw before anything is taken over
  std::shared_ptr<Pending> pending;
  PyRef value;
  bool is_exception;
  int attempt = 2;

  HandoverRetry(std::shared_ptr<Pending>&& p, PyRef&& v, bool e)
      : timer(vornix_runtime::worker_executor()), pending(std::move(p)), value(std::move(v)), is_exception(e) {}
};

// One more attempt; whether the hand-over is over (taken, or dropped at exit).
bool try_again(std::shared_ptr<Pending>& pending, PyRef& value, bool is_exception) {
  Handover outcome = Handover::Done;
  const bool admitted = with_interpreter([&] { outcome = hand_over(*pending, value, is_exception); });
  if (!admitted) (void)value.release();  // the interpreter is exiting: no lock to drop it with
  return !admitted || outcome == Handover::Done;
}

void schedule(const std::shared_ptr<HandoverRetry>& retry) {
  retry->timer.expires_after(pause_before(retry->attempt));
  retry->timer.async_wait([retry](const std::error_code&) {
    if (try_again(retry->pending, retry->value, retry->is_exception)) return;
    ++retry->attempt;
    try {
      schedule(retry);
    } catch (const std::bad_alloc&) {
      // No memory for the timer's wait either: this thread waits, as the last resort.
      do {
        std::this_thread::sleep_for(pause_before(++retry->attempt));
      } while (!try_again(retry->pending, retry->value, retry->is_exception));
    }
  });
}

}  // namespace

void hand_over_later(std::shared_ptr<Pending> pending, PyRef value, bool is_exception) {
  std::shared_ptr<HandoverRetry> retry;
  try {
    retry = std::make_shared<HandoverRetry>(std::move(pending), std::move(value), is_exception);
    schedule(retry);
    return;
  } catch (const std::bad_alloc&) {
    // No memory for the timer: this thread waits, as the last resort.
    if (retry) {
      pending = std::move(retry->pending);
      value = std::move(retry->value);
      retry.reset();
    }
  }
  for (int attempt = 2;; ++attempt) {
    std::this_thread::sleep_for(pause_before(attempt));
    if (try_again(pending, value, is_exception)) return;
  }
}

void settle_dropped(std::shared_ptr<Pending> pending) {
  settle(std::move(pending), [](PyRef& value, bool& is_exception) {
    raise_memory_error();
    value = take_exception();
    is_exception = true;
  });
}

void fail_next_handovers(int n) { g_failing_handovers.store(n); }

Escaped describe_current_exception() {
  try {
    throw;
  } catch (const vornix_runtime::ThreadStartError& e) {
    try {
      return {Escaped::Kind::ThreadStart, e.what()};
    } catch (const std::bad_alloc&) {
      return {Escaped::Kind::OutOfMemory, {}};
    }
  } catch (const std::bad_alloc&) {
    return {Escaped::Kind::OutOfMemory, {}};
  } catch (const std::exception& e) {
    return {Escaped::Kind::Other, e.what()};
  } catch (...) {
    return {Escaped::Kind::Other, "unknown C++ exception"};
  }
}

PyRef escaped_error(const Escaped& escaped) {
  switch (escaped.kind) {
    case Escaped::Kind::ThreadStart:
      raise_thread_start_error(escaped.what.c_str());
      break;
    case Escaped::Kind::OutOfMemory:
      raise_memory_error();
      break;
    case Escaped::Kind::Other:
      PyErr_SetString(PyExc_SystemError, escaped.what.c_str());
      break;
  }
  return take_exception();
}

}  // namespace detail

namespace {

// At exit, after the gate closed: the futures whose operations can no longer deliver fail with
// ClosedError on their loops (a closed loop takes nothing, and a done future ignores it).
void fail_pending_futures() {
  std::vector<std::pair<PyRef, PyRef>> futures;  // loop, future
  {
    std::lock_guard lock(g_pending_mutex);
    for (detail::Pending* p : g_pending) {
      if (p->future) futures.emplace_back(PyRef::borrow(p->loop), PyRef::borrow(p->future));
    }
  }
  if (futures.empty()) return;
  PyRef error = ffi_error(FfiError{"vornix is shut down: the interpreter is exiting", std::nullopt,
                                   FfiErrorKind::Closed});
  for (auto& [loop, future] : futures) {
    PyRef scheduled(PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "OOOO", g_names->complete,
                                        future.get(), error.get(), Py_True));
    if (!scheduled) PyErr_Clear();
  }
}

// At exit, after the futures failed: every operation still in flight is cancelled, so that a read
// running on the read pool sees its stop and ends, rather than holding exit for the pools' grace.
// Waits, without the lock, until their frames have unwound (at most kExitCancelWait).
void cancel_operations() {
  std::vector<std::function<void()>> cancels;
  try {
    std::lock_guard lock(g_pending_mutex);
    for (detail::Pending* p : g_pending) {
      if (p->cancel) cancels.push_back(p->cancel);
    }
  } catch (const std::bad_alloc&) {
    // Those gathered are cancelled; the others are bounded by the pools' grace at exit.
  }
  if (cancels.empty()) return;
  for (auto& cancel : cancels) {
    try {
      cancel();
    } catch (const std::exception&) {
      // Not cancelled: the pools' grace bounds its wait at exit.
    }
  }
  cancels.clear();
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::unique_lock lock(g_pending_mutex);
    g_pending_gone.wait_for(lock, kExitCancelWait, [] { return g_pending.empty(); });
  }
  PyEval_RestoreThread(saved);
}

}  // namespace
}  // namespace vornix_python
