// The immutable database value of one database at one basis, seen through one view. Every change
// (a transaction, a view, naming tables) returns a new value; copies share the log, the naming
// tables, the instants and the caches, and copy only the schema.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/datom.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/basis_cache.h"
#include "db/datom_iter.h"
#include "db/db_view.h"
#include "db/idents.h"
#include "db/indexes.h"
#include "db/key_prefix.h"
#include "db/log.h"
#include "runtime/once_cell.h"
#include "db/planner_stats.h"
#include "db/tx_instants.h"

namespace vornix_db {

using vornix_core::KeywordInterner;

// The lowest user sequence a constructed value hands out; lower ones are reserved.
inline constexpr std::uint64_t kMinUserSequence = 1000;

// The three counts of Db::stats.
struct DbCounts {
  std::uint64_t datom_count = 0;
  std::uint64_t entity_count = 0;
  std::uint64_t attribute_count = 0;
  friend bool operator==(const DbCounts&, const DbCounts&) = default;
};

struct Db {
  // t of the last transaction applied; 0 for an empty value.
  std::uint64_t basis_t = 0;
  // The lowest user-partition sequence no recorded entity uses.
  std::uint64_t next_user_sequence = kMinUserSequence;
  vornix_core::Schema schema;
  // Every datom ever recorded, assertions and retractions, in the order recorded.
  Log recorded;
  std::shared_ptr<const Idents> idents;
  std::shared_ptr<const KeywordInterner> interner;
  // Counts the applied transactions that touched schema attributes of system entities.
  std::uint64_t schema_generation = 0;
  DbView view;
  TxInstants instants;
  // Built on first use, once per basis and effective view; shared by copies and by views that
  // read the same facts.
  std::shared_ptr<IndexCell> index_cell;
  std::shared_ptr<StatsCell> stats_cell;
  // Shared by every value of this basis and schema: the history index views are cut from and the
  // cells of the views taken so far.
  std::shared_ptr<BasisCache> basis_cache;
  // Whether `recorded` is the database's whole history (false when built from a current snapshot).
  bool complete_history = true;

  // Empty: no built-in attributes, no datoms, basis 0.
  Db();
  // Empty, over the schema with the built-in attributes installed.
  static Db make(vornix_core::Schema schema);
  // The facts of a current snapshot (assertions only).
  static Db from_current_snapshot_with_next_user(std::uint64_t basis_t, std::uint64_t next_user,
                                                 vornix_core::Schema schema, Idents idents,
                                                 KeywordInterner interner,
                                                 std::vector<Datom> datoms);
  // The same, from the batches the snapshot was loaded in (recorded in order, never copied).
  static Db from_current_snapshot_with_next_user(std::uint64_t basis_t, std::uint64_t next_user,
                                                 vornix_core::Schema schema, Idents idents,
                                                 KeywordInterner interner, DatomBatches datoms);
  // A history snapshot, plus the current datoms of attributes that keep no history.
  static Db from_history_snapshot_with_next_user(std::uint64_t basis_t, std::uint64_t next_user,
                                                 vornix_core::Schema schema, Idents idents,
                                                 KeywordInterner interner,
                                                 std::vector<Datom> history,
                                                 std::vector<Datom> current);
  static Db from_history_snapshot_with_next_user(std::uint64_t basis_t, std::uint64_t next_user,
                                                 vornix_core::Schema schema, Idents idents,
                                                 KeywordInterner interner, DatomBatches history,
                                                 DatomBatches current);

  // Installs the built-in attributes and idents and re-bases the value on the given tables;
  // the caches stay unless installing changed an attribute definition.
  Db with_naming(Idents idents, KeywordInterner interner) const;

  Db as_of(std::uint64_t t) const { return with_view(DbView::as_of(t)); }
  Db since(std::uint64_t t) const { return with_view(DbView::since(t)); }
  Db history() const { return with_view(DbView::history()); }
  // As of the last transaction at or before the instant (t 0 when none).
  Db as_of_instant(std::int64_t ms) const;
  Db since_instant(std::int64_t ms) const;
  // A copy showing the view exactly as requested; it keeps the caches when it reads the same
  // facts as this value.
  Db with_view(DbView requested) const;

  // Records one transaction's datoms as transaction t.
  Db apply_transaction(std::uint64_t t, std::span<const Datom> datoms) const;
  // apply_transaction, recording the instant of t, as a datom too unless the datoms carry their
  // own.
  Db with_transaction_at(std::uint64_t t, std::int64_t instant,
                         std::span<const Datom> datoms) const;

  // The view's indexes, built on first use.
  std::shared_ptr<const Indexes> indexes() const;
  // Every datom in history-key order, built on first use by any value of the basis.
  std::shared_ptr<const HistoryIndex> history_index() const;
  // The datoms of the index whose keys begin with the prefix, in key order.
  DatomIter datoms_prefix(Index index, std::span<const std::uint8_t> prefix) const;
  // None for a selector outside 0-3.
  std::optional<DatomIter> datoms_prefix(std::uint8_t selector,
                                         std::span<const std::uint8_t> prefix) const;
  // The values of the entity's attribute in EAVT order.
  std::vector<Value> values(EntityId e, EntityId a) const;
  // The first entity, in index order, whose attribute holds the value.
  std::optional<EntityId> lookup(EntityId a, const Value& v) const;

  // Computed on first use; lives as long as this value or a copy sharing the cell, so it cannot be
  // taken from a temporary.
  const PlannerStats& planner_stats() const&;
  const PlannerStats& planner_stats() const&& = delete;
  DbCounts stats() const;

  // Db { basis_t: 5, view: AsOf(3) }; never the datoms.
  std::string debug() const;
};

}  // namespace vornix_db
