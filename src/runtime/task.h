// The task type of every asynchronous interface: a lazily started coroutine that runs on the
// library's runtime and is abandoned, with what it holds, when its awaiter is destroyed.
#pragma once

#include <asio/awaitable.hpp>

namespace vornix_runtime {

template <class T>
using Task = asio::awaitable<T>;

}  // namespace vornix_runtime
