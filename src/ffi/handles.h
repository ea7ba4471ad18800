// The handles a host holds: a closable, shareable peer handle, and database handles that remember
// their peer. Closing a peer closes every database handle taken from it. Locks: each peer state
// has `peer` and `dbs`, each database state one; the only nesting is `dbs` before `peer` when a
// handle is registered, and no lock is held across an await.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/db.h"
#include "client/peer.h"
#include "ffi/composite_value.h"
#include "ffi/ffi_error.h"
#include "ffi/tls_options.h"
#include "runtime/task.h"
#include "store/segment_cache/segment_cache.h"

namespace vornix_ffi {

using vornix_runtime::Task;

template <class T>
using FfiResult = std::expected<T, FfiError>;

struct DbState {
  // Drops the held database; later reads fail as closed.
  void close();

  std::mutex mutex;
  std::optional<vornix_client::Db> db;  // absent once closed
};

struct PeerState {
  PeerState(std::string name, std::shared_ptr<vornix_client::Peer> peer)
      : database_name(std::move(name)), open_peer(std::move(peer)) {}

  // A new reference to the peer, or the closed error.
  FfiResult<std::shared_ptr<vornix_client::Peer>> peer() const;
  bool is_open() const;

  const std::string database_name;  // survives closing
  mutable std::mutex peer_mutex;
  std::shared_ptr<vornix_client::Peer> open_peer;  // absent once closed
  std::mutex dbs_mutex;
  std::vector<std::weak_ptr<DbState>> dbs;  // pruned only when a handle is registered
  std::size_t dbs_prune_at = kFirstDbsPrune;  // the size at which the next registration prunes

  static constexpr std::size_t kFirstDbsPrune = 16;
};

class DbHandle;
struct FfiTxReport;

// How connect_local reads the published snapshot: directly from storage, optionally through the
// segment cache.
struct DirectStorage {
  std::optional<vornix_store::segment_cache::SegmentCacheConfig> cache;
};

class PeerHandle {
 public:
  explicit PeerHandle(std::shared_ptr<vornix_client::Peer> peer);

  // Opens a local peer over `endpoints`, tried in order.
  static Task<FfiResult<PeerHandle>> connect_local(std::vector<std::string> endpoints, std::string database,
                                                   std::optional<std::string> token,
                                                   std::optional<ClientTlsOptions> tls,
                                                   std::optional<DirectStorage> direct_storage);

  // Opens a remote peer over one peer-server endpoint, connecting its channel now. A blank
  // endpoint fails before any network activity; otherwise the text is used exactly as written.
  static Task<FfiResult<PeerHandle>> connect_remote(std::string endpoint, std::string database,
                                                    std::optional<std::string> token,
                                                    std::optional<ClientTlsOptions> tls);

  std::string database_name() const { return state_->database_name; }
  // Takes the peer out and closes every registered database handle; a second close does nothing.
  void close() const;

  Task<FfiResult<DbHandle>> db() const;
  Task<FfiResult<DbHandle>> sync() const;
  // `tx_data` must be a vector of forms (checked before whether the peer is closed).
  Task<FfiResult<FfiTxReport>> transact(CompositeValue tx_data) const;

  const std::shared_ptr<PeerState>& state() const { return state_; }

 private:
  std::shared_ptr<PeerState> state_;
};

struct Datom {
  std::uint64_t e = 0;
  std::uint64_t a = 0;
  CompositeValue v;
  std::uint64_t tx = 0;
  bool added = true;
};

class DbHandle {
 public:
  // Registered with the peer when it is open; closed from the start when it is not.
  DbHandle(vornix_client::Db db, PeerHandle peer);

  // A copy of the held database, or the closed error.
  FfiResult<vornix_client::Db> db() const;
  std::string database_name() const { return peer_.database_name(); }
  const PeerHandle& peer() const { return peer_; }
  const std::shared_ptr<DbState>& state() const { return state_; }

  // New handles in exactly the chosen view.
  FfiResult<DbHandle> as_of(std::uint64_t t) const;
  FfiResult<DbHandle> since(std::uint64_t t) const;
  FfiResult<DbHandle> history() const;
  FfiResult<DbHandle> as_of_instant(std::int64_t ms) const;
  FfiResult<DbHandle> since_instant(std::int64_t ms) const;

  struct QueryResult {
    CompositeValue value;
    std::uint8_t shape = 0;
  };
  Task<FfiResult<QueryResult>> query(CompositeValue query, std::vector<CompositeValue> args,
                                     std::optional<std::uint64_t> fuel) const;
  Task<FfiResult<CompositeValue>> pull(CompositeValue pattern, CompositeValue entity) const;
  Task<FfiResult<std::vector<Datom>>> datoms(std::uint8_t index, std::vector<CompositeValue> components,
                                             std::uint64_t limit) const;
  Task<FfiResult<vornix_client::ClientDbStats>> stats() const;

 private:
  FfiResult<DbHandle> with_view(vornix_client::ClientView view) const;

  std::shared_ptr<DbState> state_;
  PeerHandle peer_;
};

struct FfiTxReport {
  DbHandle db_after;
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  std::int64_t tx_instant = 0;
  std::map<std::string, std::uint64_t> tempids;
};

}  // namespace vornix_ffi
