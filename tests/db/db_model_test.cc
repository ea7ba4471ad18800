// The database value against a naive model: byte-keyed ordered maps filled by replaying the log
// with the build rules of each view, fed the same random transaction streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>

#include "db/bootstrap.h"
#include "db/db.h"
#include "db_fixture.h"

namespace vornix_db {
namespace {

using namespace vornix_test;
using vornix_core::Index;
using vornix_core::Schema;

// The enum values also serve as positions in ModelIndexes: check_view reads m[0], m[1] and m[2] as
// Eavt, Aevt and Avet.
constexpr Index kAll[] = {Index::Eavt, Index::Aevt, Index::Avet, Index::Vaet};
// Unsigned bytewise, a prefix first: the order the index keys are defined by.
struct BytesLess {
  bool operator()(const ByteBuffer& a, const ByteBuffer& b) const {
    return vornix_core::SharedBytes::compare_bytes(a, b) < 0;
  }
};
using KeyMap = std::map<ByteBuffer, Datom, BytesLess>;
using ModelIndexes = std::array<KeyMap, 4>;

// Without the suffix, all datoms of one fact share a key whatever their transaction, so a
// retraction finds the assertion it cancels. History uses the suffix to keep them as separate
// entries.
ByteBuffer key_of(const Datom& d, Index index, bool suffix) {
  ByteBuffer k;
  d.append_key(index, k, suffix);
  return k;
}

// The mask drops the partition bits of the transaction entity's id and leaves its t.
std::uint64_t t_of(const Datom& d) { return d.tx.value & EntityId::kSequenceMask; }

// Views that read the same facts at a basis: the class table.
DbView effective(DbView v, std::uint64_t basis) {
  // At basis 30, AsOf 30 and AsOf 31 both cut nothing off, and neither does Since 0, because
  // transactions start at 1.
  if (v.tag == DbView::Tag::AsOf && v.t >= basis) return DbView::current();
  if (v.tag == DbView::Tag::Since && v.t == 0) return DbView::current();
  return v;
}

// Replays the whole log from scratch for one view. The schema passed in is applied to old datoms
// too, so an AsOf view is indexed by today's definitions and not by those in force at its t.
ModelIndexes model_build(const std::vector<Datom>& log, const Schema& schema, DbView view,
                         std::uint64_t basis) {
  view = effective(view, basis);
  ModelIndexes out;
  auto insert = [&](const Datom& d, bool suffix) {
    const vornix_core::Attribute* def = schema.get(d.a);
    const bool covered = def && (def->indexed || def->unique);
    // Decided by the value itself, not by the attribute's type: a ref stored under an undefined
    // attribute still belongs in Vaet, though never in Avet.
    const bool is_ref = d.v.variant_index() == 8;
    for (Index i : kAll) {
      if (i == Index::Avet && !covered) continue;
      if (i == Index::Vaet && !is_ref) continue;
      out[static_cast<int>(i)].insert_or_assign(key_of(d, i, suffix), d);
    }
  };
  if (view.tag == DbView::Tag::History) {
    for (const Datom& d : log) {
      // An attribute marked as keeping no history loses all its datoms here, including those
      // recorded before it was marked. Undefined attributes are kept.
      const vornix_core::Attribute* def = schema.get(d.a);
      if (!def || !def->no_history) insert(d, true);
    }
    return out;
  }
  KeyMap facts;
  for (const Datom& d : log) {
    if (view.tag == DbView::Tag::AsOf && t_of(d) > view.t) continue;
    // A repeated assertion replaces the stored datom, so the fact carries its latest transaction.
    // Asserted at 2 and again at 5, it shows up in Since 3.
    if (d.added) {
      facts.insert_or_assign(key_of(d, Index::Eavt, false), d);
    } else {
      // Retracting a fact that is not true erases nothing, and the random streams do that often.
      facts.erase(key_of(d, Index::Eavt, false));
    }
  }
  if (view.tag == DbView::Tag::Since) std::erase_if(facts, [&](const auto& kv) { return t_of(kv.second) <= view.t; });
  for (const auto& [k, d] : facts) insert(d, false);
  return out;
}

// Derives the statistics from the view's Eavt map alone, so an attribute without datoms in the
// view gets no entry, even if the schema defines it.
PlannerStats model_stats(const KeyMap& eavt, const Schema& schema) {
  PlannerStats s;
  std::set<EntityId> entities;
  // Distinct values by their encodings, which are equal exactly when the values are.
  std::map<EntityId, std::pair<std::set<std::string>, std::set<EntityId>>> sets;
  for (const auto& [k, d] : eavt) {
    ++s.total_datoms;
    entities.insert(d.e);
    ++s.per_attr[d.a].count;
    const ByteBuffer enc = vornix_core::encode_value(d.v);
    sets[d.a].first.emplace(enc.begin(), enc.end());
    sets[d.a].second.insert(d.e);
  }
  s.entity_count = entities.size();
  // Runs after the counting, when the sets are complete. Protection comes from the schema and does
  // not depend on the view.
  for (auto& [a, st] : s.per_attr) {
    st.distinct_values = sets[a].first.size();
    st.distinct_entities = sets[a].second.size();
    st.is_protected = schema.is_protected(a);
  }
  return s;
}

std::vector<Datom> model_prefix(const KeyMap& m, const ByteBuffer& prefix) {
  std::vector<Datom> out;
  // In bytewise order the keys that share a prefix are adjacent and start at lower_bound, so the
  // first mismatch ends the scan. An empty prefix yields the whole map.
  for (auto it = m.lower_bound(prefix); it != m.end(); ++it) {
    if (it->first.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), it->first.begin())) break;
    out.push_back(it->second);
  }
  return out;
}

