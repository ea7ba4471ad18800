// Submitting transactions: the result of one, which failures may be sent again, and the reading of
// the transactor's temporary ids. The submission itself is Connection::transact_at.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>

#include "core/ids.h"
#include "db/db.h"
#include "peer/peer_error.h"

namespace vornix_peer {

// Temporary-id text -> the entity the transactor gave it.
using TempIds = std::map<std::string, vornix_core::EntityId>;

struct TxResult {
  vornix_db::Db db;  // the connection's value once it held the transaction; may hold later ones too
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  std::int64_t tx_instant = 0;  // milliseconds since the Unix epoch
  TempIds tempids;
};

// Whether a failed attempt may be sent again unchanged: a transport failure, a transactor that is
// on standby or deposed (FailedPrecondition), or one that could not be reached (Unavailable whose
// message says "connect"). Messages are matched case-sensitively.
bool retry_is_safe(const PeerError& error);

// The reply's temporary ids: a map of strings to non-negative longs; a later equal key wins.
std::expected<TempIds, PeerError> decode_tempids(std::span<const std::uint8_t> bytes);

}  // namespace vornix_peer
