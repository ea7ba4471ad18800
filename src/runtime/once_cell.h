// A cell filled at most once, by the first reader that needs it; concurrent readers wait for that
// build and then all see the same contents.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace vornix_runtime {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The contents, or nullptr while the cell is empty.
  const T* get() const noexcept {
    return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // The contents, running build() first when the cell is empty. A build that throws leaves the
  // cell empty for the next reader.
  template <class Build>
  const T& get_or_init(Build&& build) {
    if (const T* v = get()) return *v;
    std::lock_guard lock(mutex_);
    if (!filled_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<Build>(build)());
      filled_.store(true, std::memory_order_release);
    }
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  std::atomic<bool> filled_{false};
};

}  // namespace vornix_runtime
