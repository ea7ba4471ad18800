// The local peer: database handles over an in-process connection to a transactor, read here by
// LocalDbBackend; sync and transact go to the connection.
#pragma once

#include <memory>

#include "client/peer.h"
#include "peer/connect_config.h"
#include "peer/connection.h"

namespace vornix_client::local {

class LocalPeer final : public Peer {
 public:
  explicit LocalPeer(std::shared_ptr<vornix_peer::Connection> conn) : conn_(std::move(conn)) {}

  // Opens the connection (establishment, backfill, run loop).
  static Task<ClientResult<std::shared_ptr<LocalPeer>>> connect(vornix_peer::ConnectConfig config);

  std::string_view db_name() const override;
  Task<ClientResult<Db>> db() override;
  Task<ClientResult<ClientTxReport>> transact(std::vector<Edn> forms) override;
  Task<ClientResult<Db>> sync() override;

  // A current-view handle over a new snapshot of `db`; cannot fail.
  Db snapshot_db(vornix_db::Db db) const;

  const std::shared_ptr<vornix_peer::Connection>& connection() const { return conn_; }

 private:
  std::shared_ptr<vornix_peer::Connection> conn_;
};

}  // namespace vornix_client::local
