#include "db/db.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "db/bootstrap.h"
#include "db/schemadatoms.h"

namespace vornix_db {

using vornix_core::Instant;
using vornix_core::Schema;

namespace {

std::uint64_t t_of(EntityId tx) { return tx.value & EntityId::kSequenceMask; }

// The lowest user sequence above every user entity among the datoms (entity position only).
std::uint64_t next_user_after(std::uint64_t n, std::span<const Datom> datoms) {
  for (const Datom& d : datoms) {
    if (d.e.partition() == EntityId::kUserPartition) n = std::max(n, d.e.sequence() + 1);
  }
  return n;
}

// The snapshot's transaction instants: :db/txInstant assertions on their own transaction.
void record_instants(TxInstants& instants, std::span<const Datom> datoms) {
  for (const Datom& d : datoms) {
    const Instant* at = d.v.get_if<Instant>();
    if (!d.added || d.a != bootstrap::kTxInstant || !at || d.e != d.tx ||
        d.e.partition() != EntityId::kTxPartition) {
      continue;
    }
    instants.record(t_of(d.tx), at->millis);
  }
}

Db from_snapshot(std::uint64_t basis_t, std::uint64_t next_user, Schema schema, Idents idents,
                 KeywordInterner interner, DatomBatches batches, bool complete_history) {
  Db db;
  db.basis_t = basis_t;
  db.next_user_sequence = std::max(next_user, kMinUserSequence);
  for (const auto& batch : batches) {
    db.next_user_sequence = next_user_after(db.next_user_sequence, batch);
    record_instants(db.instants, batch);
  }
  db.schema = std::move(schema);
  db.idents = std::make_shared<const Idents>(std::move(idents));
  db.interner = std::make_shared<const KeywordInterner>(std::move(interner));
  db.recorded = append_batches(Log{}, std::move(batches));
  db.complete_history = complete_history;
  return db;
}

DatomBatches one_batch(std::vector<Datom> datoms) {
  DatomBatches batches;
  batches.push_back(std::move(datoms));
  return batches;
}

// Carries to `out`, the value after a transaction whose datoms begin at out.recorded[first_new]
// and which leaves every definition alone, what still holds of `from`'s basis.
void carry_views(const Db& from, Db& out, std::size_t first_new) {
  const std::shared_ptr<const HistoryIndex>* history = from.basis_cache->history.get();
  if (history) {
    out.basis_cache->history.get_or_init(
        [&] { return patch_history_index(**history, out.recorded, first_new, out.schema); });
  }
  // An AsOf view before every new datom reads the same facts at the next basis; its statistics
  // still hold while no protection moves.
  if (out.schema.protection_timelines != from.schema.protection_timelines) return;
  std::uint64_t first_t = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = first_new; i < out.recorded.size(); ++i) {
    first_t = std::min(first_t, t_of(out.recorded[i]->tx));
  }
  for (const auto& [v, cells] : from.basis_cache->views()) {
    if (v.tag == DbView::Tag::AsOf && v.t < first_t && v.t < out.basis_t) {
      out.basis_cache->remember(v, cells);
    }
  }
}

}  // namespace

Db::Db()
    : idents(std::make_shared<const Idents>()),
      interner(std::make_shared<const KeywordInterner>()),
      index_cell(std::make_shared<IndexCell>()),
      stats_cell(std::make_shared<StatsCell>()),
      basis_cache(std::make_shared<BasisCache>()) {}

Db Db::make(Schema schema) {
  bootstrap::install_schema(schema);
  Db db;
  db.schema = std::move(schema);
  return db;
}

Db Db::from_current_snapshot_with_next_user(std::uint64_t basis_t, std::uint64_t next_user,
                                            Schema schema, Idents idents, KeywordInterner interner,
                                            DatomBatches datoms) {
  bootstrap::install(schema, idents);
  return from_snapshot(basis_t, next_user, std::move(schema), std::move(idents),
                       std::move(interner), std::move(datoms), false);
}

Db Db::from_current_snapshot_with_next_user(std::uint64_t basis_t, std::uint64_t next_user,
                                            Schema schema, Idents idents, KeywordInterner interner,
                                            std::vector<Datom> datoms) {
  return from_current_snapshot_with_next_user(basis_t, next_user, std::move(schema), std::move(idents),
                                              std::move(interner), one_batch(std::move(datoms)));
}

