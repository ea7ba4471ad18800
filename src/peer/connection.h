// A live local connection and its shared state. The state is shared by the connection's holders
// and its background run-loop task: the replica sits behind a reader-writer lock held only around
// synchronous work (readers copy the database value), the basis and index basis are watch channels
// published after the replica is in place, the transactor client is copied or replaced under its
// mutex, and the heartbeat interval and endpoint position are atomics. No lock is held across an
// await. Dropping the Connection aborts the run loop; the task's own reference keeps the state
// alive until it has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/datom.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/db.h"
#include "db/hydrator.h"
#include "db/idents.h"
#include "edn/edn.h"
#include "peer/connect_config.h"
#include "peer/peer_error.h"
#include "peer/transact.h"
#include "peer/transactor_client.h"
#include "runtime/async_once_cell.h"
#include "runtime/spawn.h"
#include "runtime/watch.h"

namespace vornix_peer {

// The installed replica.
struct PeerState {
  vornix_db::Db db;
  vornix_core::KeywordInterner interner;  // report datoms are decoded into it
  vornix_core::Schema schema;             // of the latest handshake
  vornix_db::Idents idents;               // of the latest handshake
  std::map<std::uint64_t, std::int64_t> tx_instants;  // basis t -> instant (ms) applied here
};

// What is published for every applied transaction.
struct PeerReport {
  vornix_db::Db db;
  std::vector<vornix_core::Datom> datoms;
  std::uint64_t t = 0;
  std::int64_t tx_instant = 0;
};

// The sending side of the report channel. The library keeps no receiver, so a send always finds
// nobody listening and the report is dropped.
struct ReportSender {
  static constexpr std::size_t kCapacity = 1024;
  bool send(const PeerReport&) const { return false; }
};

// A read time-out in whole milliseconds; wide enough for three times any announced interval.
using ReadTimeout = std::chrono::duration<std::uint64_t, std::milli>;

struct Inner {
  Inner(ConnectConfig cfg, std::optional<PeerState> initial, std::uint64_t resume_basis, TransactorClient c,
        std::size_t endpoint)
      : config(std::move(cfg)), state(std::move(initial)), basis(resume_basis), index_basis(0),
        client(std::move(c)), endpoint_index(endpoint) {}

  const ConnectConfig config;

  std::shared_mutex state_mutex;
  std::optional<PeerState> state;  // never removed once installed

  vornix_runtime::Watch<std::uint64_t> basis;
  vornix_runtime::Watch<std::uint64_t> index_basis;
  ReportSender reports;

  std::mutex client_mutex;
  TransactorClient client;

  std::atomic<std::size_t> endpoint_index;
  std::atomic<std::uint64_t> heartbeat_interval_ms{0};

  vornix_runtime::AsyncOnceCell<std::shared_ptr<const vornix_db::protect::Hydrator>> hydrator;

  // The time-out of one read from the subscription: the configured override, else three times the
  // announced heartbeat interval (saturating), else none when the interval is 0.
  std::optional<ReadTimeout> heartbeat_deadline() const;

  TransactorClient copy_client() {
    std::lock_guard lock(client_mutex);
    return client;
  }
  void replace_client(TransactorClient c) {
    std::lock_guard lock(client_mutex);
    std::swap(client, c);
  }
};

class Connection {
 public:
  // `storage`: the storage the snapshot was loaded from, released with this object (see storage_).
  Connection(std::shared_ptr<Inner> inner, vornix_runtime::JoinHandle<void> task,
             std::shared_ptr<PeerStorage> storage = nullptr)
      : inner_(std::move(inner)), task_(std::move(task)), storage_(std::move(storage)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { task_.cancel(); }

  // Subscribes to the first endpoint that accepts (in list order; all failing: the last error),
  // checks the handshake, applies the reports up to its basis, then starts the run loop. An
  // endpoint whose response headers, handshake or next backfilled message does not come within
  // the connect time-out counts as failed, and the next one is tried.
  static vornix_runtime::Task<std::expected<std::shared_ptr<Connection>, PeerError>> connect(
      ConnectConfig config);

  // A copy of the current database value. REQUIRES: the state is installed (it always is once
  // connecting has returned).
  vornix_db::Db db() const;

  // Waits, without a time limit, until the basis reaches t, then the current value (whose basis
  // may be beyond t). PeerError::Closed when the basis can no longer change.
  vornix_runtime::Task<std::expected<vornix_db::Db, PeerError>> sync_to(std::uint64_t t) const;
  // Asks the transactor for its basis (once, on the client in use at the call) and waits for it.
  vornix_runtime::Task<std::expected<vornix_db::Db, PeerError>> sync() const;

  // Seals the forms, sends them, retries the call while the failure is safe to retry and the
  // configured deadline (counted from the first attempt) has not passed, sleeping the initial
  // reconnect wait before each retry, then waits without a time limit until the subscription has
  // applied the transaction. The deadline also ends the attempt in flight. A call that ended with
  // the transaction's outcome unknown is PeerError::InDoubt, never retried. Nothing is sent when
  // sealing fails. `transact` sends no basis. A value that holds another transaction under the
  // reply's t (the transactor lost history and is behind this peer) is
  // PeerError::TransactorBehind, never a result.
  vornix_runtime::Task<std::expected<TxResult, PeerError>> transact(std::vector<vornix_query::Edn> forms) const;
  vornix_runtime::Task<std::expected<TxResult, PeerError>> transact_at(std::vector<vornix_query::Edn> forms,
                                                                       std::optional<std::uint64_t> basis) const;
  // The forms with protected values sealed; unchanged, without asking for the hydrator, when the
  // schema has no protection at all.
  vornix_runtime::Task<std::expected<std::vector<vornix_query::Edn>, PeerError>> seal_protected(
      std::vector<vornix_query::Edn> forms) const;
  // Exactly one Transact call of the encoded forms, on the client in use at the call, ended at
  // `deadline` when one is given. Its failure is PeerError::transaction_status of the status.
  vornix_runtime::Task<std::expected<pb::TransactResponse, PeerError>> transact_raw_at(
      std::string forms, std::optional<std::uint64_t> basis,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

  // The connection's hydrator, built once from the keys the configured keyring gives for the
  // current epoch of each protection class (none without a keyring); concurrent first callers
  // share one build. A class with an empty key id fails the build, and nothing is kept.
  vornix_runtime::Task<std::expected<std::shared_ptr<const vornix_db::protect::Hydrator>, PeerError>>
  hydrator() const;

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
  vornix_runtime::JoinHandle<void> task_;
  // Held here rather than in the shared state's configuration: the run loop's reference keeps that
  // state alive for a moment after the last holder has gone, and the storage may hold a segment
  // cache whose directory a new connection should be able to take as soon as this one is dropped.
  std::shared_ptr<PeerStorage> storage_;
};

}  // namespace vornix_peer
