// How the built-in stores do their work: one job on the runtime's blocking pool, whose own
// StoreResult is returned; a job that fails or is cancelled gives StoreError::BlockingTask with the
// runtime's text. The job must own everything it uses (it may still run after its caller left).
#pragma once

#include <type_traits>
#include <utility>

#include "runtime/run_blocking.h"
#include "runtime/task.h"
#include "store/store_error.h"

namespace vornix_store {

template <class F>
vornix_runtime::Task<std::invoke_result_t<F&>> run_blocking(F job) {
  auto result = co_await vornix_runtime::run_blocking(std::move(job));
  if (!result) co_return std::unexpected(StoreError(StoreError::BlockingTask{result.error().to_string()}));
  co_return std::move(*result);
}

}  // namespace vornix_store
