// Waiting for a basis, and asking the transactor for its own.
#include <shared_mutex>
#include <utility>

#include "peer/connection.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_peer {

using vornix_runtime::Task;

Task<std::expected<vornix_db::Db, PeerError>> Connection::sync_to(std::uint64_t t) const {
  auto inner = inner_;
  auto basis = inner->basis.subscribe();
  for (;;) {
    if (basis.get() >= t) {
      std::shared_lock lock(inner->state_mutex);
      co_return inner->state->db;
    }
    bool changed = co_await basis.changed();
    if (!changed) co_return std::unexpected(PeerError::Closed{});
  }
}

Task<std::expected<vornix_db::Db, PeerError>> Connection::sync() const {
  auto inner = inner_;
  TransactorClient client = inner->copy_client();
  pb::SyncRequest request;
  request.set_database(inner->config.db_name);
  auto answer = co_await client.sync(std::move(request));
  if (!answer) co_return std::unexpected(PeerError::status(std::move(answer.error())));
  co_return co_await sync_to(answer->basis_t());
}

}  // namespace vornix_peer