std::vector<Datom> values_of(const KeyMap& m) {
  std::vector<Datom> out;
  for (const auto& [k, d] : m) out.push_back(d);
  return out;
}

// Attributes of the streams.
const EntityId kIndexed = sys(100);   // long, indexed
const EntityId kRef = sys(101);       // ref, many
const EntityId kNoHist = sys(102);    // string, no history
const EntityId kUnique = sys(103);    // long, unique identity
const EntityId kPlain = sys(104);     // long; its definition changes during the stream
const EntityId kUserAttr = user(900); // long, an attribute entity outside partition 0
// No transaction ever defines it, so its values may be refs, strings or longs.
const EntityId kUndefined = sys(150);
const EntityId kClass = sys(500);
const EntityId kAttrs[] = {kIndexed, kRef, kNoHist, kUnique, kPlain, kUserAttr, kUndefined};

struct Stream {
  std::mt19937_64 rng;
  Names n;
  std::vector<Datom> log;  // the model's log
  KeyMap current;          // facts true now, to pick retractions from
  // Touches each fact at most once per transaction, as the transactor does; otherwise a
  // transaction may assert and retract one fact, or list it twice.
  bool well_formed;

  // Keywords are interned before the database value takes its copy of the interner.
  Stream(std::uint64_t seed, bool well_formed) : rng(seed), well_formed(well_formed) {
    for (const char* k : {"db.type/string", "db.type/long", "db.type/ref", "db.cardinality/many",
                          "db.unique/identity"}) {
      n.kw(k);
    }
  }
  // Gives 0 to k - 1. A k of zero would divide by zero, so callers check for empty maps first.
  std::size_t below(std::size_t k) { return static_cast<std::size_t>(rng() % k); }

  // The value ranges are tiny on purpose: with four entities and two or three values, random
  // operations keep hitting the same facts, which exercises retractions, repeats and shared
  // values.
  Value value_for(EntityId a) {
    if (a == kRef) return ref(user(1 + below(3)));
    if (a == kNoHist) return str(below(2) ? "a" : "b");
    if (a == kUndefined) {
      switch (below(3)) {
        case 0: return ref(user(1 + below(3)));
        case 1: return str("u");
        default: return lng(static_cast<std::int64_t>(below(2)));
      }
    }
    return lng(static_cast<std::int64_t>(below(3)));
  }

