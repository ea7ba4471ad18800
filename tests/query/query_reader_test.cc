// What a reader may see: hidden attributes and protected values without their key, in patterns,
// missing?, get-else, lookup refs and pull.
#include <gtest/gtest.h>

#include "db/hydrator.h"
#include "query/query_fixture.h"

namespace vornix_query::testing {
namespace {

using vornix_core::MissingKeyPolicy;

// Builds a small database and a reader with no keys, from which one attribute is also hidden
// outright. Queries sent through q run as that reader, so each test compares stored data with what
// comes back. Entities 1 and 2 carry all five attributes; entity 3 has just a/name and s/hidden.
struct ReaderDb {
  TinyDb t;
  vornix_db::Db db;
  vornix_db::read::ReadContext reader;
  std::string e3 = std::to_string(user_id(3).value);
  ReaderDb() {
    // s/hidden is unique so that [:s/hidden "h1"] can serve as a lookup ref.
    t.attr("a/name", ValueType::Str)
        .attr("s/hidden", ValueType::Str, false, false, /*unique=*/true)
        .attr("s/err", ValueType::Str)
        .attr("s/hide", ValueType::Str)
        .attr("s/redact", ValueType::Str)
        .ident("class/redact", EntityId(602));
    // One class per policy, so a missing key shows three outcomes: a failed query, an absent
    // value, or a placeholder.
    t.protect("s/err", EntityId(600), MissingKeyPolicy::Error)
        .protect("s/hide", EntityId(601), MissingKeyPolicy::Hide)
        .protect("s/redact", EntityId(602), MissingKeyPolicy::Redact);
    for (std::uint64_t e : {1, 2}) {
      t.add(user_id(e), "a/name", Value::make_str(e == 1 ? "ann" : "bob"))
          .add(user_id(e), "s/hidden", Value::make_str("h" + std::to_string(e)))
          .add(user_id(e), "s/err", Value::make_str("x"))
          .add(user_id(e), "s/hide", Value::make_str("y"))
          .add(user_id(e), "s/redact", Value::make_str("z"));
    }
    // Brings the s/hidden datoms to three, the number the fuel test counts on.
    t.add(user_id(3), "a/name", Value::make_str("cy")).add(user_id(3), "s/hidden", Value::make_str("h3"));
    db = t.build();
    // The empty key map leaves the three classes locked. Hiding works separately, by attribute id,
    // and s/hidden belongs to no class.
    reader = vornix_db::read::ReadContext(
        std::make_shared<const vornix_db::protect::Hydrator>(vornix_db::protect::KeyMap{}),
        std::make_shared<const vornix_db::read::AttrVisibility>(
            vornix_db::read::AttrVisibility{t.id("s/hidden")}));
  }
  QueryResult<QueryOutput> q(std::string_view query, std::vector<std::string_view> args = {},
                             std::optional<std::uint64_t> fuel = std::nullopt) const {
    ExecOptions o;
    o.read = reader;
    o.fuel = fuel;
    return run_on(db, query, std::move(args), std::move(o));
  }
};

// The three s/hidden datoms give no rows yet count as visited, so a limit of 3 is just enough and
// 2 runs out. The last query shows a Hide class also yielding an empty result, not an error.
TEST(Reader, HiddenValuesAreAbsentButStillSpendFuel) {
  ReaderDb f;
  auto r = f.q("[:find ?v :where [?e :s/hidden ?v]]");
  ASSERT_TRUE(r);
  EXPECT_EQ(show(r), "[]");
  EXPECT_EQ(r->visited, 3u);
  EXPECT_TRUE(f.q("[:find ?v :where [?e :s/hidden ?v]]", {}, 3));
  EXPECT_EQ(show(f.q("[:find ?v :where [?e :s/hidden ?v]]", {}, 2)), "query fuel exhausted");
  EXPECT_EQ(show(f.q("[:find ?v :where [?e :s/hide ?v]]")), "[]");
}

// Hidden and Hide attributes count as missing even for ann and bob, who have values. An
// unresolvable view of s/hidden gives no rows inside a pattern, but the same ref as an input is an
// error.
TEST(Reader, EveryClauseKindSeesWhatTheReaderSees) {
  ReaderDb f;
  struct Case {
    std::string query;
    std::vector<std::string> args;
    std::string expected;
  };
  // Class 600 has no ident and appears by number, while 602 is printed as :class/redact.
  const std::string unreadable = "protection class 600 is not readable without its key";
  const std::vector<Case> cases = {
      {"[:find ?n :where [?e :a/name ?n] [(missing? $ ?e :s/hidden)]]", {}, "[[\"ann\"] [\"bob\"] [\"cy\"]]"},
      {"[:find ?n :where [?e :a/name ?n] [(missing? $ ?e :s/hide)]]", {}, "[[\"ann\"] [\"bob\"] [\"cy\"]]"},
      {"[:find ?n :where [?e :a/name ?n] [(missing? $ ?e :s/err)]]", {}, unreadable},
      {"[:find ?v :where [?e :a/name \"ann\"] [(get-else $ ?e :s/hidden \"d\") ?v]]", {}, "[[\"d\"]]"},
      {"[:find ?v :where [?e :a/name \"ann\"] [(get-else $ ?e :s/err \"d\") ?v]]", {}, unreadable},
      {"[:find ?v :where [?e :s/err ?v]]", {}, unreadable},
      {"[:find ?n :where [[:s/hidden \"h1\"] :a/name ?n]]", {}, "[]"},
      {"[:find ?e :in $ ?e]", {"[:s/hidden \"h1\"]"},
       "type error: lookup ref [:s/hidden \"h1\"] names an attribute this reader cannot see"},
      {"[:find ?v :where [?e :a/name \"ann\"] [?e :s/redact ?v]]", {},
       "[[#vornix/redacted {:class :class/redact, :type :db.type/string}]]"},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> args(c.args.begin(), c.args.end());
    EXPECT_EQ(show(f.q(c.query, args)), c.expected) << c.query;
  }
}

// Pull leaves a hidden attribute out of the map but keeps the row. Plain integer text works as an
// entity, whereas -1 and a string are refused with one message.
TEST(Reader, PullElements) {
  ReaderDb f;
  EXPECT_EQ(show(f.q("[:find (pull ?e [:a/name :s/hidden]) :where [?e :a/name \"cy\"]]")),
            "[[{:a/name \"cy\"}]]");
  EXPECT_EQ(show(f.q("[:find (pull ?e [:a/name]) :in $ ?e]", {f.e3})), "[[{:a/name \"cy\"}]]");
  EXPECT_EQ(show(f.q("[:find (pull ?e [:a/name]) :in $ ?e]", {"-1"})),
            "type error: pull requires an entity-valued variable");
  EXPECT_EQ(show(f.q("[:find (pull ?e [:a/name]) :in $ ?e]", {"\"ann\""})),
            "type error: pull requires an entity-valued variable");
}

}  // namespace
}  // namespace vornix_query::testing
