/*
 * Turns database values from an in-process connection into client handles. The operations db, sync
 * and transact each obtain a value from the connection and pass it to snapshot_db, which builds a
 * separate backend fixed to that value. A handle therefore keeps its answers while later
 * transactions go on, and seeing them takes a new handle.
 */
#include "client/local_peer.h"

#include <utility>

#include "client/local_db.h"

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
  // The backend shares the connection, so a handle can still reach the hydrator after the peer
  // itself is dropped.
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

Task<ClientResult<ClientTxReport>> LocalPeer::transact(std::vector<Edn> forms) {
  // Held in the frame so the connection outlives the wait.
  auto conn = conn_;
  auto result = co_await conn->transact(std::move(forms));
  if (!result) co_return std::unexpected(ClientError(std::move(result.error())));
  co_return ClientTxReport{snapshot_db(std::move(result->db)), result->basis_before, result->basis_t,
                           result->tx_instant, std::move(result->tempids)};
}

}  // namespace vornix_client::local
