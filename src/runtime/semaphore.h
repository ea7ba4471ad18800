// A counting semaphore for tasks. Waiters are served strictly first come, first served (a newcomer
// queues behind them even when a permit is free); a cancelled waiter leaves the queue; a permit is
// an owned value that gives itself back when destroyed. REQUIRES: the semaphore outlives its
// permits and waiters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/task.h"
#include "runtime/waiter.h"

namespace vornix_runtime {

class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    explicit operator bool() const { return sem_ != nullptr; }
    void reset() {
      if (sem_) std::exchange(sem_, nullptr)->release();
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* s) : sem_(s) {}
    Semaphore* sem_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit.
  Task<Permit> acquire() {
    auto w = std::make_shared<detail::Waiter>();
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() && permits_ > 0) {
        --permits_;
        co_return Permit(this);
      }
      queue_.push_back(w);
    }
    // Settles a wait that ends without taking its permit: a cancelled waiter leaves the queue, and
    // a permit granted just as the waiter was cancelled goes to the next in line.
    struct Settle {
      Semaphore* sem;
      std::shared_ptr<detail::Waiter> w;
      bool taken = false;
      ~Settle() {
        if (taken) return;
        std::lock_guard lock(sem->mutex_);
        if (w->wake(asio::error::operation_aborted) || !w->woken_ok())
          std::erase(sem->queue_, w);
        else
          sem->release_locked();
      }
    } settle{this, w};
    co_await detail::park(w);
    settle.taken = true;
    co_return Permit(this);
  }

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() || permits_ == 0) return std::nullopt;
    --permits_;
    return Permit(this);
  }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return permits_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  void release() {
    std::lock_guard lock(mutex_);
    release_locked();
  }
  // Hands the permit to the first waiter still waiting, else returns it to the pool.
  void release_locked() {
    while (!queue_.empty()) {
      auto w = std::move(queue_.front());
      queue_.pop_front();
      if (w->wake()) return;
    }
    ++permits_;
  }

  mutable std::mutex mutex_;
  std::size_t permits_;
  std::deque<std::shared_ptr<detail::Waiter>> queue_;
};

}  // namespace vornix_runtime
