// The backend of a local peer: answers reads in process for one fixed database value, opening,
// redacting or hiding sealed values through the connection's hydrator. No read makes a network
// call or touches storage.
#pragma once

#include <memory>
#include <string>

#include "client/db.h"
#include "db/db.h"
#include "db/hydrator.h"
#include "peer/connection.h"

namespace vornix_client::local {

class LocalDbBackend final : public DbBackend {
 public:
  LocalDbBackend(vornix_db::Db db, std::string db_name, std::shared_ptr<vornix_peer::Connection> conn)
      : db_(std::move(db)), db_name_(std::move(db_name)), conn_(std::move(conn)) {}

  std::string_view db_name() const override { return db_name_; }
  Task<ClientResult<QueryAnswer>> query(ClientView view, Edn query, std::vector<Edn> args,
                                        std::optional<std::uint64_t> fuel) override;
  Task<ClientResult<Edn>> pull(ClientView view, Edn pattern, Edn entity) override;
  Task<ClientResult<std::vector<DatomRow>>> datoms(ClientView view, std::uint8_t index,
                                                   std::vector<Edn> components, std::uint64_t limit) override;
  Task<ClientResult<ClientDbStats>> stats(ClientView view) override;

  // The value in `view`. Views apply to this backend's own current value, so they never stack.
  vornix_db::Db resolve(const ClientView& view) const;

 private:
  Task<ClientResult<std::shared_ptr<const vornix_db::protect::Hydrator>>> hydrator() const;

  const vornix_db::Db db_;
  const std::string db_name_;
  const std::shared_ptr<vornix_peer::Connection> conn_;  // only for the hydrator
};

// The entity id an entity position names in `db`: a non-negative long, an ident, a lookup ref
// [attr value] or an #eid long; anything else is ClientError::Invalid.
ClientResult<vornix_core::EntityId> resolve_eid(const vornix_db::Db& db, const Edn& entity);

}  // namespace vornix_client::local
