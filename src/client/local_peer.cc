#include "client/local_peer.h"

#include <utility>

#include "client/local_db.h"
#include "protocol/codec.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_client::local {

Task<ClientResult<std::shared_ptr<LocalPeer>>> LocalPeer::connect(vornix_peer::ConnectConfig config) {
  auto conn = co_await vornix_peer::Connection::connect(std::move(config));
  if (!conn) co_return std::unexpected(ClientError(std::move(conn.error())));
  co_return std::make_shared<LocalPeer>(std::move(*conn));
}

std::string_view LocalPeer::db_name() const { return conn_->inner()->config.db_name; }

Db LocalPeer::snapshot_db(vornix_db::Db db) const {
  auto backend = std::make_shared<LocalDbBackend>(std::move(db), std::string(db_name()), conn_);
  return Db(ClientView{}, std::move(backend));
}

Task<ClientResult<Db>> LocalPeer::db() { co_return snapshot_db(conn_->db()); }

Task<ClientResult<Db>> LocalPeer::sync() {
  auto conn = conn_;
  auto db = co_await conn->sync();
  if (!db) co_return std::unexpected(ClientError(std::move(db.error())));
  co_return snapshot_db(std::move(*db));
}

// TEMPORARY until the connection submits transactions itself: one call, no sealing, no retry.
Task<ClientResult<ClientTxReport>> LocalPeer::transact(std::vector<Edn> forms) {
  auto conn = conn_;
  vornix_peer::pb::TransactRequest request;
  request.set_database(std::string(db_name()));
  request.set_protocol_revision(3);
  auto bytes = vornix_protocol::encode_edn(Edn::make_vector(std::move(forms)));
  request.set_forms(std::string(bytes.begin(), bytes.end()));
  auto client = conn->inner()->copy_client();
  auto answer = co_await client.transact(std::move(request));
  if (!answer) co_return std::unexpected(ClientError(vornix_peer::PeerError::status(std::move(answer.error()))));
  const std::string& raw = answer->tempids();
  auto map = vornix_protocol::decode_edn(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  if (!map) co_return std::unexpected(ClientError(vornix_peer::PeerError(vornix_peer::PeerError::Codec{map.error()})));
  std::map<std::string, vornix_core::EntityId> tempids;
  if (map->is(Edn::Kind::Map)) {
    for (const auto& [k, v] : map->pairs()) {
      if (k.is(Edn::Kind::Str) && v.is(Edn::Kind::Long)) tempids.insert_or_assign(k.as_str(), vornix_core::EntityId(static_cast<std::uint64_t>(v.as_long())));
    }
  }
  auto db = co_await conn->sync_to(answer->basis_t());
  if (!db) co_return std::unexpected(ClientError(std::move(db.error())));
  co_return ClientTxReport{snapshot_db(std::move(*db)), answer->basis_before(), answer->basis_t(),
                           answer->tx_instant(), std::move(tempids)};
}

}  // namespace vornix_client::local
