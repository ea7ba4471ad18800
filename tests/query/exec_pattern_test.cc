// Data patterns: the index and prefix each row scans, how constants resolve, how values match and
// are coerced, and the budget a scan spends.
#include <gtest/gtest.h>

#include <limits>

#include "db/indexes.h"
#include "query/exec_pattern.h"
#include "query/query_fixture.h"

namespace vornix_query::testing {
namespace {

using exec::value_match;
using vornix_core::Index;

// One attribute of each kind the index choice and coercion tell apart.
struct PatternDb {
  TinyDb t;
  vornix_db::Db db;
  PatternDb() {
    t.attr("a/name", ValueType::Str)
        .attr("a/age", ValueType::Long, /*indexed=*/true)
        .attr("a/friend", ValueType::Ref, false, /*many=*/true)
        .attr("a/score", ValueType::Double)
        .attr("a/born", ValueType::Instant)
        .attr("a/code", ValueType::Str, false, false, /*unique=*/true)
        .attr("a/color", ValueType::Ref)
        .attr("a/count", ValueType::Long)
        .ident("color/red", user_id(900));
    t.add(user_id(1), "a/name", Value::make_str("ann"))
        .add(user_id(1), "a/age", Value::make_long(5))
        .add(user_id(1), "a/friend", Value::make_ref(user_id(2)))
        .add(user_id(1), "a/friend", Value::make_ref(user_id(1)))
        .add(user_id(1), "a/score", Value::make_double(5.0))
        .add(user_id(1), "a/born", Value::make_instant(0))
        .add(user_id(1), "a/code", Value::make_str("A-1"))
        .add(user_id(1), "a/color", Value::make_ref(user_id(900)))
        .add(user_id(1), "a/count", Value::make_long(5))
        .add(user_id(2), "a/name", Value::make_str("bob"))
        .add(user_id(2), "a/age", Value::make_long(7))
        .add(user_id(2), "a/friend", Value::make_ref(EntityId(42)))
        .add(user_id(2), "a/name", Value::make_str("bob"), 2, false)
        .add(user_id(2), "a/name", Value::make_str("rob"), 2);
    db = t.build();
  }
};

struct Scan {
  Index index;
  vornix_core::ByteBuffer prefix;
};

// Runs a query on the literal path and records every scan its patterns start.
std::vector<Scan> scans_of(const vornix_db::Db& db, std::string_view query,
                           const std::vector<std::string>& arg_texts = {}) {
  std::vector<std::string_view> args(arg_texts.begin(), arg_texts.end());
  std::vector<Scan> out;
  ExecOptions opts;
  opts.fast_paths = false;
  opts.on_scan = [&](Index i, std::span<const std::uint8_t> p) {
    out.push_back({i, vornix_core::ByteBuffer(p.begin(), p.end())});
  };
  auto r = run_on(db, query, args, std::move(opts));
  EXPECT_TRUE(r) << query << ": " << show(r) << " " << (args.empty() ? "" : args[0]);
  return out;
}

TEST(PatternScan, IndexAndPrefixFollowTheResolvedPositions) {
  PatternDb f;
  const EntityId e1 = user_id(1), e2 = user_id(2);
  const EntityId age = f.t.id("a/age"), name = f.t.id("a/name"), friend_ = f.t.id("a/friend");
  using vornix_db::key_prefix;
  struct Case {
    std::string_view query;
    std::vector<std::string> args;
    Index index;
    vornix_core::ByteBuffer prefix;
  };
  const std::string e1s = std::to_string(e1.value), e2s = std::to_string(e2.value);
  const std::vector<Case> cases = {
      // Entity present: EAVT by entity, then attribute, then value when both are present.
      {"[:find ?v :in $ ?e :where [?e :a/age ?v]]", {e1s}, Index::Eavt,
       key_prefix(Index::Eavt, e1, age, std::nullopt)},
      {"[:find ?a :in $ ?e :where [?e ?a 5]]", {e1s}, Index::Eavt,
       key_prefix(Index::Eavt, e1, std::nullopt, std::nullopt)},
      {"[:find ?e :in $ ?e :where [?e :a/age 5]]", {"#eid " + e1s}, Index::Eavt,
       key_prefix(Index::Eavt, e1, age, Value::make_long(5))},
      // No entity, attribute and value, the attribute covered by AVET.
      {"[:find ?e :where [?e :a/age 5]]", {}, Index::Avet,
       key_prefix(Index::Avet, std::nullopt, age, Value::make_long(5))},
      // Not covered, the value a Ref: VAET by value, then attribute.
      {"[:find ?e :in $ ?f :where [?e :a/friend ?f]]", {"#eid " + e2s}, Index::Vaet,
       key_prefix(Index::Vaet, std::nullopt, friend_, Value::make_ref(e2))},
      // Otherwise AEVT by attribute: an uncovered non-Ref value, or no value.
      {"[:find ?e :where [?e :a/name \"ann\"]]", {}, Index::Aevt,
       key_prefix(Index::Aevt, std::nullopt, name, std::nullopt)},
      {"[:find ?e ?n :where [?e :a/name ?n]]", {}, Index::Aevt,
       key_prefix(Index::Aevt, std::nullopt, name, std::nullopt)},
      // Neither entity nor attribute, a Ref value: VAET by value.
      {"[:find ?e :in $ ?f :where [?e _ ?f]]", {"#eid " + e2s}, Index::Vaet,
       key_prefix(Index::Vaet, std::nullopt, std::nullopt, Value::make_ref(e2))},
      // Otherwise the whole of EAVT.
      {"[:find ?e :where [?e _ \"ann\"]]", {}, Index::Eavt, {}},
      // An entity variable bound to something that is not an entity leaves the entity absent.
      {"[:find ?v :in $ ?e :where [?e :a/age ?v]]", {"\"x\""}, Index::Aevt,
       key_prefix(Index::Aevt, std::nullopt, age, std::nullopt)},
  };
  for (const Case& c : cases) {
    std::vector<Scan> s = scans_of(f.db, c.query, c.args);
    ASSERT_EQ(s.size(), 1u) << c.query;
    EXPECT_EQ(s[0].index, c.index) << c.query;
    EXPECT_EQ(s[0].prefix, c.prefix) << c.query;
  }
}

TEST(PatternScan, EachRowChoosesItsOwnScan) {
  PatternDb f;
  // ?x is bound to an entity in one row and to a string in the other.
  std::vector<Scan> s =
      scans_of(f.db, "[:find ?v :in $ [?x ...] :where [?x :a/age ?v]]",
               {"[" + std::to_string(user_id(2).value) + " \"no\"]"});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].index, Index::Eavt);
  EXPECT_EQ(s[1].index, Index::Aevt);
}

