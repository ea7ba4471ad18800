// Connection::connect: the published snapshot when storage is configured, then the subscription,
// the handshake and the backfill.
#include <chrono>
#include <optional>
#include <utility>

#include "peer/apply_item.h"
#include "peer/connection.h"
#include "peer/run_loop.h"
#include "peer/snapshot.h"
#include "runtime/grpc_stream.h"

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

  // Endpoints in list order. One that refuses, or that does not answer in time, leaves its error
  // pending and the next is tried; the state its handshake and backfill installed stays, and the
  // next subscription resumes from it. Any other failure of the handshake or backfill ends the call.
  const std::chrono::steady_clock::duration first_answer = config.connect_timeout;
  std::shared_ptr<Inner> inner;
  std::optional<PeerError> pending;
  std::optional<TransactorClient::Subscription> stream;
  const std::size_t endpoints = config.endpoints.size();  // `config` moves into the state on the way
  for (std::size_t i = 0; i < endpoints && !stream; ++i) {
    const ConnectConfig& cfg = inner ? inner->config : config;
    auto opened = co_await open_subscription(cfg, i, inner ? inner->basis.get() : resume_basis);
    if (!opened) {
      pending.emplace(std::move(opened.error()));
      continue;
    }
    if (inner) {
      inner->replace_client(std::move(opened->client));
      inner->endpoint_index.store(i);
    } else {
      inner = std::make_shared<Inner>(std::move(config), std::move(initial), resume_basis,
                                      std::move(opened->client), i);
    }
    auto first = co_await opened->stream.read(first_answer);
    if (!first && vornix_runtime::is_read_time_out(first.error())) {
      pending.emplace(PeerError::status(std::move(first.error())));
      continue;
    }
    auto target = accept_handshake(*inner, std::move(first));
    if (!target) co_return std::unexpected(std::move(target.error()));

    bool answered = true;
    BackfillLimit backfill(first_answer, inner->basis.get());
    while (inner->basis.get() < *target) {
      auto read = co_await opened->stream.read(backfill.left());
      if (!read && vornix_runtime::is_read_time_out(read.error())) {
        pending.emplace(PeerError::status(std::move(read.error())));
        answered = false;
        break;
      }
      if (!read) co_return std::unexpected(PeerError::status(std::move(read.error())));
      if (!*read) co_return std::unexpected(PeerError::protocol("subscription ended during backfill"));
      auto applied = apply_item(*inner, **read);
      if (!applied) co_return std::unexpected(std::move(applied.error()));
      backfill.seen(inner->basis.get());
    }
    if (answered) stream.emplace(std::move(opened->stream));
  }
  if (!stream) co_return std::unexpected(std::move(*pending));

  auto task = vornix_runtime::spawn(run_loop(inner, std::move(stream)));
  co_return std::make_shared<Connection>(std::move(inner), std::move(task), std::move(storage));
}

}  // namespace vornix_peer
