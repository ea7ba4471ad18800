// The background task that keeps a connection's value current: it reads the subscription, applies
// each item, and after a failure sleeps and resubscribes, to the same endpoint after an
// established stream broke and to the next one after a failed attempt. It never ends by itself and
// reports nothing; it ends when its task is cancelled.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "peer/connection.h"
#include "peer/peer_error.h"
#include "peer/transactor_client.h"
#include "runtime/task.h"

namespace vornix_peer {

// The read time-out as a duration the runtime's timers can hold; none for no limit, also when the
// time-out is too far away to represent.
std::optional<std::chrono::steady_clock::duration> read_limit(const Inner& inner);

// One attempt at endpoints[index mod n]: channel, client, Subscribe from the current basis, and the
// handshake, read with the run loop's read time-out so that an endpoint that accepts and stays
// silent cannot hold the loop. On success the endpoint's position is stored, the client replaced,
// and the open stream returned.
vornix_runtime::Task<std::expected<TransactorClient::Subscription, PeerError>> reconnect(
    std::shared_ptr<Inner> inner, std::size_t index);

vornix_runtime::Task<void> run_loop(std::shared_ptr<Inner> inner,
                                    std::optional<TransactorClient::Subscription> stream);

}  // namespace vornix_peer
