// The connection's hydrator, built once on first demand.
#include <shared_mutex>
#include <utility>

#include "crypt/key_id.h"
#include "peer/connection.h"

namespace vornix_peer {

using vornix_db::protect::Hydrator;
using vornix_runtime::Task;

Task<std::expected<std::shared_ptr<const Hydrator>, PeerError>> Connection::hydrator() const {
  // The build holds its own reference to the shared state, which therefore outlives the Connection
  // if that is dropped while a key request is pending.
  auto inner = inner_;
  auto build = [inner]() -> Task<std::expected<std::shared_ptr<const Hydrator>, PeerError>> {
    vornix_db::protect::KeyMap keys;
    const auto& keyring = inner->config.keyring;
    if (keyring) {
      vornix_core::Schema schema;
      {
        // The schema is copied so that the lock is released before the loop, which suspends at
        // each key request.
        std::shared_lock lock(inner->state_mutex);
        schema = inner->state->db.schema;
      }
      // Only each class's current epoch; requests go one after another, in class order.
      for (const auto& [id, cls] : schema.classes) {
        auto key_id = vornix_crypt::KeyId::make(cls.key_id);
        if (!key_id) co_return std::unexpected(PeerError::protocol(key_id.error().to_string()));
        auto key = co_await keyring->class_key(std::move(*key_id), cls.current_epoch);
        // A class for which the keyring yields no key is left out of the map and the build goes
        // on, whereas a key id that KeyId::make rejects ends it with an error.
        if (key) {
          keys.emplace(std::pair{id, cls.current_epoch},
                       std::make_shared<const vornix_crypt::SecretKey>(std::move(*key)));
        }
      }
    }
    co_return std::make_shared<const Hydrator>(std::move(keys));
  };
  co_return co_await inner->hydrator.get_or_try_init(std::move(build));
}

}  // namespace vornix_peer