  // The first transaction defines the attributes through ordinary datoms. These facts do not enter
  // current, so random_tx does not pick them for retraction.
  std::vector<Datom> schema_tx(std::uint64_t t) {
    auto def = [&](EntityId a, const char* type) { return add(a, bootstrap::kValueType, n.kw(type), t); };
    return {def(kIndexed, "db.type/long"), add(kIndexed, bootstrap::kIndex, Value::make_bool(true), t),
            def(kRef, "db.type/ref"), add(kRef, bootstrap::kCardinality, n.kw("db.cardinality/many"), t),
            def(kNoHist, "db.type/string"), add(kNoHist, bootstrap::kNoHistory, Value::make_bool(true), t),
            def(kUnique, "db.type/long"), add(kUnique, bootstrap::kUnique, n.kw("db.unique/identity"), t),
            def(kPlain, "db.type/long"), def(kUserAttr, "db.type/long")};
  }

  // Draws one change to a definition, a doc or a protection. The cases cover every draw except 7,
  // which falls to the default.
  Datom schema_op(std::uint64_t t) {
    const Value yes = Value::make_bool(below(2) == 1);
    switch (below(10)) {
      case 0: return add(kPlain, bootstrap::kIndex, yes, t);
      case 1: return add(kPlain, bootstrap::kUnique, n.kw("db.unique/identity"), t);
      case 2: return retract(kPlain, bootstrap::kUnique, n.kw("db.unique/identity"), t);
      case 3: return add(kIndexed, bootstrap::kNoHistory, yes, t);
      case 4: return add(kUserAttr, bootstrap::kIndex, yes, t);
      // A doc on a user entity is plain data: it uses a built-in attribute but changes no
      // definition.
      case 5: return add(user(1 + below(4)), bootstrap::kDoc, str("doc"), t);
      case 6: return add(kPlain, bootstrap::kProtection, ref(kClass), t);
      // A protection moves on an attribute outside partition 0: no definition changes.
      case 8: return add(kUserAttr, bootstrap::kProtection, ref(kClass), t);
      case 9: return retract(kUserAttr, bootstrap::kProtection, ref(kClass), t);
      default: return retract(kPlain, bootstrap::kProtection, ref(kClass), t);
    }
  }

