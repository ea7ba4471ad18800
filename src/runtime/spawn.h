// Spawning tasks on the worker pool. Each spawned task runs on a strand of its own; its handle can
// cancel it (the cancellation reaches whatever the task is awaiting, on that strand, and unwinds it),
// await its end from another task, or block a non-worker thread until it ends. Dropping the handle
// detaches the task. A task that throws, or is cancelled, ends with a JoinError value.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/waiter.h"

namespace vornix_runtime {

struct JoinError {
  enum class Kind { Cancelled, Failed };
  Kind kind = Kind::Cancelled;
  std::string message;  // what the task threw, for Failed

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  // "task was cancelled" or "task failed: {message}"
  std::string to_string() const;
};

namespace detail {

template <class T>
struct SpawnState {
  using Result = std::expected<T, JoinError>;

  explicit SpawnState(asio::strand<asio::thread_pool::executor_type> s) : strand(std::move(s)) {}

  void finish(Result r) {
    std::shared_ptr<Waiter> joiner;
    {
      std::lock_guard lock(mutex);
      result.emplace(std::move(r));
      joiner = std::move(this->joiner);
    }
    done.notify_all();
    if (joiner) joiner->wake();
  }

  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result> result;
  std::shared_ptr<Waiter> joiner;
  std::atomic<bool> cancel_requested{false};
  asio::cancellation_signal signal;  // emitted only on `strand`
  asio::strand<asio::thread_pool::executor_type> strand;
};

template <class T>
Task<void> run_spawned(Task<T> task, std::shared_ptr<SpawnState<T>> st) {
  std::optional<typename SpawnState<T>::Result> r;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      r.emplace();
    } else {
      r.emplace(co_await std::move(task));
    }
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted && st->cancel_requested.load())
      r.emplace(std::unexpected(JoinError{JoinError::Kind::Cancelled, {}}));
    else
      r.emplace(std::unexpected(JoinError{JoinError::Kind::Failed, e.what()}));
  } catch (const std::exception& e) {
    r.emplace(std::unexpected(JoinError{JoinError::Kind::Failed, e.what()}));
  } catch (...) {
    r.emplace(std::unexpected(JoinError{JoinError::Kind::Failed, "unknown exception"}));
  }
  st->finish(std::move(*r));
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  using Result = std::expected<T, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::SpawnState<T>> st) : st_(std::move(st)) {}

  // Requests cancellation; safe from any thread, any number of times, also after the end. In a
  // child forked after the runtime started it does nothing: the task is the parent's, and its
  // strand's lock may have been held by a thread that did not come along.
  void cancel() const {
    if (!st_ || started_in_other_process()) return;
    st_->cancel_requested.store(true);
    asio::post(st_->strand, [st = st_] { st->signal.emit(asio::cancellation_type::terminal); });
  }

  bool is_finished() const {
    std::lock_guard lock(st_->mutex);
    return st_->result.has_value();
  }

  // Awaits the task's end and takes its result. REQUIRES: called at most once per task (join or
  // wait), and the handle outlives the await.
  Task<Result> join() {
    auto st = st_;
    auto w = std::make_shared<detail::Waiter>();
    {
      std::lock_guard lock(st->mutex);
      if (!st->result) st->joiner = w;
    }
    struct Unregister {
      detail::SpawnState<T>* st;
      ~Unregister() {
        std::lock_guard lock(st->mutex);
        st->joiner.reset();
      }
    } unregister{st.get()};
    if (!w->fired() && !is_finished()) co_await detail::park(w);
    std::lock_guard lock(st->mutex);
    co_return std::move(*st->result);
  }

  // Blocks the calling thread until the task ends and takes its result. REQUIRES: not called on a
  // worker thread (the task may need it), at most once per task.
  Result wait() {
    std::unique_lock lock(st_->mutex);
    st_->done.wait(lock, [&] { return st_->result.has_value(); });
    return std::move(*st_->result);
  }

 private:
  std::shared_ptr<detail::SpawnState<T>> st_;
};

// Starts `task` at once on the worker pool; after shutdown the task is dropped unrun and its
// handle reports it cancelled.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  auto st = std::make_shared<detail::SpawnState<T>>(make_strand());
  if (is_shut_down()) {
    st->finish(std::unexpected(JoinError{JoinError::Kind::Cancelled, {}}));
    return JoinHandle<T>(std::move(st));
  }
  asio::co_spawn(st->strand, detail::run_spawned<T>(std::move(task), st),
                 asio::bind_cancellation_slot(st->signal.slot(), asio::detached));
  return JoinHandle<T>(std::move(st));
}

// Runs `task` on the worker pool and blocks until it ends. REQUIRES: not on a worker thread.
template <class T>
std::expected<T, JoinError> block_on(Task<T> task) {
  return spawn(std::move(task)).wait();
}

}  // namespace vornix_runtime
