// Function clauses: general calls, ground, get-else, and how answers fit binding forms.
#include <gtest/gtest.h>

#include "query/query_fixture.h"

namespace vornix_query::testing {
namespace {

// Two named entities differ in one respect that the get-else cases rest on: entity 1 has a score
// and entity 2 has none. A query that selects "ann" therefore reads a stored value, and one that
// selects "bob" has to use the default.
struct FnDb {
  TinyDb t;
  vornix_db::Db db;
  std::string e1 = std::to_string(user_id(1).value);
  FnDb() {
    // The Double type of a/score is what turns the long default 1 into 1.0 in the get-else cases.
    // With a Long attribute that expected text would no longer hold.
    t.attr("a/name", ValueType::Str).attr("a/score", ValueType::Double).attr("a/kind", ValueType::Ref);
    // Gives :kind/x an entity it could resolve to, so a ground result that still prints as :kind/x
    // shows the keyword was not replaced by entity 50.
    t.ident("kind/x", user_id(50));
    t.add(user_id(1), "a/name", Value::make_str("ann")).add(user_id(1), "a/score", Value::make_double(2.5));
    // Adding a score here would break the get-else cases on "bob": the default, and the errors a
    // bad default raises, would no longer be reached.
    t.add(user_id(2), "a/name", Value::make_str("bob"));
    // Built last, because the queries run on db and not on t; a datom added to t has to come
    // before this line.
    db = t.build();
  }
};

// args holds the text of each input after the database, in the order of the :in clause. expected
// is the exact printed result, either rows or an error message, so rewording an error in the
// engine means editing these cases too.
struct Case {
  std::string query;
  std::vector<std::string> args;
  std::string expected;
};

void check(const vornix_db::Db& db, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The views borrow the strings in c.args, which outlive the call because the caller's vector
    // lives until check returns.
    std::vector<std::string_view> args(c.args.begin(), c.args.end());
    // A mismatch does not stop the loop, so one run reports every failing case, each labelled with
    // its query.
    EXPECT_EQ(show(run_on(db, c.query, args)), c.expected) << c.query;
  }
}

// A result of the right kind but the wrong size gives no rows, while a result of the wrong kind is
// an error: [1 2 3] against [?a ?b] yields [], but the scalar 3 against [[?b]] is a type error.
// With [_ ...] nothing is bound, so the collection only decides whether a row survives: three
// elements still give "ann" once, and an empty collection removes her.
TEST(FunctionClauses, BindingForms) {
  FnDb f;
  check(f.db, {
                  {"[:find ?y :where [(ground 3) ?x] [(+ ?x 1) ?y]]", {}, "[[4]]"},
                  // A bound result variable keeps the row when the value matches: Long 7 and Ref 7.
                  {"[:find ?x :in $ ?x :where [(+ 3 4) ?x]]", {"#eid 7"}, "[[7]]"},
                  {"[:find ?x :in $ ?x :where [(+ 3 4) ?x]]", {"8"}, "[]"},
                  // A tuple binding of another width drops the row silently.
                  {"[:find ?a :where [(ground [1 2 3]) [?a ?b]]]", {}, "[]"},
                  {"[:find ?a ?b :where [(ground [1 2]) [?a ?b]]]", {}, "[[1 2]]"},
                  {"[:find ?b :where [(ground [1 2]) [_ ?b]]]", {}, "[[2]]"},
                  {"[:find ?a :where [(ground []) [?a ...]]]", {}, "[]"},
                  {"[:find ?a :where [(ground [1 2]) [?a ...]]]", {}, "[[1] [2]]"},
                  {"[:find ?n :where [?e :a/name ?n] [(ground [1 2 3]) [_ ...]]]",
                   {},
                   "[[\"ann\"] [\"bob\"]]"},
                  {"[:find ?n :where [?e :a/name ?n] [(ground []) [_ ...]]]", {}, "[]"},
                  {"[:find ?a ?b :where [(ground [[1 2] [3 4]]) [[?a ?b]]]]", {}, "[[1 2] [3 4]]"},
                  // A test answer binds a boolean to a scalar, and fits nothing else.
                  {"[:find ?b :where [(< 1 2) ?b]]", {}, "[[true]]"},
                  {"[:find ?b :where [(< 1 2) [?b ...]]]",
                   {},
                   "type error: binding form does not fit result Scalar(Bool(true))"},
                  {"[:find ?b :where [(+ 1 2) [[?b]]]]",
                   {},
                   "type error: binding form does not fit result Scalar(Long(3))"},
                  // ground keeps a keyword as a keyword value.
                  {"[:find ?k :where [(ground :kind/x) ?k] [?e :a/kind ?k]]", {}, "[]"},
                  {"[:find ?k :where [(ground :kind/x) ?k]]", {}, "[[:kind/x]]"},
                  {"[:find ?a :where [(ground [[1] 2]) [[?a]]]]",
                   {},
                   "type error: ground relation requires tuples"},
                  {"[:find ?a :where [(ground [[{:a 1}]]) [[?a]]]]", {}, "type error: cannot ground {:a 1}"},
                  {"[:find ?a :where [(ground 1) [?a ...]]]", {}, "type error: cannot ground 1"},
                  {"[:find ?a :where [(ground 1 2) ?a]]", {}, "arity error: ground takes one constant"},
                  {"[:find ?a :in $ ?b :where [(ground ?b) ?a]]", {"1"},
                   "arity error: ground takes one constant"},
                  {"[:find ?a :where [(str \"a\" _) ?a]]", {}, "query parse error: call arguments cannot be _"},
                  {"[:find ?a :where [(str [1]) ?a]]", {}, "type error: bad call argument [1]"},
              });
  // Without any database, ground has no source and constants cannot convert.
  EXPECT_EQ(show(run_text("[:find ?a :in ?b :where [(ground 1) ?a]]", {QInput::of(edn("1"))})),
            "unknown database source $");
  // The 1 in the message is the literal operand of +, not the input bound to ?b, which happens to
  // print the same.
  EXPECT_EQ(show(run_text("[:find ?a :in ?b :where [(+ ?b 1) ?a]]", {QInput::of(edn("1"))})),
            "type error: bad call argument 1");
}

// The source may be left out, so three arguments and four are both accepted, but in the
// four-argument form a first argument of 1 is reported as an arity error. An entity input of -1,
// which cannot be an entity id, yields the default instead of failing.
TEST(FunctionClauses, GetElse) {
  FnDb f;
  check(f.db, {
                  {"[:find ?n ?s :where [?e :a/name ?n] [(get-else $ ?e :a/score 0.0) ?s]]",
                   {},
                   "[[\"ann\" 2.5] [\"bob\" 0.0]]"},
                  // The default is coerced to the attribute's type.
                  {"[:find ?s :where [?e :a/name \"bob\"] [(get-else ?e :a/score 1) ?s]]", {}, "[[1.0]]"},
                  {"[:find ?s :in $ ?e :where [(get-else ?e :a/score 1.5) ?s]]", {"-1"}, "[[1.5]]"},
                  // A blank default fails only for a row that needs it.
                  {"[:find ?s :where [?e :a/name \"ann\"] [(get-else ?e :a/score _) ?s]]", {}, "[[2.5]]"},
                  {"[:find ?s :where [?e :a/name \"bob\"] [(get-else ?e :a/score _) ?s]]",
                   {},
                   "query parse error: get-else default cannot be _"},
                  {"[:find ?s :where [?e :a/name \"bob\"] [(get-else ?e :a/score ?zz) ?s]]",
                   {},
                   "unbound variable ?zz"},
                  {"[:find ?s :where [?e :a/name \"bob\"] [(get-else ?e :a/score [1]) ?s]]",
                   {},
                   "type error: bad get-else default [1]"},
                  {"[:find ?s :where [?e :a/name] [(get-else 1 ?e :a/score 0) ?s]]",
                   {},
                   "arity error: get-else takes a source, entity, attribute, and default"},
                  {"[:find ?s :where [?e :a/name] [(get-else $x ?e :a/score 0) ?s]]",
                   {},
                   "unknown database source $x"},
                  {"[:find ?s :where [?e :a/name] [(get-else ?e :no/such 0) ?s]]",
                   {},
                   "unknown ident :no/such"},
              });
}

}  // namespace
}  // namespace vornix_query::testing
