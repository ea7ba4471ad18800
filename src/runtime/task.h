// The task type of every asynchronous interface: a lazily started coroutine that runs on the
// library's runtime and is abandoned, with what it holds, when its awaiter is destroyed.
// Two g++ 12 coroutine faults shape how tasks are written here:
// - a co_await written directly in an if, while or switch condition is miscompiled (the resumed
//   coroutine reaches an unreachable trap): bind the awaited result to a local first;
// - a lambda or other aggregate temporary in a full-expression that contains co_await is destroyed
//   twice: name it in a statement of its own (`auto job = [..] {..};`) and pass std::move(job).
#pragma once

#include <asio/awaitable.hpp>

namespace vornix_runtime {

template <class T>
using Task = asio::awaitable<T>;

}  // namespace vornix_runtime
