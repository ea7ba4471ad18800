/*
 * Feeds messages of the transactor's subscription into the connection's shared state.
 * accept_handshake takes the first message and makes sure a replica exists; apply_item takes the
 * later ones and moves that replica forward. Both change the replica under state_mutex and send on
 * the watches after the lock is released.
 */
#include "peer/apply_item.h"

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "peer/apply_report.h"
#include "protocol/schema.h"

namespace vornix_peer {

namespace {

// The view borrows the string's storage, so the message must outlive the decode call it is passed
// to.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<void, PeerError> apply_item(Inner& inner, const pb::SubscribeItem& item) {
  switch (item.item_case()) {
    case pb::SubscribeItem::kIndexBasis:
      inner.index_basis.send(item.index_basis().index_basis_t());
      return {};
    case pb::SubscribeItem::kTxReport:
      break;
    default:
      return {};
  }
  const pb::TxReport& r = item.tx_report();
  std::optional<PeerReport> report;
  {
    std::unique_lock lock(inner.state_mutex);
    if (!inner.state) return std::unexpected(PeerError::protocol("report before handshake"));
    PeerState& st = *inner.state;
    auto applied = apply_report(st.db, st.interner, st.tx_instants, r.t(), r.tx_instant(), bytes_of(r.datoms()));
    if (!applied) return std::unexpected(PeerError::Codec{std::move(applied.error())});
    // A report the replica already holds ends here with nothing published: at basis 7, a repeated
    // report 7 is skipped, so a subscription may overlap what was applied before.
    if (!*applied) return {};
    // The record takes its own copy of the database value while the lock is held, so the sends
    // below need nothing from the replica.
    report.emplace(PeerReport{st.db, std::move((*applied)->datoms), r.t(), (*applied)->tx_instant});
  }
  inner.basis.send(r.t());
  inner.reports.send(*report);
  return {};
}

std::expected<std::uint64_t, PeerError> accept_handshake(Inner& inner,
                                                         TransactorClient::Subscription::Read first) {
  if (!first) return std::unexpected(PeerError::status(std::move(first.error())));
  if (!*first || (*first)->item_case() == pb::SubscribeItem::ITEM_NOT_SET) {
    return std::unexpected(PeerError::protocol("subscription ended before handshake"));
  }
  if ((*first)->item_case() != pb::SubscribeItem::kHandshake) {
    return std::unexpected(PeerError::protocol("subscription must begin with a handshake"));
  }
  const pb::Handshake& hs = (*first)->handshake();
  const std::uint64_t local = inner.basis.get();
  // An equal basis is accepted: local 10 and announced 10 return 10, which leaves connect nothing
  // to backfill, while announced 9 is refused.
  if (hs.basis_t() < local) {
    return std::unexpected(PeerError::protocol("published snapshot basis " + std::to_string(local) +
                                               " is newer than transactor basis " + std::to_string(hs.basis_t())));
  }
  // Decoded before anything is stored, so a malformed schema leaves the heartbeat interval,
  // replica and index basis as they were.
  auto decoded = vornix_protocol::decode_schema(bytes_of(hs.schema()));
  if (!decoded) return std::unexpected(PeerError::Codec{std::move(decoded.error())});
  inner.heartbeat_interval_ms.store(hs.heartbeat_interval_ms());
  {
    std::unique_lock lock(inner.state_mutex);
    if (inner.state) {
      // An installed replica keeps its database value, and with it the basis and the idents that
      // apply_report re-bases on.
      inner.state->schema = std::move(decoded->schema);
      inner.state->idents = std::move(decoded->idents);
    } else {
      PeerState st;
      // Has to come before the moves below, which take the schema and idents out of `decoded`.
      st.db = vornix_db::Db::make(decoded->schema).with_naming(decoded->idents, st.interner);
      st.schema = std::move(decoded->schema);
      st.idents = std::move(decoded->idents);
      inner.state.emplace(std::move(st));
    }
  }
  inner.index_basis.send(hs.index_basis_t());
  return hs.basis_t();
}

}  // namespace vornix_peer
