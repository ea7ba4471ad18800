// A cell that one task fills, at most once, for every task that needs it. Builders take turns on a
// one-permit semaphore, so concurrent first readers cause one build and then share its value; a
// build that fails or is cancelled gives the permit back and leaves the cell empty for the next
// reader. REQUIRES: the cell outlives its readers' awaits.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/semaphore.h"
#include "runtime/task.h"

namespace vornix_runtime {

template <class T>
class AsyncOnceCell {
 public:
  AsyncOnceCell() = default;
  AsyncOnceCell(const AsyncOnceCell&) = delete;
  AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

  // The contents, or nullptr while the cell is empty.
  const T* get() const noexcept {
    return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // A copy of the contents, running `build` (returning Task<std::expected<T, E>>) first when the
  // cell is empty; a failed build's error is returned and the cell stays empty.
  template <class Build>
  auto get_or_try_init(Build build)
      -> Task<std::expected<T, typename std::invoke_result_t<Build&>::value_type::error_type>> {
    if (const T* v = get()) co_return *v;
    auto permit = co_await permit_.acquire();
    if (const T* v = get()) co_return *v;
    auto built = co_await build();
    if (!built) co_return std::unexpected(std::move(built.error()));
    value_.emplace(std::move(*built));
    filled_.store(true, std::memory_order_release);
    co_return *value_;
  }

 private:
  Semaphore permit_{1};
  std::optional<T> value_;
  std::atomic<bool> filled_{false};
};

}  // namespace vornix_runtime
