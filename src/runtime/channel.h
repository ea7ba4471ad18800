// A bounded multi-producer, single-consumer channel. Senders wait while it is full, either as tasks
// (send) or as blocking-pool threads (blocking_send); both fail once the receiver is gone, so a
// producer stops at its next send. The receiver sees the end when every sender is gone and the
// queued items are taken.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "runtime/waiter.h"

namespace vornix_runtime {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  // REQUIRES: mutex held. Senders retry on their own, so all of them are woken.
  void wake_senders() {
    for (auto& w : send_waiters) w->wake();
    send_waiters.clear();
    space.notify_all();
  }
  void wake_receiver() {
    if (recv_waiter) recv_waiter->wake();
    recv_waiter.reset();
  }

  std::mutex mutex;
  std::condition_variable space;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::shared_ptr<Waiter> recv_waiter;
  std::vector<std::shared_ptr<Waiter>> send_waiters;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    std::lock_guard lock(st_->mutex);
    ++st_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `v`, waiting while the channel is full; false (and `v` dropped) when the receiver is
  // gone. REQUIRES: the sender outlives the await.
  Task<bool> send(T v) {
    auto st = st_;
    for (;;) {
      auto w = std::make_shared<detail::Waiter>();
      {
        std::lock_guard lock(st->mutex);
        if (!st->receiver_alive) co_return false;
        if (st->items.size() < st->capacity) {
          st->items.push_back(std::move(v));
          st->wake_receiver();
          co_return true;
        }
        st->send_waiters.push_back(w);
      }
      struct Unpark {
        detail::ChannelState<T>* st;
        std::shared_ptr<detail::Waiter> w;
        ~Unpark() {
          std::lock_guard lock(st->mutex);
          std::erase(st->send_waiters, w);
        }
      } unpark{st.get(), w};
      co_await detail::park(w);
    }
  }

  // As send, blocking the calling thread. REQUIRES: not on a worker thread.
  bool blocking_send(T v) {
    std::unique_lock lock(st_->mutex);
    st_->space.wait(lock, [&] { return !st_->receiver_alive || st_->items.size() < st_->capacity; });
    if (!st_->receiver_alive) return false;
    st_->items.push_back(std::move(v));
    st_->wake_receiver();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(st_->mutex);
    return !st_->receiver_alive;
  }

 private:
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    if (--st_->senders == 0) st_->wake_receiver();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next item, or nothing once every sender is gone and the queue is empty. REQUIRES: the
  // receiver outlives the await; one receive at a time.
  Task<std::optional<T>> recv() {
    auto st = st_;
    for (;;) {
      auto w = std::make_shared<detail::Waiter>();
      {
        std::lock_guard lock(st->mutex);
        if (!st->items.empty()) {
          std::optional<T> v(std::move(st->items.front()));
          st->items.pop_front();
          st->wake_senders();
          co_return v;
        }
        if (st->senders == 0) co_return std::nullopt;
        st->recv_waiter = w;
      }
      struct Unpark {
        detail::ChannelState<T>* st;
        ~Unpark() {
          std::lock_guard lock(st->mutex);
          st->recv_waiter.reset();
        }
      } unpark{st.get()};
      co_await detail::park(w);
    }
  }

 private:
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    std::lock_guard lock(st_->mutex);
    st_->receiver_alive = false;
    dropped.swap(st_->items);
    st_->wake_senders();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace vornix_runtime
