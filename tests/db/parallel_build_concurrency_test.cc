// Builds large enough to be cut across threads (sorted in runs, four indexes at once, views cut
// from the history index, statistics read by four readers) against a one-thread replay of the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "db/db.h"
#include "db_fixture.h"

namespace vornix_db {
namespace {

using namespace vornix_test;
using vornix_core::Index;

constexpr Index kAll[] = {Index::Eavt, Index::Aevt, Index::Avet, Index::Vaet};
constexpr std::uint64_t kTransactions = 12;
constexpr std::size_t kPerTransaction = 12'000;
// The log has 12 * 12,000 = 144,000 datoms. If the threshold is raised to half of that or more,
// compilation stops here, so the test cannot quietly shrink to small builds.
static_assert(kTransactions * kPerTransaction > 2 * kParallelBuildMin);

// Masks the transaction's entity id down to its sequence part, which is the t that views are
// given.
std::uint64_t t_of(const Datom& d) { return d.tx.value & EntityId::kSequenceMask; }

// The log in transactions, each fact at most once per transaction unless `twice` is set, in which
// case one transaction also asserts and retracts one fact.
std::vector<std::vector<Datom>> make_log(bool twice) {
  std::mt19937_64 rng(11);
  auto below = [&](std::uint64_t n) { return rng() % n; };
  std::vector<std::vector<Datom>> txs;
  std::vector<Datom> asserted;
  for (std::uint64_t t = 1; t <= kTransactions; ++t) {
    std::vector<Datom> tx;
    // The added flag is left out of the key, so an assertion and a retraction of the same fact
    // count as a repeat within one transaction.
    std::set<std::tuple<EntityId, EntityId, Value>> touched;
    while (tx.size() < kPerTransaction) {
      Datom d;
      // About one draw in five picks a fact asserted earlier, and a third of those become
      // retractions. The fact may have been retracted since, so the log also holds re-assertions
      // of live facts and retractions of absent ones.
      if (!asserted.empty() && below(5) == 0) {
        d = asserted[below(asserted.size())];
        d.tx = vornix_test::tx(t);
        d.added = below(3) != 0;
      } else {
        const EntityId e = user(below(9000));
        switch (below(4)) {
          case 0: d = add(e, kName, str("n" + std::to_string(below(3000))), t); break;
          case 1: d = add(e, kAge, lng(static_cast<std::int64_t>(below(90))), t); break;
          case 2: d = add(e, kFriend, ref(user(below(9000))), t); break;
          default: d = add(e, kLog, str(below(2) ? "x" : "y"), t); break;
        }
      }
      // A repeat is dropped without counting, so each transaction still reaches its full size.
      if (!touched.emplace(d.e, d.a, d.v).second) continue;
      if (d.added) asserted.push_back(d);
      tx.push_back(d);
    }
    txs.push_back(std::move(tx));
  }
  if (twice) {
    // Index 5 is transaction 6. Its first datom is appended again with the flag flipped, past the
    // check on repeats above.
    txs[5].push_back(txs[5].front());
    txs[5].back().added = !txs[5].back().added;
  }
  return txs;
}

// The view's EAVT entries by replaying the log.
std::vector<const Datom*> replay(const Db& db, DbView view) {
  // The pointers lead into db.recorded, so the database must outlive the result.
  std::vector<const Datom*> out;
  if (view.tag == DbView::Tag::History) {
    std::map<const Datom*, const Datom*, KeyLess<Index::Eavt, true>> all;
    for (const DatomPtr& d : db.recorded) {
      if (d->a != kLog) all.insert_or_assign(d.get(), d.get());
    }
    for (const auto& [k, d] : all) out.push_back(d);
    return out;
  }
  std::map<const Datom*, const Datom*, KeyLess<Index::Eavt, false>> facts;
  for (const DatomPtr& d : db.recorded) {
    if (view.tag == DbView::Tag::AsOf && t_of(*d) > view.t) continue;
    if (d->added) {
      // On a repeat, insert_or_assign keeps the old key and replaces only the mapped value. The
      // later datom is therefore in the value, which is why the results are taken from d and not
      // from k.
      facts.insert_or_assign(d.get(), d.get());
    } else {
      facts.erase(d.get());
    }
  }
  for (const auto& [k, d] : facts) {
    // Since filters after the whole log has been replayed: a fact asserted at 3 and again at 11
    // carries t 11 by now and belongs to since(9).
    if (view.tag != DbView::Tag::Since || t_of(*d) > view.t) out.push_back(d);
  }
  return out;
}

template <Index I, bool WithTxa>
std::vector<const Datom*> in_order(std::vector<const Datom*> datoms) {
  std::sort(datoms.begin(), datoms.end(), KeyLess<I, WithTxa>{});
  return datoms;
}

// Derives the expected content of any index from the EAVT entries. EAVT itself needs no sorting,
// as replay already returns that order; in this log AVET takes the age attribute alone and VAET
// the ref values.
template <bool WithTxa>
std::vector<const Datom*> reference(const std::vector<const Datom*>& eavt, Index i) {
  std::vector<const Datom*> kept;
  for (const Datom* d : eavt) {
    if (i == Index::Avet && d->a != kAge) continue;
    if (i == Index::Vaet && !d->v.get_if<EntityId>()) continue;
    kept.push_back(d);
  }
  switch (i) {
    case Index::Eavt: return kept;
    case Index::Aevt: return in_order<Index::Aevt, WithTxa>(kept);
    case Index::Avet: return in_order<Index::Avet, WithTxa>(kept);
    case Index::Vaet: return in_order<Index::Vaet, WithTxa>(kept);
  }
  return kept;
}

PlannerStats reference_stats(const std::vector<const Datom*>& eavt, const Db& db) {
  PlannerStats s;
  std::set<EntityId> entities;
  // Per attribute, the distinct values and the distinct entities. Sets count them exactly, at a
  // cost that only a reference can afford.
  std::map<EntityId, std::pair<std::set<Value>, std::set<EntityId>>> sets;
  for (const Datom* d : eavt) {
    ++s.total_datoms;
    entities.insert(d->e);
    ++s.per_attr[d->a].count;
    sets[d->a].first.insert(d->v);
    sets[d->a].second.insert(d->e);
  }
  s.entity_count = entities.size();
  for (auto& [a, st] : s.per_attr) {
    st.distinct_values = sets[a].first.size();
    st.distinct_entities = sets[a].second.size();
    st.is_protected = db.schema.is_protected(a);
  }
  return s;
}

TEST(ParallelBuild, LargeBuildsMatchTheReplayInEveryView) {
  struct Case {
    const char* name;
    bool twice;
    bool sorted;  // each transaction in EAVT order: the log is a few ascending runs
  };
  for (const Case& c : {Case{"each fact once a transaction", false, false},
                        Case{"a fact asserted and retracted at once", true, false},
                        Case{"transactions in EAVT order", false, true}}) {
    SCOPED_TRACE(c.name);
    Db db = test_db();
    std::uint64_t t = 0;
    for (std::vector<Datom>& tx : make_log(c.twice)) {
      if (c.sorted) {
        std::sort(tx.begin(), tx.end(), [](const Datom& x, const Datom& y) { return KeyLess<Index::Eavt, false>{}(&x, &y); });
      }
      db = db.apply_transaction(++t, tx);
    }
    // Exactness is lost just for the log in which one transaction both asserts and retracts a
    // fact.
    EXPECT_EQ(db.history_index()->exact(), !c.twice);
    for (DbView view : {DbView::current(), DbView::history(), DbView::as_of(9), DbView::since(9)}) {
      SCOPED_TRACE(view.debug());
      const Db v = db.with_view(view);
      const std::vector<const Datom*> eavt = replay(db, view);
      const bool history = view.tag == DbView::Tag::History;
      for (Index i : kAll) {
        std::vector<const Datom*> got;
        // The sets differ in type from index to index, so a generic lambda copies each into a
        // plain vector.
        v.indexes()->visit(i, [&](const auto& set) { got.assign(set.begin(), set.end()); });
        // Compares pointers, not contents: the index must hold the very datom that the replay
        // kept, so an equal fact from an earlier transaction fails.
        EXPECT_TRUE(got == (history ? reference<true>(eavt, i) : reference<false>(eavt, i)))
            << "index " << static_cast<int>(i);
      }
      EXPECT_TRUE(v.planner_stats() == reference_stats(eavt, db));
    }
  }
}

}  // namespace
}  // namespace vornix_db
