// A one-shot parking place for one suspended coroutine, the building block of the runtime's
// channels, semaphore and foreign-callback adapters. Any thread may complete it, once; the coroutine
// always resumes on its own executor, never inside the completing call. Cancelling the awaiting
// coroutine completes it with operation_aborted (then runs the optional cancel hook) and the await
// throws, unwinding the coroutine. REQUIRES: a parked waiter is woken or cancelled eventually; one
// that is neither keeps its coroutine alive.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "runtime/task.h"

namespace vornix_runtime::detail {

class Waiter {
 public:
  // Completes the wait with `ec` unless it has completed already; true when this call did.
  // The resumption is posted, so callers may hold their own locks.
  bool wake(std::error_code ec = {}) {
    std::unique_ptr<Pending> pending;
    {
      std::lock_guard lock(mutex_);
      if (fired_) return false;
      fired_ = true;
      result_ = ec;
      pending = std::move(pending_);
    }
    if (pending) pending->complete(ec);
    return true;
  }

  // Whether the wait has completed, and with what.
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  bool woken_ok() const {
    std::lock_guard lock(mutex_);
    return fired_ && !result_;
  }

  // Run, on the awaiting coroutine's executor, after a cancellation completed the wait.
  void set_on_cancel(std::function<void()> hook) { on_cancel_ = std::move(hook); }

  template <class Token>
  friend auto async_park(std::shared_ptr<Waiter> w, Token&& token);

 private:
  struct Pending {
    virtual ~Pending() = default;
    virtual void complete(std::error_code ec) = 0;
  };
  template <class Handler>
  struct PendingHandler final : Pending {
    explicit PendingHandler(Handler h) : handler(std::move(h)) {}
    void complete(std::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
  };

  void arm(std::unique_ptr<Pending> pending) {
    std::error_code ec;
    {
      std::lock_guard lock(mutex_);
      if (!fired_) {
        pending_ = std::move(pending);
        return;
      }
      ec = result_;
    }
    pending->complete(ec);
  }

  void cancel() {
    if (wake(asio::error::operation_aborted) && on_cancel_) on_cancel_();
  }

  mutable std::mutex mutex_;
  bool fired_ = false;
  std::error_code result_;
  std::unique_ptr<Pending> pending_;
  std::function<void()> on_cancel_;
};

template <class Token>
auto async_park(std::shared_ptr<Waiter> w, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, std::shared_ptr<Waiter> w) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Weak: the waiter owns the handler, which owns the slot's state.
          slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto w = weak.lock()) w->cancel();
          });
        }
        w->arm(std::make_unique<Waiter::PendingHandler<decltype(handler)>>(std::move(handler)));
      },
      token, std::move(w));
}

// Suspends until `w` is woken; throws asio::system_error(operation_aborted) when cancelled.
inline Task<void> park(std::shared_ptr<Waiter> w) {
  co_await async_park(std::move(w), asio::use_awaitable);
}

}  // namespace vornix_runtime::detail
