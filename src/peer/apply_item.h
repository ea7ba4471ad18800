// Applying one item of the subscription to a connection, and checking the handshake that every
// subscription begins with.
#pragma once

#include <cstdint>
#include <expected>

#include "peer/connection.h"
#include "peer/peer_error.h"
#include "peer/transactor_client.h"
#include "protocol/pb.h"

namespace vornix_peer {

// Handshakes and heartbeats change nothing; an index basis replaces the published one; a report
// is applied to the replica (see apply_report) and its t published on the basis watch only after
// the new value is in place and the lock released. A report before any handshake is
// PeerError::Protocol "report before handshake"; undecodable datoms are PeerError::Codec.
std::expected<void, PeerError> apply_item(Inner& inner, const pb::SubscribeItem& item);

// Checks the first read of a subscription and installs what its handshake announces: the
// heartbeat interval, the schema and idents (into the installed replica, or a new empty one), the
// index basis. Returns the handshake's basis. The basis watch is not changed.
std::expected<std::uint64_t, PeerError> accept_handshake(Inner& inner,
                                                         TransactorClient::Subscription::Read first);

}  // namespace vornix_peer
