// Runs a store task on the runtime's own worker pool and blocks the calling thread until it ends.
// Store jobs finish on blocking-pool threads; waking a task that lives on a private io_context
// from there races with that context's destruction, while the runtime's pools live on.
#pragma once

#include <stdexcept>
#include <utility>

#include "runtime/spawn.h"
#include "runtime/task.h"

namespace vornix_test {

template <class T>
T run_store_task(vornix_runtime::Task<T> task) {
  auto result = vornix_runtime::block_on(std::move(task));
  if (!result) throw std::runtime_error(result.error().to_string());
  return std::move(*result);
}

}  // namespace vornix_test
