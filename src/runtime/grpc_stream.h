// Server-streaming gRPC calls as a reader that tasks await, over gRPC's callback API. Each wait,
// for the response headers or for a message, may carry a time limit: when it passes, the call is
// cancelled and that wait and every later one yield the status DEADLINE_EXCEEDED "stream read
// timed out". Cancelling a reading task cancels the call. gRPC's own threads only store what
// arrived and wake the reader. The reactor is freed only after gRPC's OnDone, however early the
// reader is dropped (dropping it cancels the call).
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/grpc_connect.h"
#include "runtime/task.h"
#include "runtime/waiter.h"

namespace vornix_runtime {

inline constexpr const char* kStreamReadTimedOut = "stream read timed out";

// Whether a wait failed because its own time limit passed, not because the server said so.
inline bool is_read_time_out(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && s.error_message() == kStreamReadTimedOut;
}

namespace detail {

template <class Response>
class ReadReactor final : public grpc::ClientReadReactor<Response> {
 public:
  ReadReactor(std::unique_ptr<grpc::ClientContext> ctx, std::shared_ptr<const void> request)
      : ctx_(std::move(ctx)), request_(std::move(request)) {}

  grpc::ClientContext* context() { return ctx_.get(); }

  // Called once the reactor is bound to its call: keeps the call open between reads (which start
  // outside gRPC's reactions) until release().
  void begin(std::shared_ptr<ReadReactor> self) {
    self_ = std::move(self);
    this->AddHold();
    this->StartCall();
  }

  // Result of one read: a message, nothing at a clean end, or the failure status.
  using Read = std::expected<std::optional<Response>, grpc::Status>;

  using Limit = std::optional<std::chrono::steady_clock::duration>;

  Task<Read> read(std::shared_ptr<ReadReactor> self, Limit limit) {
    Timer timer;
    for (;;) {
      auto w = std::make_shared<Waiter>();
      bool start = false;
      {
        std::lock_guard lock(mutex_);
        if (auto r = settled_locked()) co_return std::move(*r);
        waiter_ = w;
        if (!read_pending_ && !ended_) {
          read_pending_ = true;
          start = true;
        }
      }
      if (start) start_read();
      w->set_on_cancel([weak = std::weak_ptr(self)] {
        if (auto r = weak.lock()) r->cancel_call();
      });
      if (limit && !timer.armed()) {
        auto executor = co_await asio::this_coro::executor;
        timer.arm(executor, *limit, self);
      }
      co_await park(w);
    }
  }

  // Waits until the server has accepted the call (its initial metadata arrived), or for the final
  // status when it refused it.
  Task<std::expected<void, grpc::Status>> accepted(std::shared_ptr<ReadReactor> self, Limit limit) {
    Timer timer;
    for (;;) {
      auto w = std::make_shared<Waiter>();
      {
        std::lock_guard lock(mutex_);
        if (timed_out_) co_return std::unexpected(timed_out_status());
        if (status_ && !status_->ok()) co_return std::unexpected(*status_);
        if ((metadata_done_ && metadata_ok_) || status_) co_return std::expected<void, grpc::Status>();
        waiter_ = w;
      }
      w->set_on_cancel([weak = std::weak_ptr(self)] {
        if (auto r = weak.lock()) r->cancel_call();
      });
      if (limit && !timer.armed()) {
        auto executor = co_await asio::this_coro::executor;
        timer.arm(executor, *limit, self);
      }
      co_await park(w);
    }
  }

  // The call exists only while the hold is kept: once it is given up, gRPC may finish the call and
  // free it, and cancelling through the context then touches freed memory. The hold lock keeps a
  // cancellation and the release apart; it is recursive because gRPC may run a reaction that
  // releases inside TryCancel.
  void cancel_call() {
    std::lock_guard lock(hold_mutex_);
    if (!released_) ctx_->TryCancel();
  }

  // A read may start only while the hold is kept: a refused call gives the hold up in its
  // metadata reaction, and a read started after that may race the call's end and never complete.
  void start_read() {
    {
      std::lock_guard hold(hold_mutex_);
      if (!released_) {
        this->StartRead(&buffer_);
        return;
      }
    }
    std::lock_guard lock(mutex_);
    read_pending_ = false;  // OnDone brings the status
  }

  void time_out() {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mutex_);
      timed_out_ = true;
      w = waiter_;
    }
    cancel_call();
    if (w) w->wake();
  }