  std::vector<Datom> random_tx(std::uint64_t t) {
    std::vector<Datom> out;
    const std::size_t k = 1 + below(5);
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t r = below(100);
      // Out of 100 draws, 45 assert a random fact, 25 retract a true one, 10 re-assert one, 10
      // retract a random fact that may not be true, and 10 change the schema. With no current
      // facts every draw asserts.
      if (r < 45 || current.empty()) {
        const EntityId a = kAttrs[below(std::size(kAttrs))];
        out.push_back(add(user(1 + below(4)), a, value_for(a), t));
      } else if (r < 80) {
        auto it = std::next(current.begin(), static_cast<std::ptrdiff_t>(below(current.size())));
        Datom d = it->second;
        // The copy still carries the transaction that last asserted it and must be restamped with
        // this one.
        d.tx = tx(t);
        d.added = r >= 70;  // 70-79 re-asserts a true fact
        out.push_back(d);
      } else if (r < 90) {
        const EntityId a = kAttrs[below(std::size(kAttrs))];
        out.push_back(retract(user(1 + below(4)), a, value_for(a), t));
      } else {
        out.push_back(schema_op(t));
      }
      const Datom& d = out.back();
      const ByteBuffer fact = key_of(d, Index::Eavt, false);
      // The new datom is already in the list and counts itself, so a count above one means that an
      // earlier datom touched the same fact. It is dropped before current is updated, which keeps
      // current in step with the log.
      if (well_formed && std::count_if(out.begin(), out.end(), [&](const Datom& x) {
            return key_of(x, Index::Eavt, false) == fact;
          }) > 1) {
        out.pop_back();
        continue;
      }
      // Updated after each datom, so later draws in the same transaction can pick facts it has
      // just asserted or no longer find those it retracted.
      if (d.added) current.insert_or_assign(key_of(d, Index::Eavt, false), d);
      else current.erase(key_of(d, Index::Eavt, false));
    }
    // Added after the loop and never put into current, which is why the streams cannot retract it.
    // Its 5 * t differs from the instant the test passes in, so a mix-up of the two would show.
    if (below(10) == 0) out.push_back(add(tx(t), bootstrap::kTxInstant, Value::make_instant(5 * static_cast<std::int64_t>(t)), t));
    return out;
  }

  // The log as the transaction leaves it: its instant datom appended unless it brings its own (the
  // streams never retract one).
  void record(std::uint64_t t, std::int64_t instant, const std::vector<Datom>& datoms) {
    bool own = false;
    // Only an assertion on this transaction's own entity counts.
    for (const Datom& d : datoms) own = own || (d.e == tx(t) && d.a == bootstrap::kTxInstant && d.added);
    log.insert(log.end(), datoms.begin(), datoms.end());
    if (!own) log.push_back(add(tx(t), bootstrap::kTxInstant, Value::make_instant(instant), t));
  }
};

void expect_same(const std::vector<Datom>& real, const std::vector<Datom>& model, const std::string& what) {
  if (real != model) ADD_FAILURE() << what << "\nreal:\n" << show(real) << "model:\n" << show(model);
}

// Compares one view with the model in full scans, prefix scans, value lists, lookups and
// statistics, then with the index builder used directly. Prefixes and values are drawn from the
// stream's generator, so adding a draw here changes the transactions that follow.
void check_view(const Db& db, Stream& s, DbView view) {
  const std::string where = view.debug();
  Db v = db.with_view(view);
  ModelIndexes m = model_build(s.log, db.schema, view, db.basis_t);
  for (Index i : kAll) {
    const KeyMap& mi = m[static_cast<int>(i)];
    const std::string what = where + " index " + std::to_string(static_cast<int>(i));
    expect_same(scan(v, i), values_of(mi), what);
    // Prefixes cut anywhere from keys of the view, and built from components.
    for (int j = 0; j < 4 && !mi.empty(); ++j) {
      const ByteBuffer& k = std::next(mi.begin(), static_cast<std::ptrdiff_t>(s.below(mi.size())))->first;
      // The cut may fall anywhere from 0 to the full key length, so a prefix can be empty, end in
      // the middle of a component or be a whole key.
      ByteBuffer prefix(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(s.below(k.size() + 1)));
      expect_same(scan(v, i, prefix), model_prefix(mi, prefix), what + " cut prefix");
    }
    const EntityId a = kAttrs[s.below(std::size(kAttrs))];
    // Built from random components, it often matches nothing, which the cut prefixes above cannot
    // do.
    const ByteBuffer prefix = key_prefix(i, user(1 + s.below(4)), a, s.value_for(a));
    expect_same(scan(v, i, prefix), model_prefix(mi, prefix), what + " component prefix");
  }
  const KeyMap& eavt = m[0];
  const KeyMap& aevt = m[1];
  const KeyMap& avet = m[2];
  for (EntityId a : kAttrs) {
    for (std::uint64_t e = 1; e <= 4; ++e) {
      std::vector<Value> want;
      // Values are expected in Eavt key order. In the history view retracted datoms contribute
      // theirs as well.
      for (const auto& [k, d] : eavt) {
        if (d.e == user(e) && d.a == a) want.push_back(d.v);
      }
      EXPECT_EQ(v.values(user(e), a), want) << where;
    }
    for (const Value& val : {lng(0), lng(1), lng(2), str("a"), str("u"), ref(user(1)), ref(user(2))}) {
      const vornix_core::Attribute* def = db.schema.get(a);
      const bool covered = def && (def->indexed || def->unique);
      std::optional<EntityId> want;
      // The first match in key order is expected. For a fixed attribute and value that is the
      // lowest entity in either index, so lookups give the same answer whether or not the
      // attribute is covered.
      for (const auto& [k, d] : covered ? avet : aevt) {
        if (d.a == a && d.v == val) {
          want = d.e;
          break;
        }
      }
      EXPECT_EQ(v.lookup(a, val), want) << where << " " << a.debug() << " " << val.debug();
    }
  }
  // The indexes as the per-view build makes them from the log, datom for datom.
  const std::shared_ptr<const Indexes> literal = build_indexes(db.recorded, db.schema, effective(view, db.basis_t));
  const std::shared_ptr<const Indexes> real = v.indexes();
  for (Index i : kAll) {
    // These are pointers, so the comparison is by address: both builds must pick the very same
    // recorded datom, not an equal one from elsewhere in the log.
    std::vector<const Datom*> x, y;
    real->visit(i, [&](const auto& set) { x.assign(set.begin(), set.end()); });
    literal->visit(i, [&](const auto& set) { y.assign(set.begin(), set.end()); });
    EXPECT_EQ(x, y) << where << " index " << static_cast<int>(i) << " against the per-view build";
  }
  EXPECT_EQ(real->with_suffix(), literal->with_suffix()) << where;
  const PlannerStats want = model_stats(eavt, db.schema);
  EXPECT_TRUE(v.planner_stats() == want) << where;
  EXPECT_EQ(v.stats(), (DbCounts{want.total_datoms, want.entity_count, want.per_attr.size()})) << where;
}

