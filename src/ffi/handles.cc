/*
 * Guards a client peer and its databases behind handles that can be closed from any copy. Each
 * handle is a shared pointer to state that its copies have in common, so closing one closes them
 * all. A peer call takes its own reference to the peer, awaits the client and wraps the resulting
 * database in a handle that registers itself with the peer state. A database call copies the held
 * database first and works on that copy. Closing empties the peer before it walks the registered
 * databases, and registration relies on that order.
 */
#include "ffi/handles.h"

#include <algorithm>
#include <utility>

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_ffi {

using vornix_client::ClientView;
using vornix_query::Edn;

// Swapping into a local leaves the optional empty, so a second call finds nothing to release.
void DbState::close() {
  std::optional<vornix_client::Db> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(db);
  }
  // Released outside the lock: the last backend reference may end a connection.
}

// The copied pointer keeps the peer alive past a concurrent close(), so a call that already has it
// can go on.
FfiResult<std::shared_ptr<vornix_client::Peer>> PeerState::peer() const {
  std::lock_guard lock(peer_mutex);
  if (!open_peer) return std::unexpected(FfiError::closed());
  return open_peer;
}

// The answer may be out of date once the lock is released. Registration copes because close()
// empties open_peer before it takes dbs_mutex.
bool PeerState::is_open() const {
  std::lock_guard lock(peer_mutex);
  return open_peer != nullptr;
}

// std::move is only a cast here. The name is built as a complete string before PeerState's
// constructor takes the pointer, so reading it from the same peer works in either argument order.
PeerHandle::PeerHandle(std::shared_ptr<vornix_client::Peer> peer)
    : state_(std::make_shared<PeerState>(std::string(peer->db_name()), std::move(peer))) {}

// The peer goes first and the list second. A handle that saw the peer open is already in the list
// when it is swapped out, and one that registers later sees the peer gone and closes itself.
// Reversing the steps would let a handle slip in between and stay open.
void PeerHandle::close() const {
  std::shared_ptr<vornix_client::Peer> taken;
  {
    std::lock_guard lock(state_->peer_mutex);
    taken.swap(state_->open_peer);
  }
  // Dropped after peer_mutex is released, so a peer destroyed here does not hold up threads asking
  // whether it is open.
  taken.reset();
  std::vector<std::weak_ptr<DbState>> dbs;
  {
    std::lock_guard lock(state_->dbs_mutex);
    dbs.swap(state_->dbs);
  }
  // Works on the swapped-out list with no peer lock held. Handles that are already gone fail to
  // lock and are skipped.
  for (auto& weak : dbs) {
    if (auto st = weak.lock()) st->close();
  }
}

Task<FfiResult<DbHandle>> PeerHandle::db() const {
  // The copy lives in the coroutine frame, so the shared state outlasts the await even if the
  // handle called on is destroyed meanwhile.
  PeerHandle self = *this;
  auto peer = state_->peer();
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  auto db = co_await (*peer)->db();
  // Gives up this call's reference once the client has answered. If close() ran during the await,
  // the handle built below starts out closed.
  peer->reset();
  if (!db) co_return std::unexpected(FfiError::from_client(std::move(db.error())));
  co_return DbHandle(std::move(*db), self);
}

Task<FfiResult<DbHandle>> PeerHandle::sync() const {
  PeerHandle self = *this;
  auto peer = state_->peer();
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  auto db = co_await (*peer)->sync();
  peer->reset();
  if (!db) co_return std::unexpected(FfiError::from_client(std::move(db.error())));
  co_return DbHandle(std::move(*db), self);
}

Task<FfiResult<FfiTxReport>> PeerHandle::transact(CompositeValue tx_data) const {
  PeerHandle self = *this;
  Edn data = std::move(tx_data).take();
  // Checked before items() is used and before the peer is asked for, so a map or a single form
  // gives a Decode error and nothing is sent.
  if (!data.is(Edn::Kind::Vector)) {
    co_return std::unexpected(
        FfiError{"transaction data must be a vector of forms", std::nullopt, FfiErrorKind::Decode});
  }
  auto peer = state_->peer();
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  std::vector<Edn> forms = std::move(data.items());
  auto report = co_await (*peer)->transact(std::move(forms));
  peer->reset();
  if (!report) co_return std::unexpected(FfiError::from_client(std::move(report.error())));
  std::map<std::string, std::uint64_t> tempids;
  // The end hint only affects speed: texts arriving in ascending order insert in constant time,
  // and others still land in their sorted place.
  for (auto& [text, id] : report->tempids) tempids.emplace_hint(tempids.end(), text, id.value);
  co_return FfiTxReport{DbHandle(std::move(report->db_after), self), report->basis_before, report->basis_t,
                        report->tx_instant, std::move(tempids)};
}

