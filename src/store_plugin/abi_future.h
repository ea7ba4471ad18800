// Awaiting a plug-in's future on the host's runtime.
#pragma once

#include <expected>
#include <string>

#include "runtime/task.h"
#include "store_abi/store_abi.h"
#include "store_plugin/abi_values.h"

namespace vornix_store_plugin {

// Polls `future` until it completes, parking between polls until the plug-in wakes the waker it
// was given. The future is dropped exactly once, when the task ends or is abandoned; a waker the
// plug-in still holds stays valid after that. The result is the output of the documented `want`
// kind, or the error text: the plug-in's own, or the host's for a fatal failure or a value of
// another kind.
vornix_runtime::Task<std::expected<Output, std::string>> await_future(vx_future future, vx_value_kind want);

}  // namespace vornix_store_plugin