void check_all_views(const Db& db, Stream& s) {
  std::vector<Datom> recorded;
  for (const DatomPtr& d : db.recorded) recorded.push_back(*d);
  // Compared first, because the model replays s.log and a log that differs would make the views
  // disagree for that reason alone.
  ASSERT_EQ(recorded, s.log);
  check_view(db, s, DbView::current());
  check_view(db, s, DbView::history());
  // Runs one past the basis, to cover an AsOf view beyond the last transaction and a Since view
  // that holds nothing.
  for (std::uint64_t t = 0; t <= db.basis_t + 1; ++t) {
    check_view(db, s, DbView::as_of(t));
    check_view(db, s, DbView::since(t));
  }
}

// Current, History and an AsOf and a Since view at a random t.
void check_some_views(const Db& db, Stream& s) {
  check_view(db, s, DbView::current());
  check_view(db, s, DbView::history());
  check_view(db, s, DbView::as_of(s.below(db.basis_t + 2)));
  check_view(db, s, DbView::since(s.below(db.basis_t + 2)));
}

// Fills caches of the value at random, so that transactions find some built and carry them.
void use_some_caches(const Db& db, Stream& s) {
  if (s.below(2)) db.indexes();
  if (s.below(2)) (void)db.planner_stats();
  for (const DbView v : {DbView::history(), DbView::as_of(s.below(db.basis_t + 1)),
                         DbView::since(s.below(db.basis_t + 1))}) {
    // Each of the three views is used with a chance of one in three, so a transaction meets
    // different mixtures of filled and empty caches.
    if (s.below(3) == 0) (void)db.with_view(v).stats();
  }
}

void expect_same_indexes(const Db& a, const Db& b, const std::string& what) {
  for (Index i : kAll) expect_same(scan(a, i), scan(b, i), what + " index " + std::to_string(static_cast<int>(i)));
}

