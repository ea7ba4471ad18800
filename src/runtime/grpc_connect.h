// Watching a gRPC channel's connectivity from a task, and what the gRPC adapters share. gRPC
// reports state changes through a completion queue that one runtime thread polls; that thread
// only wakes the waiting task.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>

#include "runtime/task.h"

namespace vornix_runtime {

namespace detail {
// Called before every callback call: keeps gRPC's shared callback queue alive for the process.
void pin_callback_queue();
}  // namespace detail

// Initialises the TLS library that gRPC uses and then has the runtime stopped at exit before that
// library's own exit handler runs: the runtime's threads hold TLS channels until they end, and the
// library frees each thread's state through a key its handler deletes. Called before a channel is
// made; only the first call does anything.
void prepare_channels();

// Waits until the channel's state differs from `last` (true) or `deadline` passes (false).
// Cancelling the task returns at once; gRPC then keeps the channel until the change or the deadline.
Task<bool> wait_for_state_change(std::shared_ptr<grpc::Channel> channel, grpc_connectivity_state last,
                                 std::chrono::system_clock::time_point deadline);

}  // namespace vornix_runtime
