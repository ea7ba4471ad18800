// One transaction report of the subscription applied to a connection's replica.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/datom.h"
#include "core/keyword_interner.h"
#include "db/db.h"
#include "protocol/codec_error.h"

namespace vornix_peer {

// What a report changed, for the record the connection publishes.
struct AppliedReport {
  std::vector<vornix_core::Datom> datoms;
  std::int64_t tx_instant = 0;
};

// Applies report t: decodes its datoms into `interner` (the replica's decoding table, which only
// grows), re-bases `db` on that table when the two differ, applies the transaction and records its
// instant in `tx_instants`. None when t is at or below the value's basis (nothing is decoded). On
// a decoding error `db` and `tx_instants` are unchanged; keywords interned before the error stay in
// `interner`. REQUIRES: the caller holds the replica's write lock.
std::expected<std::optional<AppliedReport>, vornix_protocol::CodecError> apply_report(
    vornix_db::Db& db, vornix_core::KeywordInterner& interner,
    std::map<std::uint64_t, std::int64_t>& tx_instants, std::uint64_t t, std::int64_t tx_instant,
    std::span<const std::uint8_t> datoms);

// The transaction's own instant: the last :db/txInstant asserted on its transaction entity and
// not retracted again, else `fallback`.
std::int64_t report_instant(std::uint64_t t, std::span<const vornix_core::Datom> datoms,
                            std::int64_t fallback);

}  // namespace vornix_peer
