// The template part of the asyncio bridge.
#pragma once

#include "python/error_mapping.h"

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
  auto result = co_await std::move(op);
  auto deliver = [&] {
    if (!result) {
      complete(*pending, ffi_error(std::move(result.error())), true);
      return;
    }
    PyRef value(build(std::move(*result)));
    if (!value) {
      complete(*pending, take_exception(), true);
      return;
    }
    complete(*pending, std::move(value), false);
  };
  if (with_interpreter(deliver)) guard.pending.reset();
}

}  // namespace detail

template <class T, class Build>
PyObject* bridge(vornix_runtime::Task<vornix_ffi::FfiResult<T>> op, Build build) {
  std::shared_ptr<detail::Pending> pending = detail::begin();
  if (!pending) return nullptr;
  auto handle = vornix_runtime::spawn(detail::run_bridged<T, Build>(std::move(op), pending, std::move(build)));
  return detail::attach(pending, [handle] { handle.cancel(); });
}

}  // namespace vornix_python