TEST(Pattern, ConstantsAndMatchingRules) {
  PatternDb f;
  const std::string e1 = std::to_string(user_id(1).value);
  struct Case {
    std::string_view query;
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"[:find ?v :where [?e :no/such ?v]]", {}, "unknown ident :no/such"},
      // No row reaches the unknown attribute: no error.
      {"[:find ?v :where [?x :a/name \"nobody\"] [?e :no/such ?v]]", {}, "[]"},
      {"[:find ?v :where [:no/such :db/doc ?v]]", {}, "[]"},
      {"[:find ?n :where [[:a/code \"A-1\"] :a/name ?n]]", {}, "[[\"ann\"]]"},
      {"[:find ?n :where [[:a/code \"none\"] :a/name ?n]]", {}, "[]"},
      {"[:find ?n :where [[:no/such \"A-1\"] :a/name ?n]]", {}, "unknown ident :no/such"},
      // A double never matches a stored long; a long is coerced to the attribute's type.
      {"[:find ?e :where [?e :a/age 5.0]]", {}, "[]"},
      {"[:find ?e :where [?e :a/score 5]]", {}, "[[" + e1 + "]]"},
      {"[:find ?e :where [?e :a/born 0]]", {}, "[[" + e1 + "]]"},
      {"[:find ?e :where [?e :a/friend 42]]", {}, "[[" + std::to_string(user_id(2).value) + "]]"},
      {"[:find ?e :in $ ?f :where [?e :a/friend ?f]]", {"42"},
       "[[" + std::to_string(user_id(2).value) + "]]"},
      // A keyword at the value position stays a keyword.
      {"[:find ?e :where [?e :a/color :color/red]]", {}, "[]"},
      // The prefix is encoded from the value as resolved: an instant finds nothing in AVET but
      // matches through a scan of an attribute without AVET entries.
      {"[:find ?e :in $ ?v :where [?e :a/age ?v]]", {"#inst 5"}, "[]"},
      {"[:find ?e :in $ ?v :where [?e :a/count ?v]]", {"#inst 5"}, "[[" + e1 + "]]"},
      // The entity binds ?x, then the value must match it.
      {"[:find ?x :where [?x :a/friend ?x]]", {}, "[[" + e1 + "]]"},
      // A keyword is never an attribute id.
      {"[:find ?v :in $ ?a :where [?e ?a ?v]]", {":a/name"}, "[]"},
      {"[:find ?e :where [$hist ?e :a/name]]", {}, "unknown database source $hist"},
      {"[:find ?e :where [?e :a/name \"ann\" _ 1]]", {}, "[]"},
      {"[:find ?e :where [?e :a/name \"ann\" _ true]]", {}, "[[" + e1 + "]]"},
      // At the transaction position a long is an entity id; the tag tx names a transaction.
      {"[:find ?e :where [?e :a/name \"ann\" 1]]", {}, "[]"},
      {"[:find ?e :where [?e :a/name \"ann\" #tx 1]]", {}, "[[" + e1 + "]]"},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> args(c.args.begin(), c.args.end());
    EXPECT_EQ(show(run_on(f.db, c.query, args)), c.expected) << c.query;
  }
  // A blank value and an omitted one are the same pattern.
  EXPECT_EQ(show(run_on(f.db, "[:find ?e :where [?e :a/name _]]")),
            show(run_on(f.db, "[:find ?e :where [?e :a/name]]")));
}

