// Runs a few parts of one computation (the builds of a database value's indexes) side by side on the
// read pool, without a thread of their own: the caller runs the first part and every part that no
// pool thread has started by the time it is free, so the parts never wait for a busy pool (nor
// deadlock when the caller is itself a read) and never add threads to those reads already run on.
#pragma once

#include <functional>
#include <span>

namespace vornix_runtime {

// Returns when every task has ended; rethrows the first failure after that.
void run_together(std::span<const std::function<void()>> tasks);

}  // namespace vornix_runtime
