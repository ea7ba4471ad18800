// Runs a blocking job on the runtime's blocking pool and awaits its result. A job that throws, or
// that the pool drops without running, gives a BlockingError instead of its result. Cancelling the
// awaiting task returns at once: a job not yet started is skipped, one already running finishes
// unobserved (it must own what it uses, hence `job` is taken by value).
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/waiter.h"

namespace vornix_runtime {

struct BlockingError {
  enum class Kind { Cancelled, Failed };
  Kind kind = Kind::Cancelled;
  std::string message;  // what the job threw, for Failed

  // "blocking task was cancelled" or "blocking task failed: {message}"
  std::string to_string() const;
};

namespace detail {

template <class R>
struct BlockingState {
  std::mutex mutex;
  std::optional<std::expected<R, BlockingError>> result;
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  std::atomic<bool> abandoned{false};

  void finish(std::expected<R, BlockingError> r) {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result.emplace(std::move(r));
    }
    waiter->wake();
  }
};

// Owns the job on its way through the pool; destroyed unrun, it reports the job cancelled.
template <class F, class R>
struct BlockingJob {
  F job;
  std::shared_ptr<BlockingState<R>> st;

  BlockingJob(F f, std::shared_ptr<BlockingState<R>> s) : job(std::move(f)), st(std::move(s)) {}
  BlockingJob(BlockingJob&&) = default;
  ~BlockingJob() {
    if (st) st->finish(std::unexpected(BlockingError{BlockingError::Kind::Cancelled, {}}));
  }

  void operator()() {
    auto s = std::move(st);
    if (s->abandoned.load(std::memory_order_acquire)) {
      s->finish(std::unexpected(BlockingError{BlockingError::Kind::Cancelled, {}}));
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        s->finish({});
      } else {
        s->finish(job());
      }
    } catch (const std::exception& e) {
      s->finish(std::unexpected(BlockingError{BlockingError::Kind::Failed, e.what()}));
    } catch (...) {
      s->finish(std::unexpected(BlockingError{BlockingError::Kind::Failed, "unknown exception"}));
    }
  }
};

}  // namespace detail

template <class F>
Task<std::expected<std::invoke_result_t<F&>, BlockingError>> run_blocking(F job) {
  using R = std::invoke_result_t<F&>;
  auto st = std::make_shared<detail::BlockingState<R>>();
  struct Abandon {
    detail::BlockingState<R>* st;
    ~Abandon() { st->abandoned.store(true, std::memory_order_release); }
  } abandon{st.get()};
  submit_blocking(detail::BlockingJob<F, R>(std::move(job), st));
  co_await detail::park(st->waiter);
  std::lock_guard lock(st->mutex);
  co_return std::move(*st->result);
}

}  // namespace vornix_runtime
