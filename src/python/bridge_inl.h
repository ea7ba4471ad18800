// The template part of the asyncio bridge.
#pragma once

#include "python/error_mapping.h"
#include "python/guarded.h"

namespace vornix_python {
namespace detail {

// Releases the Python side of an operation that is unwound or dropped before it completed.
struct PendingGuard {
  explicit PendingGuard(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    if (pending) abandon(std::move(pending));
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
  auto deliver = [&] {
    PyRef value;
    bool is_exception = true;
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
    complete(*pending, std::move(value), is_exception);
  };
  if (with_interpreter(deliver)) guard.pending.reset();
}

}  // namespace detail

template <class T, class Build>
PyObject* bridge(vornix_runtime::Task<vornix_ffi::FfiResult<T>> op, Build build) {
  detail::Start start = detail::begin();
  if (!start.pending) return start.settled;
  auto handle = vornix_runtime::spawn(detail::run_bridged<T, Build>(std::move(op), start.pending, std::move(build)));
  return detail::attach(start.pending, [handle] { handle.cancel(); });
}

}  // namespace vornix_python
