// The remote peer: no database in process; every read and every transaction is one call to a peer
// server over one channel. db and sync make no call: their handles name the current view, so each
// read is answered at the server's latest basis, while a transaction's db_after is pinned to the
// as-of view at its basis. Nothing is retried and no call has a deadline of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/db.h"
#include "client/peer.h"
#include "client/peer_server_client.h"
#include "peer/connect_config.h"

namespace vornix_client::remote {

// Answers reads through the peer server. Immutable; always held through a shared pointer.
class RemoteDbBackend final : public DbBackend {
 public:
  RemoteDbBackend(PeerServerClient client, std::string db_name)
      : client_(std::move(client)), db_name_(std::move(db_name)) {}

  std::string_view db_name() const override { return db_name_; }
  Task<ClientResult<QueryAnswer>> query(ClientView view, Edn query, std::vector<Edn> args,
                                        std::optional<std::uint64_t> fuel) override;
  Task<ClientResult<Edn>> pull(ClientView view, Edn pattern, Edn entity) override;
  // The server answers for the order and the limit; the rows come back as they arrived.
  Task<ClientResult<std::vector<DatomRow>>> datoms(ClientView view, std::uint8_t index,
                                                   std::vector<Edn> components, std::uint64_t limit) override;
  Task<ClientResult<ClientDbStats>> stats(ClientView view) override;

  const PeerServerClient& client() const { return client_; }

 private:
  const PeerServerClient client_;
  const std::string db_name_;
};

class RemotePeer final : public Peer {
 public:
  explicit RemotePeer(std::shared_ptr<RemoteDbBackend> backend) : backend_(std::move(backend)) {}

  // Parses the endpoint and connects its channel now, within the connect limit. Not an endpoint:
  // ClientError::Protocol "bad endpoint: {}"; no channel: ClientError::Transport.
  static Task<ClientResult<std::shared_ptr<RemotePeer>>> connect(std::string endpoint, std::string database,
                                                                 std::optional<std::string> token,
                                                                 std::optional<vornix_peer::TlsConfig> tls);

  std::string_view db_name() const override { return backend_->db_name(); }
  Task<ClientResult<Db>> db() override;
  Task<ClientResult<ClientTxReport>> transact(std::vector<Edn> forms) override;
  Task<ClientResult<Db>> sync() override;

  const std::shared_ptr<RemoteDbBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<RemoteDbBackend> backend_;
};

}  // namespace vornix_client::remote
