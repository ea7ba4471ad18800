// Connection::connect: the published snapshot when storage is configured, then the subscription,
// the handshake and the backfill.
#include <optional>
#include <utility>

#include "peer/apply_item.h"
#include "peer/connection.h"
#include "peer/run_loop.h"
#include "peer/snapshot.h"
#include "peer/transactor_channel.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_peer {

using vornix_runtime::Task;

Task<std::expected<std::shared_ptr<Connection>, PeerError>> Connection::connect(ConnectConfig config) {
  if (config.endpoints.empty()) co_return std::unexpected(PeerError::protocol("no endpoints configured"));
  std::optional<PeerState> initial;
  if (config.storage) {
    auto loaded = co_await load_snapshot(config.storage, config.keyring, config.db_name);
    if (!loaded) co_return std::unexpected(PeerError::Snapshot{std::move(loaded.error())});
    if (*loaded) {
      vornix_db::Db& db = **loaded;
      initial.emplace(PeerState{db, *db.interner, db.schema, *db.idents, {}});
    }
  }
  const std::uint64_t resume_basis = initial ? initial->db.basis_t : 0;
  // Nothing reads storage after the load; see Connection::storage_.
  std::shared_ptr<PeerStorage> storage = std::move(config.storage);

  std::optional<PeerError> pending;
  std::optional<TransactorClient> client;
  std::optional<TransactorClient::Subscription> stream;
  std::size_t position = 0;
  for (std::size_t i = 0; i < config.endpoints.size(); ++i) {
    auto channel = co_await open_channel(config.endpoints[i], config.tls);
    if (!channel) {
      pending.emplace(std::move(channel.error()));
      continue;
    }
    TransactorClient c = make_client(std::move(*channel), config.token);
    pb::SubscribeRequest request;
    request.set_database(config.db_name);
    request.set_protocol_revision(pb::kProtocolRevision);
    request.set_resume_basis_t(resume_basis);
    auto opened = co_await c.subscribe(std::move(request));
    if (!opened) {
      pending.emplace(PeerError::status(std::move(opened.error())));
      continue;
    }
    client.emplace(std::move(c));
    stream.emplace(std::move(*opened));
    position = i;
    break;
  }
  if (!stream) co_return std::unexpected(std::move(*pending));

  auto inner = std::make_shared<Inner>(std::move(config), std::move(initial), resume_basis, std::move(*client), position);
  auto first = co_await stream->read();
  auto target = accept_handshake(*inner, std::move(first));
  if (!target) co_return std::unexpected(std::move(target.error()));

  while (inner->basis.get() < *target) {
    auto read = co_await stream->read();
    if (!read) co_return std::unexpected(PeerError::status(std::move(read.error())));
    if (!*read) co_return std::unexpected(PeerError::protocol("subscription ended during backfill"));
    auto applied = apply_item(*inner, **read);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }

  auto task = vornix_runtime::spawn(run_loop(inner, std::move(stream)));
  co_return std::make_shared<Connection>(std::move(inner), std::move(task), std::move(storage));
}

}  // namespace vornix_peer
