// The background task that keeps a connection's value current: it reads the subscription, applies
// each item, and after a failure sleeps and resubscribes, to the same endpoint after an
// established stream broke and to the next one after a failed attempt. It never ends by itself and
// reports nothing; it ends when its task is cancelled.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// A subscription the transactor has accepted, and the client it was opened with.
struct OpenSubscription {
  TransactorClient client;
  TransactorClient::Subscription stream;
};

// Channel, client and Subscribe at endpoints[at] from `resume_basis`, waiting for the response
// headers no longer than the connect time-out.
vornix_runtime::Task<std::expected<OpenSubscription, PeerError>> open_subscription(const ConnectConfig& cfg,
                                                                                   std::size_t at,
                                                                                   std::uint64_t resume_basis);

// How long a backfill may wait for its next report: the connect time-out, counted from the
// handshake or from the last report that raised the basis. Heartbeats and items that change
// nothing are no progress, so a transactor that keeps the stream alive without catching it up
// cannot hold it either.
class BackfillLimit {
 public:
  using Clock = std::chrono::steady_clock;
  BackfillLimit(Clock::duration limit, std::uint64_t basis)
      : limit_(limit), basis_(basis), deadline_(Clock::now() + limit) {}
  // What is left for the next read; zero once the limit has passed.
  Clock::duration left() const { return std::max(deadline_ - Clock::now(), Clock::duration::zero()); }
  // Starts the limit again when the basis has moved past the last one seen.
  void seen(std::uint64_t basis) {
    if (basis <= basis_) return;
    basis_ = basis;
    deadline_ = Clock::now() + limit_;
  }

 private:
  Clock::duration limit_;
  std::uint64_t basis_;
  Clock::time_point deadline_;
};

// A resubscription whose handshake was accepted, and the basis that handshake announced.
struct Resubscription {
  TransactorClient::Subscription stream;
  std::uint64_t handshake_basis = 0;
};

// One attempt at endpoints[index mod n]: a subscription from the current basis and its handshake,
// read within the connect time-out so that an endpoint that accepts and stays silent cannot hold
// the loop. On success the endpoint's position is stored and the client replaced.
vornix_runtime::Task<std::expected<Resubscription, PeerError>> reconnect(std::shared_ptr<Inner> inner,
                                                                         std::size_t index);

vornix_runtime::Task<void> run_loop(std::shared_ptr<Inner> inner,
                                    std::optional<TransactorClient::Subscription> stream);

}  // namespace vornix_peer
