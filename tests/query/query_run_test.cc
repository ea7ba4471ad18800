// The query run: input binding, projection, grouping and aggregation, conversion, sorting and the
// four result shapes.
#include <gtest/gtest.h>

#include "query/query_fixture.h"

namespace vornix_query::testing {
namespace {

// Three people whose values overlap on purpose: ages 30, 30 and 20, two on team red and one on
// blue. The repeats make it visible whether a query collapses equal tuples, and the gaps (cy has
// no score, just ann has a code) show what happens to entities that don't match.
struct RunDb {
  vornix_db::Db db;
  // Entity ids as decimal text, to splice into the expected output where a lookup ref resolves to
  // an entity.
  std::string e1 = std::to_string(user_id(1).value);
  std::string e2 = std::to_string(user_id(2).value);
  RunDb() {
    TinyDb t;
    // a/code is unique so lookup refs can name it, and a/score is multi-valued so ann can hold
    // both 2 and 3.
    t.attr("a/name", ValueType::Str).attr("a/age", ValueType::Long).attr("a/code", ValueType::Str, false, false, true)
        .attr("a/team", ValueType::Str).attr("a/score", ValueType::Long, false, true);
    t.add(user_id(1), "a/name", Value::make_str("ann"))
        .add(user_id(1), "a/age", Value::make_long(30))
        .add(user_id(1), "a/code", Value::make_str("A"))
        .add(user_id(1), "a/team", Value::make_str("red"))
        .add(user_id(1), "a/score", Value::make_long(2))
        .add(user_id(1), "a/score", Value::make_long(3))
        .add(user_id(2), "a/name", Value::make_str("bob"))
        .add(user_id(2), "a/age", Value::make_long(30))
        .add(user_id(2), "a/team", Value::make_str("red"))
        .add(user_id(2), "a/score", Value::make_long(2))
        .add(user_id(3), "a/name", Value::make_str("cy"))
        .add(user_id(3), "a/age", Value::make_long(20))
        .add(user_id(3), "a/team", Value::make_str("blue"));
    db = t.build();
  }
};

// The expected text is what show prints, for a result or an error alike, so one table can mix
// both.
struct Case {
  std::string query;
  std::vector<std::string> args;
  std::string expected;
};

// Runs each case against the same database. EXPECT_EQ lets the loop go on after a mismatch, and
// the streamed query tells which case failed.
void check(const vornix_db::Db& db, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The views borrow from the strings in c.args, which outlive the call.
    std::vector<std::string_view> args(c.args.begin(), c.args.end());
    EXPECT_EQ(show(run_on(db, c.query, args)), c.expected) << c.query;
  }
}

// Rows come out sorted, and the tuple and scalar shapes take the first one, hence ann. With no
// rows these two give nil, while a collection gives an empty vector. The collection of ages is [20
// 30] because the two 30s project to one tuple.
TEST(Run, ResultShapes) {
  RunDb f;
  check(f.db, {
                  {"[:find ?n ?a :where [?e :a/name ?n] [?e :a/age ?a]]", {},
                   "[[\"ann\" 30] [\"bob\" 30] [\"cy\" 20]]"},
                  {"[:find [?a ...] :where [?e :a/age ?a]]", {}, "[20 30]"},
                  {"[:find [?n ?a] :where [?e :a/name ?n] [?e :a/age ?a]]", {}, "[\"ann\" 30]"},
                  {"[:find ?n . :where [?e :a/name ?n]]", {}, "\"ann\""},
                  {"[:find [?n ?a] :where [?e :a/name \"zz\"] [?e :a/age ?a] [?e :a/name ?n]]", {}, "nil"},
                  {"[:find ?n . :where [?e :a/name \"zz\"] [?e :a/name ?n]]", {}, "nil"},
                  {"[:find [?a ...] :where [?e :a/name \"zz\"] [?e :a/age ?a]]", {}, "[]"},
                  // Rows that leave different find variables unbound: the first row in row order
                  // (?x bound sorts first) names the variable, whatever order the branches ran in.
                  {"[:find ?x ?y :where (or-join [?x ?y] [(ground 1) ?y] [(ground 2) ?x])]", {},
                   "unbound variable ?y"},
              });
}

// The red total of 7 is 2 + 3 for ann plus 2 for bob; without :with ?e the two 2s would merge and
// give 5. Blue is absent there because cy has no score. A count over no rows is nil, not 0, since
// no group exists. The (max 2 ?a) case drops the repeated 30 and lists its values in ascending
// order.
TEST(Run, GroupingAndAggregates) {
  RunDb f;
  check(f.db, {
                  {"[:find ?t (count ?e) :where [?e :a/team ?t]]", {}, "[[\"blue\" 1] [\"red\" 2]]"},
                  // Aggregates run over distinct projected tuples: ages 30, 30, 20 are {20 30}
                  // without :with, all three with it.
                  {"[:find (sum ?a) . :where [?e :a/age ?a]]", {}, "50"},
                  {"[:find (sum ?a) . :with ?e :where [?e :a/age ?a]]", {}, "80"},
                  // Groups are keyed by the non-aggregate elements only.
                  {"[:find ?t (sum ?s) :with ?e :where [?e :a/team ?t] [?e :a/score ?s]]", {},
                   "[[\"red\" 7]]"},
                  {"[:find ?t (count ?e) :where [?e :a/team \"none\"] [?e :a/team ?t]]", {}, "[]"},
                  {"[:find (count ?e) . :where [?e :a/team \"none\"]]", {}, "nil"},
                  {"[:find (distinct ?a) . :where [?e :a/age ?a]]", {}, "#{20 30}"},
                  {"[:find (max 2 ?a) . :with ?e :where [?e :a/age ?a]]", {}, "[20 30]"},
                  // An unknown aggregate fails only when a group exists.
                  {"[:find (nope ?a) . :where [?e :a/age ?a]]", {}, "unsupported: unknown aggregate (nope …)"},
                  {"[:find (nope ?a) . :where [?e :a/age 99] [?e :a/age ?a]]", {}, "nil"},
                  // With :with, rows that differ only there stay, adjacent and equal.
                  {"[:find ?a :with ?e :where [?e :a/age ?a]]", {}, "[[20] [30] [30]]"},
              });
}

// run_on supplies the database as the first input, so the arity messages count one more than the
// listed arguments. A lookup ref must be a vector: written as a list it can't be converted, yet a
// list is accepted as a tuple or collection, so ([:a/code "A"]) works for [?e ...] as a collection
// holding one ref. In the relation case just [20 "blue"] matches, which leaves cy.
TEST(Run, InputBinding) {
  RunDb f;
  check(f.db, {
                  {"[:find ?n :in $ ?a :where [?e :a/age ?a] [?e :a/name ?n]]", {"20"}, "[[\"cy\"]]"},
                  {"[:find ?n :in $ [?a ?t] :where [?e :a/age ?a] [?e :a/team ?t] [?e :a/name ?n]]",
                   {"(30 \"red\")"},
                   "[[\"ann\"] [\"bob\"]]"},
                  {"[:find ?n :in $ [?a ...] :where [?e :a/age ?a] [?e :a/name ?n]]", {"(20)"}, "[[\"cy\"]]"},
                  {"[:find ?n :in $ [[?a ?t]] :where [?e :a/age ?a] [?e :a/team ?t] [?e :a/name ?n]]",
                   {"[[20 \"blue\"] [30 \"blue\"]]"},
                   "[[\"cy\"]]"},
                  {"[:find ?a :in $ [?a ...]]", {"[]"}, "[]"},
                  {"[:find ?a :in $ [[?a ?b]]]", {"[]"}, "[]"},
                  // A later binding of the same variable wins.
                  {"[:find ?a :in $ ?a ?a]", {"1", "2"}, "[[2]]"},
                  {"[:find ?e :in $ ?e]", {"[:a/code \"A\"]"}, "[[" + f.e1 + "]]"},
                  {"[:find ?e :in $ ?e]", {"([:a/code \"A\"])"}, "type error: cannot convert input ([:a/code \"A\"])"},
                  {"[:find ?e :in $ [?e ...]]", {"([:a/code \"A\"])"}, "[[" + f.e1 + "]]"},
                  {"[:find ?e :in $ ?e]", {"(:a/code \"A\")"}, "type error: cannot convert input (:a/code \"A\")"},
                  {"[:find ?e :in $ ?e]", {"[:no/such \"A\"]"}, "unknown ident :no/such"},
                  {"[:find ?e :in $ ?e]", {"[:a/code \"Z\"]"}, "type error: lookup ref [:a/code \"Z\"] did not resolve"},
                  {"[:find ?e :in $ ?e]", {"[:a/code [1]]"}, "type error: bad lookup ref value [1]"},
                  {"[:find ?e :in $ ?e]", {"{:a 1}"}, "type error: cannot convert input {:a 1}"},
                  {"[:find ?a :in $ [?a ?b]]", {"1"}, "type error: tuple input requires a vector, got 1"},
                  {"[:find ?a :in $ [?a ?b]]", {"[1]"}, "arity error: tuple input arity mismatch"},
                  {"[:find ?a :in $ [?a ...]]", {"1"}, "type error: collection input requires a vector, got 1"},
                  {"[:find ?a :in $ [[?a ?b]]]", {"1"}, "type error: relation input requires a vector, got 1"},
                  {"[:find ?a :in $ [[?a ?b]]]", {"[1]"}, "type error: relation input requires tuples"},
                  {"[:find ?a :in $ [[?a ?b]]]", {"[[1]]"}, "arity error: relation input arity mismatch"},
                  {"[:find ?a :in $ % ?a]", {"1", "2"}, "query parse error: rule set must be a vector"},
                  {"[:find ?a :in $ ?a ?b]", {"1"}, "arity error: query takes 3 inputs, got 2"},
                  {"[:find ?a :in $ ?a]", {}, "arity error: query takes 2 inputs, got 1"},
              });
  // The second rule set replaces the first.
  check(f.db, {{"[:find ?x :in $ % % :where (r ?x)]",
                {"[[(r ?x) [(ground 1) ?x]]]", "([(r ?x) [(ground 2) ?x]])"},
                "[[2]]"}});
}

// Inputs go straight to run_text here, because run_on always puts a database first and could not
// produce these mismatches.
TEST(Run, InputsOfTheWrongKind) {
  RunDb f;
  // The message embeds the debug text of the database, so the expected string is built from the
  // same object.
  EXPECT_EQ(show(run_text("[:find ?a :in $ ?a]", {QInput::of(f.db), QInput::of(f.db)})),
            "type error: input does not fit :in specification Scalar(\"?a\"): Db(" + f.db.debug() + ")");
  // The second input fits ?a, so the error concerns the first, where $ needs a database.
  EXPECT_EQ(show(run_text("[:find ?a :in $ ?a]", {QInput::of(edn("1")), QInput::of(edn("1"))})),
            "type error: input does not fit :in specification Db(\"$\"): Edn(Long(1))");
}

// The database is needed when a row is converted, so an empty collection input succeeds without
// one, as [] or nil depending on the shape. In the last query $b is declared first but is empty;
// the lookup ref resolves because $a is chosen by name, not by position.
TEST(Run, DefaultDatabase) {
  RunDb f;
  // No database: a result row has nothing to convert with; no row needs nothing.
  EXPECT_EQ(show(run_text("[:find ?a :in ?a]", {QInput::of(edn("1"))})), "unknown database source $");
  // An empty collection binds no rows, so conversion never starts.
  EXPECT_EQ(show(run_text("[:find ?a :in [?a ...]]", {QInput::of(edn("[]"))})), "[]");
  EXPECT_EQ(show(run_text("[:find ?a . :in [?a ...]]", {QInput::of(edn("[]"))})), "nil");
  // Without "$", the source whose name sorts first is the default.
  EXPECT_EQ(show(run_text("[:find ?e :in $b $a ?e]",
                          {QInput::of(vornix_db::Db()), QInput::of(f.db), QInput::of(edn("[:a/code \"A\"]"))})),
            "[[" + f.e1 + "]]");
}

// Work is counted per datom read, not per row returned: the age pattern reads three datoms and
// keeps two, and each kept entity costs one more read for its name.
TEST(Run, VisitedCountsEveryDatomScanned) {
  RunDb f;
  auto r = run_on(f.db, "[:find ?n :where [?e :a/age 30] [?e :a/name ?n]]");
  // Stops the test on a failed run, before r is dereferenced.
  ASSERT_TRUE(r);
  // Three ages (no AVET), then one name for each of two entities.
  EXPECT_EQ(r->visited, 3u + 2u);
}

}  // namespace
}  // namespace vornix_query::testing
