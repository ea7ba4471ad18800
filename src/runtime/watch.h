// A watch channel: one current value that one owner replaces, and receivers that read it and await
// its next change. Receivers see only the latest value (intermediate ones may be skipped) but never
// miss that a change happened. Destroying the Watch closes the channel: waiting receivers wake and
// learn that no further value will come.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "runtime/waiter.h"

namespace vornix_runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}

  void unpark(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mutex);
    std::erase(waiters, w);
  }

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mutex);
    seen_ = st_->version;
  }

  // A copy of the current value, which from now on counts as seen.
  T get() {
    std::lock_guard lock(st_->mutex);
    seen_ = st_->version;
    return st_->value;
  }

  // Waits until a value newer than the last one seen is present (true; it now counts as seen) or
  // the channel is closed with nothing newer (false). REQUIRES: the receiver outlives the await.
  Task<bool> changed() {
    auto st = st_;
    for (;;) {
      auto w = std::make_shared<detail::Waiter>();
      {
        std::lock_guard lock(st->mutex);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (st->closed) co_return false;
        st->waiters.push_back(w);
      }
      struct Unpark {
        detail::WatchState<T>* st;
        std::shared_ptr<detail::Waiter> w;
        ~Unpark() { st->unpark(w); }
      } unpark{st.get(), w};
      co_await detail::park(w);
    }
  }

  bool is_closed() const {
    std::lock_guard lock(st_->mutex);
    return st_->closed;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      close();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Watch() { close(); }

  // Replaces the value and wakes every waiting receiver.
  void send(T v) {
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    {
      std::lock_guard lock(st_->mutex);
      st_->value = std::move(v);
      ++st_->version;
      waiters.swap(st_->waiters);
    }
    for (auto& w : waiters) w->wake();
  }

  T get() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }

  // Receivers parked in changed() right now; for tests and diagnostics.
  std::size_t waiting() const {
    std::lock_guard lock(st_->mutex);
    return st_->waiters.size();
  }

 private:
  void close() {
    if (!st_) return;
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    {
      std::lock_guard lock(st_->mutex);
      st_->closed = true;
      waiters.swap(st_->waiters);
    }
    for (auto& w : waiters) w->wake();
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

}  // namespace vornix_runtime