// Each of the 30 streams is replayable from its seed. After every transaction the test predicts
// whether the caches were carried over, compares carried ones with a fresh build, and checks a few
// views against the model.
TEST(DbModel, RandomStreamsAgreeWithTheNaiveReplayInEveryView) {
  constexpr int kStreams = 30;
  constexpr std::uint64_t kTransactions = 30;
  for (int seed = 1; seed <= kStreams; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Even seeds give well-formed streams, odd seeds the ones that may touch a fact twice in a
    // transaction.
    Stream s(static_cast<std::uint64_t>(seed), seed % 2 == 0);
    Db db = Db::make(Schema{}).with_naming(Idents{}, s.n.interner);
    std::vector<Datom> first = s.schema_tx(1);
    db = db.with_transaction_at(1, 10, first);
    s.record(1, 10, first);
    ASSERT_EQ(db.schema.get(kUserAttr)->value_type, vornix_core::ValueType::Long);
    // The first transaction asserts only uniqueness for this attribute; being indexed follows from
    // it.
    ASSERT_TRUE(db.schema.get(kUnique)->indexed);
    for (std::uint64_t t = 2; t <= kTransactions; ++t) {
      std::vector<Datom> datoms = s.random_tx(t);
      // Instants repeat now and then, so transactions share them.
      const std::int64_t instant = static_cast<std::int64_t>(10 * (t - s.below(2)));
      use_some_caches(db, s);
      // Read after the caches were used and before the transaction, since what the new value
      // inherits depends on their state at that moment.
      const bool built = db.index_cell->get() != nullptr;
      const bool stats_built = db.stats_cell->get() != nullptr;
      Db next = db.with_transaction_at(t, instant, datoms);
      s.record(t, instant, datoms);

      bool changes = false;
      for (const Datom& d : datoms) {
        const bool naming = d.a == bootstrap::kIdent || (d.a.value >= 40 && d.a.value <= 45) ||
                            d.a == bootstrap::kDoc || d.a == bootstrap::kProtection || d.a == bootstrap::kRetired;
        // A protection on kPlain raises the generation, while the same datom on kUserAttr does
        // not, because that entity lies outside partition 0.
        changes = changes || (naming && d.e.partition() == 0);
      }
      EXPECT_EQ(next.schema_generation, db.schema_generation + (changes ? 1 : 0));
      // The attribute maps are compared as well, since a change to kUserAttr can alter its
      // definition without raising the generation. Index coverage may then differ, and the old
      // indexes cannot be patched.
      const bool patched = built && !changes && next.schema.attrs == db.schema.attrs;
      ASSERT_EQ(next.index_cell->get() != nullptr, patched) << "t " << t;
      ASSERT_EQ(next.stats_cell->get() != nullptr, patched && stats_built) << "t " << t;
      if (patched) {
        const Indexes& idx = **next.index_cell->get();
        for (Index i : kAll) {
          idx.visit(i, [](const auto& set) { EXPECT_NE(set.check_invariants(), 0u); });
        }
        Db fresh = next;
        // The copy shares its cells with next, so it gets empty ones to force a rebuild from the
        // log. Otherwise the patched indexes would be compared with themselves.
        fresh.index_cell = std::make_shared<IndexCell>();
        fresh.stats_cell = std::make_shared<StatsCell>();
        expect_same_indexes(next, fresh, "patched t " + std::to_string(t));
        EXPECT_TRUE(next.planner_stats() == fresh.planner_stats()) << "patched statistics t " << t;
      }
      db = next;
      // Streams the transactor could write read every view from the history index.
      if (s.well_formed) ASSERT_TRUE(db.history_index()->exact()) << "t " << t;
      check_some_views(db, s);
      // Checking every t is costly, so it happens only halfway and at the end of the stream.
      if (t == kTransactions / 2) check_all_views(db, s);
      // A fatal assertion in a helper leaves only that helper, so the test stops here itself, at
      // the first transaction that fails.
      if (HasFailure()) return;
    }
    check_all_views(db, s);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vornix_db