Db Db::from_history_snapshot_with_next_user(std::uint64_t basis_t, std::uint64_t next_user,
                                            Schema schema, Idents idents, KeywordInterner interner,
                                            DatomBatches history, DatomBatches current) {
  bootstrap::install(schema, idents);
  // The history list already holds the current facts of attributes that keep history.
  std::vector<Datom> unhistoried;
  for (auto& batch : current) {
    for (Datom& d : batch) {
      const vornix_core::Attribute* def = schema.get(d.a);
      if (def && def->no_history) unhistoried.push_back(std::move(d));
    }
  }
  history.push_back(std::move(unhistoried));
  return from_snapshot(basis_t, next_user, std::move(schema), std::move(idents),
                       std::move(interner), std::move(history), true);
}

Db Db::from_history_snapshot_with_next_user(std::uint64_t basis_t, std::uint64_t next_user,
                                            Schema schema, Idents idents, KeywordInterner interner,
                                            std::vector<Datom> history,
                                            std::vector<Datom> current) {
  return from_history_snapshot_with_next_user(basis_t, next_user, std::move(schema), std::move(idents),
                                              std::move(interner), one_batch(std::move(history)),
                                              one_batch(std::move(current)));
}

Db Db::with_naming(Idents new_idents, KeywordInterner new_interner) const {
  Db out = *this;
  bootstrap::install(out.schema, new_idents);
  out.idents = std::make_shared<const Idents>(std::move(new_idents));
  out.interner = std::make_shared<const KeywordInterner>(std::move(new_interner));
  // Caches built before installation judged AVET coverage and history by the old definitions of
  // the built-in ids (absent in an empty value, or changed by a transaction); they would answer
  // for a schema the value no longer has.
  if (out.schema.attrs != schema.attrs) {
    out.index_cell = std::make_shared<IndexCell>();
    out.stats_cell = std::make_shared<StatsCell>();
    out.basis_cache = std::make_shared<BasisCache>();
  }
  return out;
}

Db Db::as_of_instant(std::int64_t ms) const { return as_of(instants.t_at_or_before(ms)); }

Db Db::since_instant(std::int64_t ms) const { return since(instants.t_at_or_before(ms)); }

Db Db::with_view(DbView requested) const {
  Db out = *this;
  out.view = requested;
  if (requested == view) return out;
  const DbView from = view.effective(basis_t);
  const DbView to = requested.effective(basis_t);
  // Views that read the same facts share the caches: equal effective views, whichever value of
  // the basis took the view first.
  if (from == to) return out;
  const ViewCells cells = basis_cache->cells_for(from, {index_cell, stats_cell}, to);
  out.index_cell = cells.indexes;
  out.stats_cell = cells.stats;
  return out;
}

Db Db::apply_transaction(std::uint64_t t, std::span<const Datom> datoms) const {
  Db out = *this;
  out.basis_t = t;
  out.next_user_sequence = next_user_after(next_user_sequence, datoms);

  const bool changes = schemadatoms::changes_schema(datoms);
  bool attrs_unchanged = true;
  if (schemadatoms::touches_naming(datoms)) {
    Idents derived = *idents;
    schemadatoms::derive(out.schema, derived, *interner, t, datoms);
    out.idents = std::make_shared<const Idents>(std::move(derived));
    if (changes) ++out.schema_generation;
    attrs_unchanged = out.schema.attrs == schema.attrs;
  }

  const std::size_t first_new = recorded.size();
  out.recorded = append_batch(recorded, std::vector<Datom>(datoms.begin(), datoms.end()));
  out.index_cell = std::make_shared<IndexCell>();
  out.stats_cell = std::make_shared<StatsCell>();
  out.basis_cache = std::make_shared<BasisCache>();

  // Patch what is built in place of a rebuild, but only when every attribute keeps its
  // definition: AVET coverage and history judged before the transaction must still hold after it.
  // A schema datom on an entity outside partition 0 can change a definition without counting as a
  // change.
  if (changes || !attrs_unchanged) return out;
  carry_views(*this, out, first_new);

  // The current indexes: the view must read the current facts before and after. An AsOf view at
  // the old basis does not once the basis moves past it.
  const bool current_before = view.effective(basis_t) == DbView::current();
  const bool current_after = out.view.effective(t) == DbView::current();
  const std::shared_ptr<const Indexes>* built = index_cell->get();
  if (!current_before || !current_after || !built) return out;

  const auto& before = std::get<IndexMaps<false>>((*built)->maps);
  std::vector<const Datom*> added;
  for (std::size_t i = first_new; i < out.recorded.size(); ++i) added.push_back(out.recorded[i].get());
  IndexTransients<false> edit(before);
  for (const Datom* d : added) {
    if (d->added) {
      insert_datom(edit, d, schema);
    } else {
      remove_datom(edit, d, schema);
    }
  }
  auto patched = std::make_shared<Indexes>();
  patched->owner = out.recorded;
  patched->maps = std::move(edit).persistent();
  const auto& after = std::get<IndexMaps<false>>(patched->maps);
  out.index_cell->get_or_init([&] { return std::shared_ptr<const Indexes>(std::move(patched)); });

  // The statistics follow the facts the transaction made appear or vanish.
  const PlannerStatsCache* stats = stats_cell->get();
  if (stats && stats->unindexed_values) {
    out.stats_cell->get_or_init(
        [&] { return patch_planner_stats(*stats, before, after, added, out.schema); });
  }
  return out;
}

