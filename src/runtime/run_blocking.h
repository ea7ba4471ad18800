// Runs a blocking job on the runtime's blocking pool (or its read pool) and awaits its result. A job that throws, or
// that the pool drops without running, gives a BlockingError instead of its result. Cancelling the
// awaiting task returns at once: a job not yet started is skipped, one already running finishes
// unobserved (it must own what it uses, hence `job` is taken by value). A job that takes a
// std::stop_token sees a stop requested once its awaiter is gone, so long work can end early.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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
  std::string message;            // what the job threw, for Failed
  std::exception_ptr exception;  // the same, for callers that rethrow it

  // "blocking task was cancelled" or "blocking task failed: {message}"
  std::string to_string() const;
};

namespace detail {

template <class R>
struct BlockingState {
  std::mutex mutex;
  std::optional<std::expected<R, BlockingError>> result;
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  std::stop_source abandoned;  // stop is requested when the awaiter goes

  void finish(std::expected<R, BlockingError> r) {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result.emplace(std::move(r));
    }
    waiter->wake();
  }
};

// What a job returns, whether or not it takes a stop token.
template <class F, bool = std::is_invocable_v<F&, std::stop_token>>
struct BlockingResultOf {
  using type = std::invoke_result_t<F&>;
};
template <class F>
struct BlockingResultOf<F, true> {
  using type = std::invoke_result_t<F&, std::stop_token>;
};
template <class F>
using BlockingResult = typename BlockingResultOf<F>::type;

// Owns the job on its way through the pool; destroyed unrun, it reports the job cancelled.
template <class F, class R>
struct BlockingJob {
  F job;
  std::shared_ptr<BlockingState<R>> st;

  BlockingJob(F f, std::shared_ptr<BlockingState<R>> s) : job(std::move(f)), st(std::move(s)) {}
  BlockingJob(BlockingJob&&) = default;
  ~BlockingJob() {
    if (st) st->finish(std::unexpected(BlockingError{BlockingError::Kind::Cancelled, {}, {}}));
  }

  void operator()() {
    auto s = std::move(st);
    if (s->abandoned.stop_requested()) {
      s->finish(std::unexpected(BlockingError{BlockingError::Kind::Cancelled, {}, {}}));
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        call(*s);
        s->finish({});
      } else {
        s->finish(call(*s));
      }
    } catch (const std::exception& e) {
      s->finish(std::unexpected(BlockingError{BlockingError::Kind::Failed, e.what(), std::current_exception()}));
    } catch (...) {
      s->finish(std::unexpected(
          BlockingError{BlockingError::Kind::Failed, "unknown exception", std::current_exception()}));
    }
  }

 private:
  R call(BlockingState<R>& s) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return job(s.abandoned.get_token());
    } else {
      return job();
    }
  }
};

using Submit = void (*)(std::move_only_function<void()>);

template <class F>
Task<std::expected<BlockingResult<F>, BlockingError>> run_submitted(F job, Submit submit) {
  using R = BlockingResult<F>;
  auto st = std::make_shared<BlockingState<R>>();
  struct Abandon {
    BlockingState<R>* st;
    ~Abandon() { st->abandoned.request_stop(); }
  } abandon{st.get()};
  submit(BlockingJob<F, R>(std::move(job), st));
  co_await park(st->waiter);
  std::lock_guard lock(st->mutex);
  co_return std::move(*st->result);
}

}  // namespace detail

template <class F>
Task<std::expected<detail::BlockingResult<F>, BlockingError>> run_blocking(F job) {
  return detail::run_submitted(std::move(job), &submit_blocking);
}

// The same on the read pool (see submit_read).
template <class F>
Task<std::expected<detail::BlockingResult<F>, BlockingError>> run_on_read_pool(F job) {
  return detail::run_submitted(std::move(job), &submit_read);
}

}  // namespace vornix_runtime
