// Runs one task to completion on a private single-threaded context: for tests of asynchronous
// interfaces that need no runtime of their own.
#pragma once

#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "runtime/task.h"

namespace vornix_test {

// co_spawn needs a default-constructible result, which a result holding a key is not: the task's
// result travels in an optional.
template <class T>
T run_task(vornix_runtime::Task<T> task) {
  asio::io_context ctx;
  auto wrapped = [](vornix_runtime::Task<T> t) -> vornix_runtime::Task<std::optional<T>> {
    co_return co_await std::move(t);
  };
  auto future = asio::co_spawn(ctx, wrapped(std::move(task)), asio::use_future);
  ctx.run();
  return *future.get();
}

}  // namespace vornix_test
