// Suspends the calling task for a while on the runtime's timers. Cancelling the task ends the sleep
// at once (the await throws, unwinding the task).
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "runtime/task.h"

namespace vornix_runtime {

inline Task<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vornix_runtime