TEST(Pattern, AddedFlagSelectsAssertionsOrRetractions) {
  PatternDb f;
  const vornix_db::Db hist = f.db.history();
  EXPECT_EQ(show(run_on(hist, "[:find ?v :where [?e :a/name ?v ?tx false]]")), "[[\"bob\"]]");
  EXPECT_EQ(show(run_on(hist, "[:find ?v :where [?e :a/name ?v ?tx 1]]")), "[]");
  EXPECT_EQ(show(run_on(f.db, "[:find ?v :where [?e :a/name ?v ?tx false]]")), "[]");
}

TEST(Pattern, FuelIsSpentPerDatomVisited) {
  PatternDb f;
  // Four names in the current view: ann, rob, and the scan reaches both.
  auto r = run_on(f.db, "[:find ?n :where [?e :a/name ?n]]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->visited, 2u);
  ExecOptions exact;
  exact.fuel = 2;
  EXPECT_TRUE(run_on(f.db, "[:find ?n :where [?e :a/name ?n]]", {}, std::move(exact)));
  ExecOptions short_by_one;
  short_by_one.fuel = 1;
  EXPECT_EQ(show(run_on(f.db, "[:find ?n :where [?e :a/name ?n]]", {}, std::move(short_by_one))),
            "query fuel exhausted");
}

TEST(ValueMatch, JoinRules) {
  using vornix_core::Value;
  const Value ref7 = Value::make_ref(EntityId(7));
  const Value nan = Value::make_double(std::numeric_limits<double>::quiet_NaN());
  struct Case {
    Value x, y;
    bool match;
  };
  const std::vector<Case> cases = {
      {ref7, Value::make_long(7), true},
      {ref7, Value::make_long(-1), false},
      {Value::make_ref(EntityId(~std::uint64_t{0})), Value::make_long(-1), false},
      {Value::make_long(5), Value::make_instant(5), true},
      {Value::make_long(1), Value::make_double(1.0), false},
      {Value::make_double(0.0), Value::make_double(-0.0), false},
      {nan, nan, true},
      {Value::make_str("a"), Value::make_str("a"), true},
      {Value::make_str("a"), Value::make_bytes(std::span<const std::uint8_t>()), false},
      {Value::make_keyword(3), Value::make_long(3), false},
      {Value::make_instant(5), ref7, false},
      {Value::make_bool(true), Value::make_long(1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_match(c.x, c.y), c.match) << c.x.debug() << " " << c.y.debug();
    EXPECT_EQ(value_match(c.y, c.x), c.match) << c.y.debug() << " " << c.x.debug();
  }
}

TEST(CoerceForType, OnlyLongsChange) {
  using exec::coerce_for_type;
  struct Case {
    Value in;
    ValueType type;
    Value out;
  };
  const std::vector<Case> cases = {
      {Value::make_long(3), ValueType::Double, Value::make_double(3.0)},
      {Value::make_long(-3), ValueType::Instant, Value::make_instant(-3)},
      {Value::make_long(3), ValueType::Ref, Value::make_ref(EntityId(3))},
      {Value::make_long(-3), ValueType::Ref, Value::make_long(-3)},
      {Value::make_long(3), ValueType::Str, Value::make_long(3)},
      {Value::make_double(3.0), ValueType::Long, Value::make_double(3.0)},
      {Value::make_str("3"), ValueType::Long, Value::make_str("3")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coerce_for_type(c.in, c.type), c.out) << c.in.debug();
  }
}

TEST(AttrConst, ErrorsNameTheArgument) {
  PatternDb f;
  EXPECT_EQ(show(run_on(f.db, "[:find ?e :where [?e :a/name] [(missing? $ ?e -1)]]")),
            "type error: bad attribute argument -1");
  EXPECT_EQ(show(run_on(f.db, "[:find ?e :where [?e :a/name ?a] [(missing? $ ?e ?a)]]")),
            "type error: attribute argument must be a constant");
}

}  // namespace
}  // namespace vornix_query::testing