  // Gives up the reader's hold on the call, so that gRPC can finish it and call OnDone.
  void release() {
    {
      std::lock_guard lock(hold_mutex_);
      if (released_) return;
      released_ = true;
    }
    this->RemoveHold();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mutex_);
      metadata_done_ = true;
      metadata_ok_ = ok;
      w = waiter_;
    }
    if (w) w->wake();
    // A refused call delivers nothing more: let it finish so that OnDone brings its status.
    if (!ok) release();
  }

  void OnReadDone(bool ok) override {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mutex_);
      read_pending_ = false;
      if (ok) {
        ready_.emplace(std::move(buffer_));
        buffer_ = Response();
        w = waiter_;
      } else {
        ended_ = true;  // the status follows in OnDone
      }
    }
    if (w) w->wake();
    if (!ok) release();
  }

  void OnDone(const grpc::Status& s) override {
    std::shared_ptr<Waiter> w;
    std::shared_ptr<ReadReactor> self;
    {
      std::lock_guard lock(mutex_);
      status_.emplace(s);
      w = waiter_;
      self = std::move(self_);
    }
    if (w) w->wake();
    // `self` may be the last reference: the reactor goes when this reaction returns.
  }

 private:
  // The time limit of one wait. Its handler runs on the waiting task's executor, so it sees the
  // wait's end through `live` even when it was already queued as the wait completed.
  class Timer {
   public:
    ~Timer() { *live_ = false; }
    bool armed() const { return timer_.has_value(); }
    template <class Executor>
    void arm(const Executor& executor, std::chrono::steady_clock::duration limit,
             const std::shared_ptr<ReadReactor>& reactor) {
      timer_.emplace(executor, limit);
      timer_->async_wait([weak = std::weak_ptr(reactor), live = live_](std::error_code ec) {
        if (ec || !*live) return;
        if (auto r = weak.lock()) r->time_out();
      });
    }

   private:
    std::optional<asio::steady_timer> timer_;
    std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
  };

  static grpc::Status timed_out_status() {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, kStreamReadTimedOut);
  }

  // REQUIRES: mutex_ held. What a read returns without waiting, if anything.
  std::optional<Read> settled_locked() {
    if (timed_out_) return Read(std::unexpected(timed_out_status()));
    if (ready_) {
      Read r(std::move(ready_));
      ready_.reset();
      return r;
    }
    if (status_ && !read_pending_) {
      if (status_->ok()) return Read(std::optional<Response>());
      return Read(std::unexpected(*status_));
    }
    return std::nullopt;
  }

  std::unique_ptr<grpc::ClientContext> ctx_;
  std::shared_ptr<const void> request_;
  std::mutex mutex_;
  Response buffer_;  // written by gRPC while a read is pending
  std::optional<Response> ready_;
  std::optional<grpc::Status> status_;
  std::shared_ptr<Waiter> waiter_;
  bool metadata_done_ = false;
  bool metadata_ok_ = false;
  bool read_pending_ = false;
  bool ended_ = false;
  bool timed_out_ = false;
  std::recursive_mutex hold_mutex_;
  bool released_ = false;  // guarded by hold_mutex_
  std::shared_ptr<ReadReactor> self_;  // set from the start of the call until OnDone
};

}  // namespace detail

template <class Response>
class StreamReader {
 public:
  using Read = typename detail::ReadReactor<Response>::Read;

  StreamReader() = default;
  StreamReader(StreamReader&&) noexcept = default;
  StreamReader& operator=(StreamReader&& o) noexcept {
    if (this != &o) {
      close();
      reactor_ = std::move(o.reactor_);
    }
    return *this;
  }
  ~StreamReader() { close(); }

  // Starts the call at once. `start(context, request, reactor)` binds the reactor to the call,
  // typically stub->async()->Method(context, request, reactor); the request lives as long as the
  // call.
  template <class Request, class Start>
  static StreamReader open(std::unique_ptr<grpc::ClientContext> ctx, Request request, Start start) {
    detail::pin_callback_queue();
    auto req = std::make_shared<const Request>(std::move(request));
    auto reactor = std::make_shared<detail::ReadReactor<Response>>(std::move(ctx), req);
    start(reactor->context(), req.get(), reactor.get());
    reactor->begin(reactor);
    StreamReader r;
    r.reactor_ = std::move(reactor);
    return r;
  }

  // The next message; nothing when the server ended the stream with OK; otherwise the status.
  // REQUIRES: one read at a time; the reader outlives the await.
  Task<Read> read(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    auto r = reactor_;
    co_return co_await r->read(r, limit);
  }

  // Waits until the server has accepted the call, or returns the status it refused it with.
  // REQUIRES: the reader outlives the await.
  Task<std::expected<void, grpc::Status>> accepted(
      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    auto r = reactor_;
    co_return co_await r->accepted(r, limit);
  }

  // Cancels the call; reads then yield its final status.
  void cancel() {
    if (reactor_) reactor_->cancel_call();
  }

 private:
  void close() {
    if (!reactor_) return;
    reactor_->cancel_call();
    reactor_->release();
    reactor_.reset();
  }

  std::shared_ptr<detail::ReadReactor<Response>> reactor_;
};

}  // namespace vornix_runtime