DbHandle::DbHandle(vornix_client::Db db, PeerHandle peer)
    : state_(std::make_shared<DbState>()), peer_(std::move(peer)) {
  // Filled before the state is registered, while no other thread can reach it, so its mutex is not
  // needed.
  state_->db.emplace(std::move(db));
  PeerState& ps = *peer_.state();
  bool open;
  {
    std::lock_guard dbs_lock(ps.dbs_mutex);
    // Read under dbs_mutex so that the check and the push form one step as far as close() is
    // concerned.
    open = ps.is_open();
    if (open) {
      // Pruning once the list has doubled since the last prune keeps registration amortised
      // constant while the list stays within twice the live handles.
      if (ps.dbs.size() >= ps.dbs_prune_at) {
        std::erase_if(ps.dbs, [](const std::weak_ptr<DbState>& w) { return w.expired(); });
        // With 12 live entries left the next prune comes at 24; with 5 left, 2 * 5 = 10 is raised
        // to the minimum of 16.
        ps.dbs_prune_at = std::max(PeerState::kFirstDbsPrune, 2 * ps.dbs.size());
      }
      ps.dbs.push_back(state_);
    }
  }
  // Runs after dbs_mutex is released, since dropping the database may end a connection.
  if (!open) state_->close();
}

FfiResult<vornix_client::Db> DbHandle::db() const {
  // Refuses reads in the gap where close() has taken the peer but has not yet reached this
  // database.
  if (!peer_.state()->is_open()) return std::unexpected(FfiError::closed());
  std::lock_guard lock(state_->mutex);
  if (!state_->db) return std::unexpected(FfiError::closed());
  return *state_->db;
}

// The derived handle has its own state and registers with the same peer, so closing the peer
// closes it too.
FfiResult<DbHandle> DbHandle::with_view(ClientView view) const {
  auto db = this->db();
  if (!db) return std::unexpected(std::move(db.error()));
  return DbHandle(db->with_view(view), peer_);
}

FfiResult<DbHandle> DbHandle::as_of(std::uint64_t t) const { return with_view(vornix_protocol::ViewAsOf{t}); }
FfiResult<DbHandle> DbHandle::since(std::uint64_t t) const { return with_view(vornix_protocol::ViewSince{t}); }
FfiResult<DbHandle> DbHandle::history() const { return with_view(vornix_protocol::ViewHistory{}); }
FfiResult<DbHandle> DbHandle::as_of_instant(std::int64_t ms) const {
  return with_view(vornix_protocol::ViewAsOfInstant{ms});
}
FfiResult<DbHandle> DbHandle::since_instant(std::int64_t ms) const {
  return with_view(vornix_protocol::ViewSinceInstant{ms});
}

Task<FfiResult<DbHandle::QueryResult>> DbHandle::query(CompositeValue query, std::vector<CompositeValue> args,
                                                       std::optional<std::uint64_t> fuel) const {
  // The copy stays in the coroutine frame, so a close() during the await does not take the
  // database away. No member is read after this line, so the handle itself need not be kept.
  auto db = this->db();
  if (!db) co_return std::unexpected(std::move(db.error()));
  Edn q = std::move(query).take();
  std::vector<Edn> inputs;
  inputs.reserve(args.size());
  for (auto& a : args) inputs.push_back(std::move(a).take());
  auto answer = co_await db->query_edn_with_fuel(std::move(q), std::move(inputs), fuel);
  if (!answer) co_return std::unexpected(FfiError::from_client(std::move(answer.error())));
  co_return QueryResult{CompositeValue::from_result(std::move(answer->result)),
                        static_cast<std::uint8_t>(answer->shape)};
}

Task<FfiResult<CompositeValue>> DbHandle::pull(CompositeValue pattern, CompositeValue entity) const {
  auto db = this->db();
  if (!db) co_return std::unexpected(std::move(db.error()));
  Edn p = std::move(pattern).take();
  Edn e = std::move(entity).take();
  auto pulled = co_await db->pull_edn(std::move(p), std::move(e));
  if (!pulled) co_return std::unexpected(FfiError::from_client(std::move(pulled.error())));
  co_return CompositeValue::from_result(std::move(*pulled));
}

Task<FfiResult<std::vector<Datom>>> DbHandle::datoms(std::uint8_t index, std::vector<CompositeValue> components,
                                                     std::uint64_t limit) const {
  auto db = this->db();
  if (!db) co_return std::unexpected(std::move(db.error()));
  std::vector<Edn> parts;
  parts.reserve(components.size());
  // Components keep the caller's order, and the index number and limit are handed on as given.
  for (auto& c : components) parts.push_back(std::move(c).take());
  auto rows = co_await db->datoms(index, std::move(parts), limit);
  if (!rows) co_return std::unexpected(FfiError::from_client(std::move(rows.error())));
  std::vector<Datom> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(Datom{r.e, r.a, CompositeValue::from_result(std::move(r.v)), r.tx, r.added});
  co_return out;
}

Task<FfiResult<vornix_client::ClientDbStats>> DbHandle::stats() const {
  auto db = this->db();
  if (!db) co_return std::unexpected(std::move(db.error()));
  auto stats = co_await db->stats();
  if (!stats) co_return std::unexpected(FfiError::from_client(std::move(stats.error())));
  co_return *stats;
}

}  // namespace vornix_ffi
