#include "peer/apply_report.h"

#include <utility>

#include "db/bootstrap.h"
#include "protocol/datoms.h"

namespace vornix_peer {

using vornix_core::Datom;
using vornix_core::EntityId;
using vornix_core::Instant;

std::int64_t report_instant(std::uint64_t t, std::span<const Datom> datoms, std::int64_t fallback) {
  const EntityId tx = EntityId::tx_entity(t);
  std::optional<std::int64_t> candidate;
  for (const Datom& d : datoms) {
    const Instant* at = d.v.get_if<Instant>();
    if (d.e != tx || d.a != vornix_db::bootstrap::kTxInstant || !at) continue;
    if (d.added) {
      candidate = at->millis;
    } else if (candidate && *candidate == at->millis) {
      candidate.reset();
    }
  }
  return candidate.value_or(fallback);
}

std::expected<std::optional<AppliedReport>, vornix_protocol::CodecError> apply_report(
    vornix_db::Db& db, vornix_core::KeywordInterner& interner,
    std::map<std::uint64_t, std::int64_t>& tx_instants, std::uint64_t t, std::int64_t tx_instant,
    std::span<const std::uint8_t> bytes) {
  if (t <= db.basis_t) return std::nullopt;
  auto datoms = vornix_protocol::decode_datoms(bytes, interner);
  if (!datoms) return std::unexpected(std::move(datoms.error()));
  const std::int64_t instant = report_instant(t, *datoms, tx_instant);

  // Re-based whenever the tables differ, not only when this decode grew the interner: a keyword
  // left behind by a failed decode must still resolve once a later report uses it. The idents are
  // the value's own, which hold every name its transactions defined since the handshake.
  if (db.interner->size() != interner.size() || db.interner->next() != interner.next()) {
    db = db.with_naming(*db.idents, interner);
  }
  db = db.with_transaction_at(t, instant, *datoms);
  tx_instants.insert_or_assign(t, instant);
  return AppliedReport{std::move(*datoms), instant};
}

}  // namespace vornix_peer
