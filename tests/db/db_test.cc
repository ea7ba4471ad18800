/*
 * Checks a database value from construction through transactions, views and concurrent reads. Test
 * datoms go in through a snapshot constructor or a transaction, each giving a new value whose log,
 * schema, naming tables and recorded instants are then read back. Indexes and planner stats sit in
 * cells that values can share and that stay empty until something asks for them, so many tests
 * compare cell pointers as well as query results. Where a cache is reused or patched, the results
 * are checked against a build from the log or an expected answer, because a wrongly shared cell
 * would give plausible but stale facts.
 */
#include "db/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "db/bootstrap.h"
#include "db_fixture.h"

namespace vornix_db {
namespace {

using namespace vornix_test;
using vornix_core::Index;
using vornix_core::Schema;
using vornix_core::ValueType;

// Compares the cell pointers, not their contents, so it also answers for caches that nobody has
// built yet. Both cells must match; sharing only one counts as not shared.
bool shares_caches(const Db& a, const Db& b) {
  return a.index_cell == b.index_cell && a.stats_cell == b.stats_cell;
}

TEST(Db, DefaultAndMake) {
  Db d;
  EXPECT_EQ(d.basis_t, 0u);
  EXPECT_EQ(d.next_user_sequence, 1000u);
  EXPECT_TRUE(d.schema.attrs.empty());
  EXPECT_TRUE(d.complete_history);
  EXPECT_EQ(d.view, DbView::current());
  // Asking an empty value for stats must work and give zero counts.
  EXPECT_EQ(d.stats(), DbCounts{});

  Db m = Db::make(test_schema());
  EXPECT_EQ(m.schema.get(bootstrap::kTxInstant)->value_type, ValueType::Instant);
  EXPECT_EQ(m.schema.get(kAge)->value_type, ValueType::Long);
  EXPECT_TRUE(m.idents->by_id.empty());
  // Separately constructed values must not share a cell, or the first to build would supply its
  // indexes to the other.
  EXPECT_NE(m.index_cell, d.index_cell);
}

TEST(Db, CopiesShareEverythingButTheSchema) {
  Db a = test_db().apply_transaction(1, std::vector{add(user(1), kName, str("x"), 1)});
  Db b = a;
  EXPECT_TRUE(shares_caches(a, b));
  EXPECT_EQ(a.idents, b.idents);
  EXPECT_EQ(a.interner, b.interner);
  // The schema is held by value, so this insert reaches b alone, while the naming tables and cells
  // compared above are shared by pointer.
  b.schema.insert({sys(300), ValueType::Long});
  EXPECT_EQ(a.schema.get(sys(300)), nullptr);
}

TEST(Db, DebugFormShowsBasisAndViewOnly) {
  // The value's text is in the log, so a debug form that printed datoms would show it and fail the
  // exact comparisons below.
  Db d = test_db().apply_transaction(5, std::vector{add(user(1), kName, str("secret"), 5)});
  EXPECT_EQ(d.debug(), "Db { basis_t: 5, view: Current }");
  // A view narrows what is read without moving the basis, so the basis stays 5 here although the
  // view stops at 3.
  EXPECT_EQ(d.as_of(3).debug(), "Db { basis_t: 5, view: AsOf(3) }");
  EXPECT_EQ(d.since(4).debug(), "Db { basis_t: 5, view: Since(4) }");
  EXPECT_EQ(d.history().debug(), "Db { basis_t: 5, view: History }");
}

// The next sequence is the largest of the given number, the floor of 1000 and one more than the
// highest user entity in the snapshot. Only the entity position of a datom counts.
TEST(Db, NextUserSequenceFromSnapshot) {
  struct Case {
    const char* name;
    std::uint64_t given;
    std::vector<Datom> datoms;
    std::uint64_t want;
  };
  // With entities 5000 and 12 the result is 5001, whichever comes first. An entity numbered 1
  // would give 2, so the floor of 1000 wins, and the 7000 beside it is ignored because it is only
  // a ref value.
  const Case cases[] = {
      {"empty snapshot, given 0", 0, {}, 1000},
      {"given above the floor", 1500, {}, 1500},
      {"largest user entity 5000", 0, {add(user(5000), kName, str("a"), 1), add(user(12), kName, str("b"), 1)}, 5001},
      {"user ids as ref values do not count", 0, {add(user(1), kFriend, ref(user(7000)), 1)}, 1000},
      {"other partitions do not count", 0, {add(sys(4000), kName, str("a"), 1), add(tx(9000), kName, str("a"), 1)}, 1000},
  };
  for (const Case& c : cases) {
    Db d = Db::from_current_snapshot_with_next_user(1, c.given, test_schema(), Idents{}, KeywordInterner{}, c.datoms);
    EXPECT_EQ(d.next_user_sequence, c.want) << c.name;
    // A snapshot of current facts cannot tell what was retracted earlier, so the value must not
    // claim complete history.
    EXPECT_FALSE(d.complete_history);
  }
}

TEST(Db, NextUserSequenceAfterTransactions) {
  Db d = test_db();
  // Entity 1 gives 2, which is below the present 1000, and the ref to 5000 does not count, so the
  // number does not move.
  d = d.apply_transaction(1, std::vector{add(user(1), kFriend, ref(user(5000)), 1)});
  EXPECT_EQ(d.next_user_sequence, 1000u);
  d = d.apply_transaction(2, std::vector{add(user(2000), kName, str("x"), 2)});
  EXPECT_EQ(d.next_user_sequence, 2001u);
  // No floor after construction: a value made by hand keeps its own number.
  Db low = test_db();
  // Entity 5 then gives max(3, 5 + 1) = 6. Applying the floor again would give 1000.
  low.next_user_sequence = 3;
  EXPECT_EQ(low.apply_transaction(1, std::vector{add(user(5), kName, str("x"), 1)}).next_user_sequence, 6u);
}

TEST(Db, SnapshotConstructorsInstallNamingAndRecordInstants) {
  Idents idents;
  idents.insert(Keyword::parse("old/ident"), sys(10));
  // A datom records an instant only if it is an assertion, its entity is the transaction that it
  // carries, and its value is an Instant. That leaves the first three: t 3 at 3000, and t 4 at
  // 4000 and then 4100.
  std::vector<Datom> datoms = {
      add(tx(3), bootstrap::kTxInstant, Value::make_instant(3000), 3),
      add(tx(4), bootstrap::kTxInstant, Value::make_instant(4000), 4),
      add(tx(4), bootstrap::kTxInstant, Value::make_instant(4100), 4),  // later datom of t 4 wins
      add(tx(5), bootstrap::kTxInstant, Value::make_instant(5000), 4),  // entity is not its tx
      add(user(1), bootstrap::kTxInstant, Value::make_instant(6000), 6),
      retract(tx(7), bootstrap::kTxInstant, Value::make_instant(7000), 7),
      add(tx(8), bootstrap::kTxInstant, lng(8000), 8),
  };
  // The schema passed in is empty, so the definition of the instant attribute found below must
  // come from the constructor.
  Db d = Db::from_current_snapshot_with_next_user(8, 0, Schema{}, idents, KeywordInterner{}, datoms);
  // Both names lead to entity 10: installing the built-in name must not drop a name that the
  // caller already had for the same entity.
  EXPECT_EQ(d.idents->entid(Keyword::parse("db/ident")), sys(10));
  EXPECT_EQ(d.idents->entid(Keyword::parse("old/ident")), sys(10));
  EXPECT_NE(d.schema.get(bootstrap::kTxInstant), nullptr);
  EXPECT_EQ(d.instants.by_t.size(), 2u);
  EXPECT_EQ(*d.instants.by_t.find(3), 3000);
  EXPECT_EQ(*d.instants.by_t.find(4), 4100);
  EXPECT_EQ(*d.instants.by_instant.find(4000), 4u);  // replaced in by_t, still known by instant
  // Datoms that record no instant still belong to the log, which keeps the input order.
  EXPECT_EQ(d.recorded.size(), datoms.size());
  EXPECT_EQ(*d.recorded[2], datoms[2]);
}

TEST(Db, HistorySnapshotKeepsCurrentDatomsOfNoHistoryAttributesOnly) {
  std::vector<Datom> history = {add(user(1), kName, str("a"), 1), retract(user(1), kName, str("a"), 2)};
  // Only a datom whose attribute is defined and keeps no history may be taken from this list.
  // Taking the first one too would record a fact twice that the history list already accounts for.
  std::vector<Datom> current = {
      add(user(1), kName, str("dup"), 2),     // keeps history: already in the history list
      add(user(1), kLog, str("kept"), 2),     // no history: only the current list has it
      add(user(1), sys(999), str("undef"), 2) // undefined attribute
  };
  Db d = Db::from_history_snapshot_with_next_user(2, 0, test_schema(), Idents{}, KeywordInterner{}, history, current);
  // Two datoms come from the history list and one from the current list, appended after them.
  ASSERT_EQ(d.recorded.size(), 3u);
  EXPECT_EQ(*d.recorded[2], current[1]);
  EXPECT_TRUE(d.complete_history);
  EXPECT_EQ(d.values(user(1), kLog), std::vector{str("kept")});
  // The assertion at t 1 is cancelled by the retraction at t 2. A value here would mean that the
  // duplicate from the current list had slipped in.
  EXPECT_TRUE(d.values(user(1), kName).empty());
}

// The caches stay unless installing the built-in attributes changes a definition that they were
// built by; the lookup must find the entity either way.
TEST(Db, WithNamingReplacesTablesAndKeepsCaches) {
  // The keyword interned first gets id 0, which the check on the named value's interner relies on.
  Names n;
  const Value thing = n.kw("my/thing");
  const Value at = Value::make_instant(1234);
  struct Case {
    const char* name;
    Db source;
    EntityId a;
    Value v;
    EntityId want;
    bool shared;
  };
  // In the last case the transaction turns off the index flag of the instant attribute and
  // with_naming puts the built-in definition back. Indexes built under the changed flag no longer
  // fit, so the cells must be replaced for the lookup by instant to work.
  const Case cases[] = {
      {"built-in definitions already installed",
       test_db().apply_transaction(1, std::vector{add(user(1), bootstrap::kIdent, thing, 1)}),
       bootstrap::kIdent, thing, user(1), true},
      {"empty value gains the built-in definitions",
       Db{}.apply_transaction(1, std::vector{add(user(1), bootstrap::kIdent, thing, 1)}),
       bootstrap::kIdent, thing, user(1), false},
      {"a transaction changed a built-in definition",
       test_db().apply_transaction(1, std::vector{add(bootstrap::kTxInstant, bootstrap::kIndex, Value::make_bool(false), 1),
                                                  add(tx(1), bootstrap::kTxInstant, at, 1)}),
       bootstrap::kTxInstant, at, tx(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db d = c.source;
    // Both caches are filled under the old schema first. With empty cells, a cell kept by mistake
    // would simply be built correctly later and the lookup would not notice.
    d.indexes();
    d.planner_stats();
    Idents ids;
    ids.insert(Keyword::parse("person/name"), kName);
    Db named = d.with_naming(ids, n.interner);
    EXPECT_EQ(named.idents->entid(Keyword::parse("person/name")), kName);
    EXPECT_EQ(named.idents->entid(Keyword::parse("db/txInstant")), bootstrap::kTxInstant);
    EXPECT_EQ(named.interner->get(Keyword::parse("my/thing")), 0u);
    // Checked before the lookup, together with it: sharing alone could hide stale indexes, and a
    // right answer alone could hide a needless rebuild.
    EXPECT_EQ(shares_caches(named, d), c.shared);
    EXPECT_EQ(named.lookup(c.a, c.v), c.want);
    EXPECT_EQ(d.idents->by_id.size(), 0u);  // the source is untouched
  }
}

// Whether with_view shares the caches, by the identity of the cells.
TEST(Db, WithViewSharesCachesBetweenViewsThatReadTheSameFacts) {
  struct Case {
    DbView from;
    DbView to;
    bool shared;
  };
  using V = DbView;
  // At basis 5, AsOf 5 or later and Since 0 read the same facts as Current, so all of them share
  // one cell; AsOf 7 to Since 0 is therefore shared. AsOf 3 and Since 3 read opposite sides of the
  // same t and must stay apart. History also shows retracted facts, so it shares only with itself.
  const Case cases[] = {  // basis 5
      {V::current(), V::as_of(5), true},     {V::current(), V::as_of(9), true},
      {V::current(), V::as_of(4), false},    {V::current(), V::since(0), true},
      {V::current(), V::since(1), false},    {V::current(), V::history(), false},
      {V::as_of(3), V::as_of(3), true},      {V::as_of(3), V::as_of(2), false},
      {V::as_of(3), V::since(3), false},     {V::as_of(7), V::since(0), true},
      {V::as_of(6), V::as_of(7), true},      {V::since(2), V::since(2), true},
      {V::since(2), V::since(3), false},     {V::since(0), V::as_of(5), true},
      {V::history(), V::history(), true},    {V::history(), V::as_of(5), false},
  };
  Db base = test_db().apply_transaction(5, std::vector{add(user(1), kName, str("x"), 5)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.debug() + " -> " + c.to.debug());
    Db from = c.from == DbView::current() ? base : base.with_view(c.from);
    Db to = from.with_view(c.to);
    EXPECT_EQ(to.view, c.to);  // the view is kept as requested
    EXPECT_EQ(to.index_cell == from.index_cell, c.shared);
    EXPECT_EQ(to.stats_cell == from.stats_cell, c.shared);
    // Views filter when they read; the log is carried whole, which is what allows a later
    // with_view to widen the view again.
    EXPECT_EQ(to.recorded.size(), from.recorded.size());
  }
}

// Taking a view again at the same basis, from any value of it, finds the caches the first one
// built; a transaction carries the AsOf views its datoms leave alone.
TEST(Db, RepeatedViewsOfABasisShareTheirCaches) {
  Db d = test_db().apply_transaction(1, std::vector{add(user(1), kName, str("a"), 1)});
  d = d.apply_transaction(2, std::vector{add(user(2), kName, str("b"), 2)});
  // One view from each class that cannot use the Current cell at basis 2.
  for (DbView v : {DbView::as_of(1), DbView::since(1), DbView::history()}) {
    SCOPED_TRACE(v.debug());
    const Db first = d.with_view(v);
    (void)first.stats();
    // The same view is reached again from the value, from a copy of it and through a different
    // view. All three must find the first one's cells, so the lookup has to depend on the basis
    // and not on the path taken.
    EXPECT_TRUE(shares_caches(d.with_view(v), first));
    EXPECT_TRUE(shares_caches(Db(d).with_view(v), first));
    EXPECT_TRUE(shares_caches(d.as_of(0).with_view(v), first));
    // Going back to Current must find the original cells, not start new ones.
    EXPECT_TRUE(shares_caches(first.with_view(DbView::current()), d));
  }
  const Db as_of = d.as_of(1);
  const Db next = d.apply_transaction(3, std::vector{add(user(3), kName, str("c"), 3)});
  // The new datom has t 3, which AsOf 1 never reads, so its built caches stay right at the new
  // basis. Since 1 does read it and needs cells of its own.
  EXPECT_TRUE(shares_caches(next.as_of(1), as_of));
  EXPECT_FALSE(shares_caches(next.since(1), d.since(1)));
}

// Transactions whose datoms carry earlier transactions, or touch one fact twice: every view still
// reads what replaying the log gives, whether its caches were built before or after.
TEST(Db, ViewsOfLogsOutOfTransactionOrderReadTheReplay) {
  struct Case {
    const char* name;
    std::vector<Datom> datoms;  // applied as transaction 3
  };
  // The first two cases put a datom of t 1 into the log after one of t 2, so views such as AsOf 1
  // change although they lie before the new basis. The next two touch one fact twice within a
  // transaction, where the order in the log decides the outcome.
  const Case cases[] = {
      {"retraction carrying an earlier transaction", {retract(user(1), kAge, lng(1), 1)}},
      {"assertion carrying an earlier transaction", {add(user(1), kAge, lng(5), 1)}},
      {"asserted then retracted at once", {add(user(2), kAge, lng(2), 3), retract(user(2), kAge, lng(2), 3)}},
      {"asserted twice at once", {add(user(2), kAge, lng(2), 3), add(user(2), kAge, lng(2), 3)}},
      {"in order", {retract(user(1), kAge, lng(1), 3), add(user(2), kAge, lng(2), 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db d = test_db().apply_transaction(1, std::vector{add(user(1), kAge, lng(1), 1), add(user(1), kLog, str("x"), 1)});
    d = d.apply_transaction(2, std::vector{add(user(1), kName, str("n"), 2)});
    for (bool built_before : {false, true}) {
      Db before = d;
      // Copies share this cache, so without a new one the pass that builds beforehand could meet
      // views left by the other pass.
      before.basis_cache = std::make_shared<BasisCache>();
      // Passes through History, AsOf 1 and Since 1 before the transaction, so that caches carried
      // over from them can be tested against the new datoms.
      if (built_before) (void)before.history().as_of(1).history().since(1).as_of(1).stats();
      const Db next = before.apply_transaction(3, c.datoms);
      for (DbView v : {DbView::as_of(0), DbView::as_of(1), DbView::as_of(2), DbView::since(1), DbView::since(2), DbView::history()}) {
        const Db view = next.with_view(v);
        // Built straight from the log and the requested view, without any cell, as the reference
        // for the cached indexes.
        auto literal = build_indexes(next.recorded, next.schema, v);
        for (Index i : {Index::Eavt, Index::Aevt, Index::Avet, Index::Vaet}) {
          // Pointers are compared, not datoms, so both sides must select the very same log entries
          // in the same order. When a fact is asserted twice, this also tells which of the two
          // equal datoms was kept.
          std::vector<const Datom*> x, y;
          view.indexes()->visit(i, [&](const auto& set) { x.assign(set.begin(), set.end()); });
          literal->visit(i, [&](const auto& set) { y.assign(set.begin(), set.end()); });
          EXPECT_EQ(x, y) << v.debug() << " index " << static_cast<int>(i) << " built before " << built_before;
        }
      }
    }
  }
}

// A shared cell holds the same facts whichever of its views fills it first.
TEST(Db, SharedCellIsBuiltByTheEffectiveView) {
  // A snapshot at basis 5 whose log holds a datom of t 0 and one of t 7: Current shows both, and
  // so must AsOf 6 and Since 0, which share its cell.
  std::vector<Datom> datoms = {add(user(1), kName, str("zero"), 0), add(user(2), kName, str("seven"), 7)};
  // Taken literally, AsOf 6 would drop the datom of t 7 and Since 0 the one of t 0. Either would
  // leave one fact in a cell that Current also reads.
  const Db base = Db::from_current_snapshot_with_next_user(5, 0, test_schema(), Idents{}, KeywordInterner{}, datoms);
  for (DbView first : {DbView::as_of(6), DbView::since(0), DbView::current()}) {
    SCOPED_TRACE(first.debug());
    Db fresh = base;
    // Empty cells for each pass, so that the view under test really is the first to fill them.
    fresh.index_cell = std::make_shared<IndexCell>();
    fresh.stats_cell = std::make_shared<StatsCell>();
    Db filler = first == DbView::current() ? fresh : fresh.with_view(first);
    ASSERT_TRUE(shares_caches(filler, fresh));
    // This scan fills the shared cell through the view under test; the next one reads what it left
    // there as Current.
    EXPECT_EQ(scan(filler, Index::Eavt).size(), 2u);
    EXPECT_EQ(scan(fresh, Index::Eavt).size(), 2u);
    EXPECT_EQ(fresh.stats().datom_count, 2u);
  }
}

// An instant resolves to the last transaction at or before it, and to t 0 if there is none.
TEST(Db, InstantViews) {
  Db d = test_db();
  d = d.with_transaction_at(1, 1000, std::vector{add(user(1), kName, str("a"), 1)});
  d = d.with_transaction_at(2, 2000, std::vector{add(user(2), kName, str("b"), 2)});
  struct Case {
    std::int64_t ms;
    std::uint64_t t;
  };
  // 1999 still falls to transaction 1, while 2000 is exactly the instant of transaction 2 and
  // includes it. Instants beyond the last transaction stay at 2, and a negative one gives 0.
  const Case cases[] = {{999, 0}, {1000, 1}, {1999, 1}, {2000, 2}, {99999, 2}, {-5, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(d.as_of_instant(c.ms).view, DbView::as_of(c.t)) << c.ms;
    EXPECT_EQ(d.since_instant(c.ms).view, DbView::since(c.t)) << c.ms;
  }
  // Before the first transaction: nothing as of it; since it is the current view, caches shared.
  EXPECT_TRUE(scan(d.as_of_instant(10), Index::Eavt).empty());
  Db since = d.since_instant(10);
  EXPECT_TRUE(shares_caches(since, d));
  EXPECT_EQ(scan(since, Index::Eavt).size(), scan(d, Index::Eavt).size());
}

TEST(Db, TransactionsSharingAnInstantKeepTheLargerT) {
  // Run in both orders, because simply overwriting the entry for an instant would pass when t
  // rises and leave 3 when it falls.
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending);
    Db d = test_db();
    const std::uint64_t first = ascending ? 3 : 4, second = ascending ? 4 : 3;
    d = d.with_transaction_at(first, 7000, std::vector{add(user(first), kName, str("a"), first)});
    d = d.with_transaction_at(second, 7000, std::vector{add(user(second), kName, str("b"), second)});
    EXPECT_EQ(*d.instants.by_instant.find(7000), 4u);
    // Each transaction keeps its own entry by t; only the lookup by instant has to choose one.
    EXPECT_EQ(*d.instants.by_t.find(3), 7000);
    EXPECT_EQ(*d.instants.by_t.find(4), 7000);
    EXPECT_EQ(d.as_of_instant(7000).view, DbView::as_of(4));
  }
}

// The clock time passed in is a fallback. A transaction that asserts an instant on its own entity,
// and does not retract that same value afterwards, keeps its own, and no datom is added.
TEST(Db, WithTransactionAtRecordsTheInstant) {
  const Value own = Value::make_instant(555);
  struct Case {
    const char* name;
    std::vector<Datom> datoms;
    std::int64_t instant;      // recorded in TxInstants
    bool appended;             // an instant datom added at the end
  };
  const Case cases[] = {
      {"no instant of its own", {add(user(1), kName, str("a"), 9)}, 9000, true},
      {"own instant kept", {add(tx(9), bootstrap::kTxInstant, own, 9), add(user(1), kName, str("a"), 9)}, 555, false},
      {"own instant asserted then retracted",
       {add(tx(9), bootstrap::kTxInstant, own, 9), retract(tx(9), bootstrap::kTxInstant, own, 9)}, 9000, true},
      {"retraction of another value keeps the own one",
       {add(tx(9), bootstrap::kTxInstant, own, 9), retract(tx(9), bootstrap::kTxInstant, Value::make_instant(1), 9)},
       555, false},
      {"instant on another entity is not its own", {add(tx(8), bootstrap::kTxInstant, own, 9)}, 9000, true},
      {"a non-instant value is not an instant", {add(tx(9), bootstrap::kTxInstant, lng(555), 9)}, 9000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db d = test_db().with_transaction_at(9, 9000, c.datoms);
    EXPECT_EQ(d.basis_t, 9u);
    EXPECT_EQ(*d.instants.by_t.find(9), c.instant);
    // The lookup by instant must follow the instant finally recorded: 555, not 9000, when the
    // transaction brought its own.
    EXPECT_EQ(*d.instants.by_instant.find(c.instant), 9u);
    ASSERT_EQ(d.recorded.size(), c.datoms.size() + (c.appended ? 1 : 0));
    if (c.appended) {
      // The added datom comes after the given ones, so their positions in the log do not shift. It
      // is an assertion on the transaction's own entity.
      EXPECT_EQ(*d.recorded[c.datoms.size()],
                (Datom{tx(9), bootstrap::kTxInstant, Value::make_instant(9000), tx(9), true}));
    }
  }
}

TEST(Db, ApplyTransactionDerivesSchemaAndCountsSchemaChanges) {
  Names n;
  const Value long_t = n.kw("db.type/long"), name = n.kw("x/a");
  Db d = test_db().with_naming(Idents{}, n.interner);
  const EntityId A = sys(200);
  struct Step {
    const char* name;
    std::vector<Datom> datoms;
    std::uint64_t generation;
  };
  // The generation rises to 1 with the new attribute and to 2 when that attribute gets a doc. The
  // same kind of datom on a user entity leaves it at 1.
  const Step steps[] = {
      {"new attribute", {add(A, bootstrap::kValueType, long_t, 1), add(A, bootstrap::kIdent, name, 1)}, 1},
      {"plain facts", {add(user(1), A, lng(1), 2)}, 1},
      {"doc on a user entity", {add(user(1), bootstrap::kDoc, str("hi"), 3)}, 1},
      {"doc on the attribute", {add(A, bootstrap::kDoc, str("hi"), 4)}, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Each step's datoms carry t 1 to 4, so the basis must advance by one per step to match them.
    Db next = d.apply_transaction(d.basis_t + 1, s.datoms);
    EXPECT_EQ(next.schema_generation, s.generation);
    d = next;
  }
  EXPECT_EQ(d.schema.get(A)->value_type, ValueType::Long);
  EXPECT_EQ(d.idents->entid(Keyword::parse("x/a")), A);
  // The doc of a user entity is recorded too, although it did not count as a schema change.
  EXPECT_EQ(d.schema.docs.at(user(1)), "hi");
  EXPECT_EQ(d.schema.docs.at(A), "hi");
}

TEST(Db, ApplyTransactionLeavesTheSourceUnchanged) {
  Names n;
  const Value long_t = n.kw("db.type/long");
  Db d = test_db().with_naming(Idents{}, n.interner);
  d = d.apply_transaction(1, std::vector{add(user(1), kName, str("a"), 1)});
  // Built beforehand so that the next transaction has indexes to work from; changing them in place
  // would show up in the source's scan below.
  d.indexes();
  const Schema schema_before = d.schema;
  const auto idents_before = d.idents;
  Db next = d.apply_transaction(2, std::vector{retract(user(1), kName, str("a"), 2),
                                               add(sys(300), bootstrap::kValueType, long_t, 2)});
  EXPECT_EQ(d.basis_t, 1u);
  EXPECT_EQ(d.recorded.size(), 1u);
  EXPECT_EQ(d.schema, schema_before);
  EXPECT_EQ(d.idents, idents_before);
  EXPECT_EQ(scan(d, Index::Eavt).size(), 1u);
  const std::vector<Datom> after = scan(next, Index::Eavt);
  // The retraction removes the name, leaving only the new attribute's value type datom.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].a, bootstrap::kValueType);
  EXPECT_NE(next.schema.get(sys(300)), nullptr);
}

// The incremental patch, and when it must not run.
TEST(Db, BuiltIndexesArePatchedOnlyWhenNoDefinitionChanges) {
  Names n;
  const Value long_t = n.kw("db.type/long");
  const EntityId userAttr = user(900);  // an attribute entity outside partition 0
  Db d = test_db().with_naming(Idents{}, n.interner);
  d = d.apply_transaction(1, std::vector{add(userAttr, bootstrap::kValueType, long_t, 1),
                                         add(user(1), userAttr, lng(4), 1), add(user(1), kAge, lng(30), 1)});
  struct Case {
    const char* name;
    std::vector<Datom> datoms;
    bool patched;
  };
  // Patching is allowed while every attribute keeps its definition, even if a retraction finds
  // nothing to remove. The last case changes a definition outside partition 0, so looking at
  // system entities alone would miss it.
  const Case cases[] = {
      {"plain facts", {add(user(2), kAge, lng(31), 2), retract(user(1), kAge, lng(30), 2)}, true},
      {"retraction of an absent fact", {retract(user(3), kAge, lng(1), 2)}, true},
      {"doc on a user entity", {add(user(1), bootstrap::kDoc, str("d"), 2)}, true},
      {"schema change on a system entity", {add(kName, bootstrap::kDoc, str("d"), 2)}, false},
      {"definition change on a user-partition attribute", {add(userAttr, bootstrap::kIndex, Value::make_bool(true), 2)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db built = d;
    built.indexes();
    Db next = built.apply_transaction(2, c.datoms);
    // A filled cell before any read means that the indexes were patched; an empty one means that
    // they will be rebuilt on demand. Stats are never carried over, patched or not.
    EXPECT_EQ(next.index_cell->get() != nullptr, c.patched);
    EXPECT_EQ(next.stats_cell->get(), nullptr);
    Db fresh = next;
    // An empty cell forces a full build of the same value, so a patch that went wrong differs from
    // it in at least one of the four indexes.
    fresh.index_cell = std::make_shared<IndexCell>();
    for (Index i : {Index::Eavt, Index::Aevt, Index::Avet, Index::Vaet}) {
      EXPECT_EQ(show(scan(next, i)), show(scan(fresh, i))) << static_cast<int>(i);
    }
  }
  // The user-partition attribute became indexed: its facts are in AVET after the rebuild.
  Db indexed = d.apply_transaction(2, std::vector{add(userAttr, bootstrap::kIndex, Value::make_bool(true), 2)});
  // The generation does not move although a definition did, so an equal generation does not prove
  // that existing indexes still fit.
  EXPECT_EQ(indexed.schema_generation, d.schema_generation);
  EXPECT_EQ(indexed.lookup(userAttr, lng(4)), user(1));
  EXPECT_EQ(scan(indexed, Index::Avet, key_prefix(Index::Avet, std::nullopt, userAttr, std::nullopt)).size(), 1u);
}

TEST(Db, TransactionOnAnotherViewIsNotPatched) {
  Db d = test_db().apply_transaction(1, std::vector{add(user(1), kName, str("a"), 1)});
  Db as_of = d.as_of(1);  // Current class at basis 1, AsOf class once the basis moves on
  as_of.indexes();
  Db next = as_of.apply_transaction(2, std::vector{add(user(2), kName, str("b"), 2)});
  // Patching would have put the new datom into the AsOf 1 indexes. The view ends at t 1, so the
  // scan must find only the first one.
  EXPECT_EQ(next.index_cell->get(), nullptr);
  EXPECT_EQ(scan(next, Index::Eavt).size(), 1u);
}

TEST(Db, SixteenReadersShareOneBuild) {
  constexpr int kThreads = 16;
  std::vector<Datom> datoms;
  // 2000 entities get ten values each. The values are all different, so no datom repeats another
  // and the total stays 20000.
  for (std::uint64_t i = 0; i < 20000; ++i) datoms.push_back(add(user(i % 2000), kAge, lng(static_cast<std::int64_t>(i)), 1));
  const Db d = Db::from_current_snapshot_with_next_user(1, 0, test_schema(), Idents{}, KeywordInterner{}, datoms);
  // Holds every thread until all have their copy, so that the first requests for the empty cells
  // come close together.
  std::latch start(kThreads);
  std::vector<const Indexes*> indexes(kThreads);
  std::vector<const PlannerStats*> stats(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Db copy = d;  // readers hold their own copies of the value
      start.arrive_and_wait();
      // The addresses outlive the thread's copy because its cells are shared with d, which lives
      // until the end of the test. Each thread writes only its own slot, so the vectors need no
      // lock.
      stats[i] = &copy.planner_stats();
      indexes[i] = copy.indexes().get();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // Equal addresses show that all readers got one result object; comparing contents would also
    // accept sixteen separate builds.
    EXPECT_EQ(indexes[i], indexes[0]);
    EXPECT_EQ(stats[i], stats[0]);
  }
  EXPECT_EQ(stats[0]->total_datoms, 20000u);
}

}  // namespace
}  // namespace vornix_db