Db Db::with_transaction_at(std::uint64_t t, std::int64_t instant,
                           std::span<const Datom> datoms) const {
  const EntityId tx = EntityId::tx_entity(t);
  // The transaction's own instant: the last one asserted and not retracted again.
  bool own = false;
  std::int64_t remembered = 0;
  for (const Datom& d : datoms) {
    const Instant* at = d.v.get_if<Instant>();
    if (d.e != tx || d.a != bootstrap::kTxInstant || !at) continue;
    if (d.added) {
      remembered = at->millis;
      own = true;
    } else if (at->millis == remembered) {
      own = false;
    }
  }
  auto applied = [&]() {
    if (own) return apply_transaction(t, datoms);
    std::vector<Datom> with_instant(datoms.begin(), datoms.end());
    with_instant.push_back(Datom{tx, bootstrap::kTxInstant, Value::make_instant(instant), tx, true});
    return apply_transaction(t, with_instant);
  };
  Db out = applied();
  if (own) instant = remembered;
  out.instants.record(t, instant);
  return out;
}

std::shared_ptr<const Indexes> Db::indexes() const {
  // Built by the effective view, so every view sharing the cell sees the same facts whichever
  // fills it first.
  return index_cell->get_or_init([this] {
    const DbView effective = view.effective(basis_t);
    if (effective != DbView::current()) {
      const std::shared_ptr<const HistoryIndex> history = history_index();
      if (history->exact()) return cut_view(*history, schema, effective);
    }
    return build_indexes(recorded, schema, effective);
  });
}

std::shared_ptr<const HistoryIndex> Db::history_index() const {
  return basis_cache->history.get_or_init([this] { return build_history_index(recorded, schema); });
}

DatomIter Db::datoms_prefix(Index index, std::span<const std::uint8_t> prefix) const {
  return DatomIter(indexes(), index, prefix);
}

std::optional<DatomIter> Db::datoms_prefix(std::uint8_t selector,
                                           std::span<const std::uint8_t> prefix) const {
  std::optional<Index> index = vornix_core::index_from_selector(selector);
  if (!index) return std::nullopt;
  return datoms_prefix(*index, prefix);
}

std::vector<Value> Db::values(EntityId e, EntityId a) const {
  std::vector<Value> out;
  const std::shared_ptr<const Indexes> idx = indexes();
  idx->visit(Index::Eavt, [&](const auto& eavt) {
    auto before = [&](const Datom* d) { return d->e < e || (d->e == e && d->a < a); };
    for (auto it = eavt.partition_point(before); it != eavt.end() && (*it)->e == e && (*it)->a == a;
         ++it) {
      out.push_back((*it)->v);
    }
  });
  return out;
}

std::optional<EntityId> Db::lookup(EntityId a, const Value& v) const {
  std::optional<EntityId> out;
  const std::shared_ptr<const Indexes> idx = indexes();
  if (avet_covered(schema, a)) {
    idx->visit(Index::Avet, [&](const auto& avet) {
      auto before = [&](const Datom* d) { return d->a < a || (d->a == a && d->v < v); };
      auto it = avet.partition_point(before);
      if (it != avet.end() && (*it)->a == a && (*it)->v == v) out = (*it)->e;
    });
    return out;
  }
  idx->visit(Index::Aevt, [&](const auto& aevt) {
    for (auto it = aevt.partition_point([&](const Datom* d) { return d->a < a; });
         it != aevt.end() && (*it)->a == a; ++it) {
      if ((*it)->v == v) {
        out = (*it)->e;
        return;
      }
    }
  });
  return out;
}

const PlannerStats& Db::planner_stats() const& {
  // Only the Current view's statistics are patched by transactions.
  const bool patchable = view.effective(basis_t) == DbView::current();
  return stats_cell->get_or_init([&] { return build_planner_stats(*indexes(), schema, patchable); })
      .stats;
}

DbCounts Db::stats() const {
  const PlannerStats& s = planner_stats();
  return {s.total_datoms, s.entity_count, s.per_attr.size()};
}

std::string Db::debug() const {
  return "Db { basis_t: " + std::to_string(basis_t) + ", view: " + view.debug() + " }";
}

}  // namespace vornix_db
