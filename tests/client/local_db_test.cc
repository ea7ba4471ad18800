/*
 * Runs the client's database handle against an in-process peer whose connection already holds the
 * small people database of the fixture, so no server is needed. Several tests are tables of cases:
 * each case builds a query or request, blocks on the task through run, and compares the printed
 * result or the error text with an expected string. A number of expectations rest on bob's age
 * going from 25 to 26 in the second transaction, which is what tells the current, as-of and
 * history views apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/local_db.h"
#include "client/local_peer.h"
#include "client_fixture.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace vornix_test {
namespace {

using vornix_client::ClientError;
using vornix_client::ClientView;
using vornix_client::Db;
using vornix_client::local::LocalPeer;
using vornix_protocol::ViewAsOf;
using vornix_protocol::ViewHistory;
using vornix_protocol::ViewSince;

// The text a caller reads: the engine's for query errors, the carried one for the client's own.
std::string text_of(const ClientError& e) {
  if (const auto* q = e.get_if<ClientError::Query>()) return q->error.to_string();
  if (const auto* i = e.get_if<ClientError::Invalid>()) return "invalid: " + i->text;
  if (const auto* p = e.get_if<ClientError::Peer>()) return "peer: " + p->error.to_string();
  return "other";
}

// The names a relation of one-element rows holds, sorted.
std::vector<std::string> names(const Edn& rows) {
  std::vector<std::string> out;
  for (const Edn& row : rows.items()) out.push_back(row.items().at(0).as_str());
  // Sorting keeps the comparisons independent of the order in which the engine returns rows.
  std::sort(out.begin(), out.end());
  return out;
}

// Reads [:find ?n :where [?e :person/name ?n]], which gives one row for each distinct name in the
// view.
const Edn kNamesQuery = vec({kw("find"), sym("?n"), kw("where"), vec({sym("?e"), kw("person/name"), sym("?n")})});

// GoogleTest builds a new fixture for each test, so every test has its own peer and connection.
// Leaving fuel empty runs the query without a budget.
class LocalDbTest : public ::testing::Test {
 protected:
  Db current() { return peer_->snapshot_db(client_db()); }

  vornix_client::ClientResult<vornix_client::QueryAnswer> query(const Db& db, Edn q, std::vector<Edn> args = {},
                                                                std::optional<std::uint64_t> fuel = {}) {
    return run(db.query_edn_with_fuel(std::move(q), std::move(args), fuel));
  }

  std::shared_ptr<LocalPeer> peer_ = std::make_shared<LocalPeer>(client_connection());
};

TEST_F(LocalDbTest, ViewsReplaceEachOtherAndNeverStack) {
  const Db db = current();
  struct Case {
    std::string name;
    Db handle;
    std::vector<std::string> expected;
  };
  // Alice and bob get their names in transaction 1 and carol in transaction 2, so as-of 1 gives
  // the first two and since 1 just carol. The last two rows swap the order in which the views are
  // applied and expect the later one to win.
  const std::vector<Case> cases = {
      {"current", db, {"alice", "bob", "carol"}},
      {"as of 1", db.with_view(ViewAsOf{1}), {"alice", "bob"}},
      {"since 1", db.with_view(ViewSince{1}), {"carol"}},
      // A window would be empty: as-of 1 chosen on a since-1 handle is as-of 1 alone.
      {"as of 1 over since 1", db.with_view(ViewSince{1}).with_view(ViewAsOf{1}), {"alice", "bob"}},
      {"since 1 over as of 1", db.with_view(ViewAsOf{1}).with_view(ViewSince{1}), {"carol"}},
  };
  for (const auto& c : cases) {
    auto r = query(c.handle, kNamesQuery);
    ASSERT_TRUE(r) << c.name << ": " << text_of(r.error());
    EXPECT_EQ(names(r->result), c.expected) << c.name;
  }
  // The copies read through one backend, which outlives the handle it was copied from.
  Db copy = db;
  // Copying a handle shares the backend pointer; the query made after the moved copy is destroyed
  // shows that the original still works.
  EXPECT_EQ(copy.backend(), db.backend());
  { Db dropped = std::move(copy); }
  EXPECT_TRUE(query(db, kNamesQuery));
}

// The shape byte is 0 for a relation, 1 for a collection, 2 for a tuple and 3 for a scalar.
TEST_F(LocalDbTest, ShapeByteAndResultFormFollowTheFind) {
  const Db db = current();
  const Edn where = vec({sym("?e"), kw("person/age"), sym("?a")});
  struct Case {
    std::string name;
    Edn find;  // the elements between :find and :where
    std::uint8_t shape;
    std::string result;
  };
  // The current ages are 30 for alice, 26 for bob and 41 for carol; the retracted 25 must not
  // appear.
  const std::vector<Case> cases = {
      {"relation", vec({sym("?a")}), 0, "[[26] [30] [41]]"},
      {"collection", vec({vec({sym("?a"), sym("...")})}), 1, "[26 30 41]"},
      {"scalar", vec({Edn::make_list({sym("max"), sym("?a")}), sym(".")}), 3, "41"},
  };
  for (const auto& c : cases) {
    // Splices the find elements into one flat vector, so the collection row becomes [:find [?a
    // ...] :where [?e :person/age ?a]].
    Edn::Items q{kw("find")};
    for (const Edn& e : c.find.items()) q.push_back(e);
    q.push_back(kw("where"));
    q.push_back(where);
    auto r = query(db, vec(q));
    ASSERT_TRUE(r) << c.name << ": " << text_of(r.error());
    EXPECT_EQ(static_cast<int>(r->shape), c.shape) << c.name;
    Edn result = r->result;
    // No row order is relied on, so vectors are sorted before printing; the scalar is not a vector
    // and stays as it is.
    if (result.is(Edn::Kind::Vector)) std::sort(result.items().begin(), result.items().end());
    EXPECT_EQ(result.to_string(), c.result) << c.name;
  }
  // A tuple of two variables, and a scalar that finds nothing is nil.
  auto tuple = query(db, vec({kw("find"), vec({sym("?n"), sym("?a")}), kw("where"),
                              vec({sym("?e"), kw("person/age"), l(41)}), vec({sym("?e"), kw("person/name"), sym("?n")}),
                              vec({sym("?e"), kw("person/age"), sym("?a")})}));
  // The constant 41 limits ?e to carol, so there is a single tuple to return.
  ASSERT_TRUE(tuple) << text_of(tuple.error());
  EXPECT_EQ(static_cast<int>(tuple->shape), 2);
  EXPECT_EQ(tuple->result.to_string(), "[\"carol\" 41]");
  auto none = query(db, vec({kw("find"), sym("?e"), sym("."), kw("where"), vec({sym("?e"), kw("person/age"), l(99)})}));
  ASSERT_TRUE(none) << text_of(none.error());
  // Nobody is 99, yet the shape still says scalar: it follows the :find form and not what was
  // found.
  EXPECT_EQ(static_cast<int>(none->shape), 3);
  EXPECT_TRUE(none->result.is_nil());
}

TEST_F(LocalDbTest, InputsBindOneDatabaseThenTheArgumentsInOrder) {
  const Db db = current();
  const Edn name_of_age = vec({sym("?e"), kw("person/name"), sym("?n")});
  const Edn age = vec({sym("?e"), kw("person/age"), sym("?a")});
  struct Case {
    std::string name;
    Edn::Items in;
    std::vector<Edn> args;
    std::string expected;  // the result, or the error text
  };
  // Inputs are bound from left to right: a source takes the database and a scalar takes the next
  // argument. With :in ?a $ and the argument 26, ?a is 26 and $ the database, so bob is found.
  // With $ ?a $b and no arguments, ?a fails before $b is reached, hence the error about arguments
  // and not the one about sources.
  const std::vector<Case> cases = {
      {"source and scalar, no argument", {sym("$"), sym("?a")}, {}, "arity error: query needs more arguments"},
      {"surplus arguments are ignored", {sym("$"), sym("?a")}, {l(30), l(26)}, "[[\"alice\"]]"},
      {"scalar before the source", {sym("?a"), sym("$")}, {l(26)}, "[[\"bob\"]]"},
      {"two sources", {sym("$"), sym("$b")}, {}, "arity error: the local fluent API binds a single database source"},
      {"arguments run out before the second source", {sym("$"), sym("?a"), sym("$b")}, {},
       "arity error: query needs more arguments"},
  };
  for (const auto& c : cases) {
    Edn::Items q{kw("find"), sym("?n"), kw("in")};
    for (const Edn& e : c.in) q.push_back(e);
    q.push_back(kw("where"));
    // The age clause ties ?a to an entity and the name clause reads that entity's name, so 30
    // gives alice.
    q.push_back(age);
    q.push_back(name_of_age);
    auto r = query(db, vec(q), c.args);
    EXPECT_EQ(r ? r->result.to_string() : text_of(r.error()), c.expected) << c.name;
  }
  // An explicit empty :in takes no input at all, not the database, which the engine would refuse
  // as one input too many; without a source its clauses find no database to read.
  auto ground = query(db, vec({kw("find"), sym("?x"), kw("in"), kw("where"),
                               vec({Edn::make_list({sym("ground"), l(7)}), sym("?x")})}));
  ASSERT_FALSE(ground);
  EXPECT_EQ(text_of(ground.error()), vornix_query::QueryError(vornix_query::QueryError::UnknownSource{"$"}).to_string());
}

TEST_F(LocalDbTest, FuelBudgetsTheEvaluation) {
  const Db db = current();
  // Zero is a real budget that runs out during the query, unlike an absent value, which sets no
  // limit.
  auto spent = query(db, kNamesQuery, {}, 0);
  ASSERT_FALSE(spent);
  EXPECT_EQ(text_of(spent.error()), vornix_query::QueryError(vornix_query::QueryError::FuelExhausted{}).to_string());
  EXPECT_TRUE(query(db, kNamesQuery, {}, 1000));
}

// Calls resolve_eid directly on the engine's database, with no peer in between.
TEST_F(LocalDbTest, EntityPositions) {
  const vornix_db::Db db = client_db();
  const Edn tagged_long = Edn::make_tagged("eid", l(5));
  struct Case {
    std::string name;
    Edn position;
    std::string expected;  // the id, or the error text
  };
  // Plain numbers are not looked up, so 0 and 123456 come back as given, while idents and lookup
  // refs must match something in the database. [:person/age 26] finds bob through his current age.
  const std::vector<Case> cases = {
      {"zero", l(0), "0"},
      {"any id, existing or not", l(123456), "123456"},
      {"negative", l(-1), "negative entity id"},
      {"ident", kw("person/name"), std::to_string(kName.value)},
      {"unknown ident", kw("person/nope"), "unknown ident :person/nope"},
      {"lookup ref", vec({kw("person/name"), s("bob")}), std::to_string(kBob.value)},
      {"lookup ref coerced to the attribute", vec({kw("person/age"), l(26)}), std::to_string(kBob.value)},
      {"lookup ref of three", vec({kw("person/name"), s("bob"), l(1)}), "lookup ref requires [attr value]"},
      {"lookup ref with a string attribute", vec({s("person/name"), s("bob")}), "unknown lookup attribute"},
      {"lookup ref without a value", vec({kw("person/name"), vec({})}), "bad lookup value"},
      {"lookup ref that names nobody", vec({kw("person/name"), s("zed")}),
       "lookup ref [:person/name \"zed\"] did not resolve"},
      {"eid", tagged_long, "5"},
      {"negative eid", Edn::make_tagged("eid", l(-1)), "negative entity id"},
      {"eid of a string", Edn::make_tagged("eid", s("5")), "#eid requires a long"},
      {"string", s("alice"), "bad entity position \"alice\""},
      {"nil", Edn(), "bad entity position nil"},
      {"other tag", Edn::make_tagged("inst", l(5)), "bad entity position #inst 5"},
  };
  for (const auto& c : cases) {
    auto id = vornix_client::local::resolve_eid(db, c.position);
    // std::get throws when the error is not Invalid, so an error of another kind fails the test
    // too.
    EXPECT_EQ(id ? std::to_string(id->value) : std::get<ClientError::Invalid>(id.error().data).text, c.expected)
        << c.name;
  }
}

TEST_F(LocalDbTest, DatomsScanOnePrefixSkippingHiddenValuesUpToTheLimit) {
  const Db db = current();
  // Rows as "e a v" in the order they come.
  auto rows = [&](std::uint8_t index, std::vector<Edn> components, std::uint64_t limit) -> std::string {
    auto r = run(db.datoms(index, std::move(components), limit));
    if (!r) return text_of(r.error());
    std::string out;
    for (const auto& row : *r) {
      if (!out.empty()) out += ", ";
      // The mask keeps the low 16 bits of the entity id, so alice prints as 1. A reference value
      // is printed in full, which is why the table appends kBob.value.
      out += std::to_string(row.e & 0xFFFF) + " " + std::to_string(row.a) + " " + row.v.to_string() +
             (row.added ? "" : " retracted");
    }
    return out;
  };
  const Edn alice = vec({kw("person/name"), s("alice")});
  struct Case {
    std::string name;
    std::uint8_t index;
    std::vector<Edn> components;
    std::uint64_t limit;
    std::string expected;
  };
  // The components follow the index: 0 takes entity, attribute, value; 1 starts with the
  // attribute; 2 takes attribute, then value; 3 starts with the value. With limit 2 alice gives
  // her name and her age, because the skipped secret uses up neither place. Carol's pin is under
  // the class whose policy for a missing key is Error, so her scan fails as a whole, where alice's
  // secret is passed over.
  const std::vector<Case> cases = {
      // alice's secret (attribute 90) sorts first and is hidden: it neither shows nor counts.
      {"one entity, no limit", 0, {alice}, 0, "1 100 \"alice\", 1 101 30, 1 102 " + std::to_string(kBob.value)},
      {"one entity, limit 2", 0, {alice}, 2, "1 100 \"alice\", 1 101 30"},
      {"entity and attribute", 0, {alice, kw("person/age")}, 0, "1 101 30"},
      {"attribute by id", 1, {l(static_cast<std::int64_t>(kName.value))}, 2, "1 100 \"alice\", 2 100 \"bob\""},
      {"value coerced to the attribute", 2, {kw("person/age"), l(26)}, 0, "2 101 26"},
      {"reference value first", 3, {Edn::make_tagged("eid", l(static_cast<std::int64_t>(kBob.value)))}, 0,
       "1 102 " + std::to_string(kBob.value)},
      {"whole index, limit 1: the first transaction's instant", 0, {}, 1, "1 50 #inst 1000"},
      {"four components", 0, {alice, kw("person/age"), l(30), l(1)}, 0, "invalid: at most three components"},
      {"unknown attribute", 1, {kw("person/nope")}, 0, "invalid: unknown attribute :person/nope"},
      {"value without a database value", 2, {kw("person/age"), vec({})}, 0, "invalid: bad value []"},
      {"bad entity", 0, {s("alice")}, 0, "invalid: bad entity position \"alice\""},
      {"a value nobody may read", 0, {vec({kw("person/name"), s("carol")})}, 0,
       vornix_query::QueryError(vornix_query::QueryError::Unreadable{kRefusedClass}).to_string()},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.index, c.components, c.limit), c.expected) << c.name;
  // History shows the retraction too, in key order.
  auto history = run(db.with_view(ViewHistory{}).datoms(0, {vec({kw("person/name"), s("bob")}), kw("person/age")}, 0));
  ASSERT_TRUE(history);
  // Bob's age 25 as added, 25 as retracted and 26 as added; both rows for 25 sort before 26.
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].v.to_string(), "25");
}

TEST_F(LocalDbTest, StatsGiveTheSnapshotBasisAndTheViewsCounts) {
  const Db db = current();
  auto now = run(db.stats());
  auto then = run(db.with_view(ViewAsOf{1}).stats());
  auto history = run(db.with_view(ViewHistory{}).stats());
  ASSERT_TRUE(now && then && history);
  EXPECT_EQ(now->basis_t, 2u);
  // The basis is that of the snapshot, so it stays 2 even where the view stops at transaction 1.
  EXPECT_EQ(then->basis_t, 2u);
  EXPECT_EQ(history->basis_t, 2u);
  const auto counts = client_db().as_of(1).stats();
  EXPECT_EQ(*then, (vornix_client::ClientDbStats{2, counts.datom_count, counts.entity_count, counts.attribute_count}));
  // Carol does not exist yet at transaction 1, and history still counts the datoms of bob's old
  // age that the current view leaves out.
  EXPECT_LT(then->entity_count, now->entity_count);
  EXPECT_GT(history->datom_count, now->datom_count);
}

TEST_F(LocalDbTest, PullResolvesTheEntityFirst) {
  const Db db = current();
  // The entity is given as a lookup ref; the printed map has :person/age first although the
  // pattern asks for the name first.
  auto pulled = run(db.pull_edn(vec({kw("person/name"), kw("person/age")}), vec({kw("person/name"), s("bob")})));
  ASSERT_TRUE(pulled) << text_of(pulled.error());
  EXPECT_EQ(pulled->to_string(), "{:person/age 26, :person/name \"bob\"}");
  auto older = run(db.with_view(ViewAsOf{1}).pull_edn(vec({kw("person/age")}), l(static_cast<std::int64_t>(kBob.value))));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->to_string(), "{:person/age 25}");
  // A bare string is no entity position, so the pull ends with the same error text that a datom
  // scan gives for one.
  auto bad = run(db.pull_edn(vec({kw("person/name")}), s("bob")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(text_of(bad.error()), "invalid: bad entity position \"bob\"");
}

// Runaway queries (an unbounded counting rule) leave the workers free, and once cancelled they stop
// and free their read threads, so the next query runs.
TEST_F(LocalDbTest, CancelledReadsStopAndFreeTheirThreads) {
  const Db db = current();
  auto list = [](Edn::Items items) { return Edn::make_list(std::move(items)); };
  // The rule nat holds for 0, and for n + 1 whenever it holds for n, so evaluation goes 0, 1, 2
  // and onwards without reaching an end, and the count over it has no final value.
  const Edn counting = vec({
      vec({list({sym("nat"), sym("?n")}), vec({list({sym("ground"), l(0)}), sym("?n")})}),
      vec({list({sym("nat"), sym("?m")}), list({sym("nat"), sym("?n")}), vec({list({sym("inc"), sym("?n")}), sym("?m")})}),
  });
  const Edn runaway = vec({kw("find"), list({sym("count"), sym("?n")}), kw("in"), sym("$"), sym("%"), kw("where"),
                           list({sym("nat"), sym("?n")})});
  std::vector<vornix_runtime::JoinHandle<vornix_client::ClientResult<vornix_client::QueryAnswer>>> runaways;
  // One more query than there are workers: if evaluations occupied the workers, none would be left
  // to answer the stats call below.
  for (std::size_t i = 0; i < vornix_runtime::worker_pool_size() + 1; ++i) {
    runaways.push_back(vornix_runtime::spawn(db.query_edn_with_fuel(runaway, {counting}, std::nullopt)));
  }
  auto stats = run(db.stats());
  ASSERT_TRUE(stats);
  for (auto& h : runaways) EXPECT_FALSE(h.is_finished());
  // All are cancelled before the first wait, so no wait depends on a query that is still free to
  // run.
  for (auto& h : runaways) h.cancel();
  for (auto& h : runaways) {
    auto r = h.wait();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
  }
  auto next = vornix_runtime::spawn(db.query_edn_with_fuel(kNamesQuery, {}, std::nullopt));
  // Bounded, so that evaluations that never stop fail the test instead of hanging it.
  for (int i = 0; i < 600 && !next.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above gives up after 600 sleeps of 100 ms, about a minute. wait comes only after this
  // check, since on an unfinished task it would block.
  ASSERT_TRUE(next.is_finished());
  auto answer = next.wait();
  // The outer result tells whether the task ended normally, the inner one whether the query
  // succeeded.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(names((*answer)->result), (std::vector<std::string>{"alice", "bob", "carol"}));
}

TEST_F(LocalDbTest, SnapshotsKeepTheirValue) {
  auto first = run(peer_->db());
  auto second = run(peer_->db());
  ASSERT_TRUE(first && second);
  // Each call to db() gives a handle with a backend of its own, although both report the same
  // basis.
  EXPECT_NE(first->backend(), second->backend());
  // The name is the one the fixture passes to ConnectConfig, and the backend repeats it.
  EXPECT_EQ(peer_->db_name(), "people");
  EXPECT_EQ(first->backend()->db_name(), "people");
  auto a = run(first->stats());
  auto b = run(second->stats());
  EXPECT_EQ(a->basis_t, b->basis_t);
}

}  // namespace
}  // namespace vornix_test
