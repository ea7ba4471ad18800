// The template part of the asyncio bridge.
#pragma once

#include "python/error_mapping.h"
#include "python/guarded.h"
#include "python/interpreter_lock.h"
#include "runtime/thread_start_error.h"

namespace vornix_python {

namespace detail {
void keep_thread_state();
}  // namespace detail

template <class F>
bool with_interpreter(F&& body) {
  if (!InterpreterGate::enter()) return false;
  struct Leave {
    ~Leave() { InterpreterGate::leave(); }
  } leave;
  detail::keep_thread_state();
  InterpreterLock lock;
  body();
  return true;
}

namespace detail {

template <class Make>
void settle(std::shared_ptr<Pending> pending, Make make) {
  PyRef value;
  bool is_exception = true;
  Handover outcome = Handover::Done;
  bool admitted = with_interpreter([&] {
    make(value, is_exception);
    outcome = hand_over(*pending, value, is_exception);
  });
  if (!admitted) {
    (void)value.release();  // the interpreter is exiting: no lock to drop it with
    return;
  }
  if (outcome == Handover::NoMemory) hand_over_later(std::move(pending), std::move(value), is_exception);
}

// Ends the awaitable of a frame destroyed before it delivered.
struct PendingGuard {
  explicit PendingGuard(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    if (pending) settle_dropped(pending);
  }
  std::shared_ptr<Pending> pending;
};

template <class T, class Build>
vornix_runtime::Task<void> run_bridged(vornix_runtime::Task<vornix_ffi::FfiResult<T>> op,
                                       std::shared_ptr<Pending> pending, Build build) {
  PendingGuard guard(pending);
  std::optional<vornix_ffi::FfiResult<T>> result;
  std::optional<Escaped> escaped;
  try {
    auto r = co_await std::move(op);
    result.emplace(std::move(r));
  } catch (...) {
    // Also the unwinding of a cancelled operation: its future is done and takes nothing more.
    escaped.emplace(describe_current_exception());
  }
  // A connection that failed while the process could not start a thread failed for that: gRPC's
  // own threads that did not start leave their calls to time out.
  if (result && !*result && result->error().kind == FfiErrorKind::ConnectionFailed) {
    if (auto refused = vornix_runtime::refused_thread_start()) {
      escaped.emplace(Escaped{Escaped::Kind::ThreadStart, refused->what()});
    }
  }
  guard.pending.reset();  // settle ends it on every way out
  settle(std::move(pending), [&](PyRef& value, bool& is_exception) {
    try {
      if (escaped) {
        value = escaped_error(*escaped);
      } else if (!*result) {
        value = ffi_error(std::move(result->error()));
      } else {
        value = PyRef(build(std::move(**result)));
        is_exception = !value;
      }
    } catch (...) {
      raise_current_exception();
      value = PyRef();
      is_exception = true;
    }
    if (!value) value = take_exception();
  });
}

}  // namespace detail

template <class T, class Build>
PyObject* bridge(vornix_runtime::Task<vornix_ffi::FfiResult<T>> op, Build build) {
  detail::Start start = detail::begin();
  if (!start.pending) return start.settled;
  vornix_runtime::JoinHandle<void> handle;
  try {
    handle = vornix_runtime::spawn(detail::run_bridged<T, Build>(std::move(op), start.pending, std::move(build)));
  } catch (...) {
    detail::discard(*start.pending);
    throw;
  }
  PyObject* future = nullptr;
  try {
    future = detail::attach(start.pending, [handle] { handle.cancel(); });
  } catch (...) {
    raise_current_exception();
  }
  // No awaitable: the call raises, and the operation must not go on unobserved.
  if (!future) handle.cancel();
  return future;
}

}  // namespace vornix_python
