// Relations that must hold between runs on the seeded people-and-movies dataset: clause order does
// not change results, inputs equal the constants they stand for, a rule equals its inlined body,
// and a rule-free query succeeds with exactly the fuel it visits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "query/query_fixture.h"
#include "support/movie_data.h"

namespace vornix_query::testing {
namespace {

using vornix_test::MovieData;

// Built once, on the first call, and then shared, so the tests compare runs over one and the same
// database.
const MovieData& data() {
  static const MovieData d = vornix_test::make_movie_data(300, 4242);
  return d;
}

std::string join(const std::vector<std::string>& clauses) {
  std::string s;
  for (const std::string& c : clauses) s += c + " ";
  return s;
}

// Clauses are kept apart so a test can shuffle them and join them again.
struct Shape {
  std::string find;
  std::vector<std::string> clauses;
};

// Each shape mixes patterns with clauses that need bound variables, such as comparisons, not,
// missing? or get-else, so a shuffle can put a test before the pattern that binds its variable.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> s = {
      {"?n ?t", {"[?m :movie/genre :genre/drama]", "[?m :movie/cast ?p]", "[?p :person/name ?n]",
                 "[?m :movie/title ?t]", "[?m :movie/year ?y]", "[(> ?y 1980)]"}},
      {"?n", {"[?p :person/born ?b]", "[(< ?b 1930)]", "[?p :person/name ?n]",
              "(not [?m :movie/director ?p])", "[(str ?n \"!\") ?x]"}},
      {"?t ?r", {"[?m :movie/rating ?r]", "[(>= ?r 5.0)]", "[?m :movie/title ?t]",
                 "(or [?m :movie/genre :genre/noir] [?m :movie/genre :genre/horror])",
                 "[(missing? $ ?m :movie/sequel)]"}},
      {"?d ?c", {"[?m :movie/director ?d]", "[?d :person/born ?b]", "[?m :movie/year ?y]",
                 "[(- ?y ?b) ?c]", "[(< ?c 30)]"}},
      {"?n ?s", {"[?p :person/name ?n]", "[?p :person/born ?b]", "[(< ?b 1910)]",
                 "[(get-else $ ?p :person/parent 0) ?s]"}},
  };
  return s;
}

TEST(Metamorphic, ClauseOrderDoesNotChangeResults) {
  std::mt19937_64 rng(7);
  for (const Shape& s : shapes()) {
    const std::string base = show(run_on(data().db, "[:find " + s.find + " :where " + join(s.clauses) + "]"));
    // An empty base would let the orders agree without proving anything.
    ASSERT_NE(base, "[]") << join(s.clauses);
    std::vector<std::string> clauses = s.clauses;
    for (int i = 0; i < 20; ++i) {
      // Shuffles the previous order again, not the original; the fixed seed keeps the sequence
      // repeatable.
      std::shuffle(clauses.begin(), clauses.end(), rng);
      EXPECT_EQ(show(run_on(data().db, "[:find " + s.find + " :where " + join(clauses) + "]")), base)
          << join(clauses);
    }
  }
}

// Measures a run, then repeats it with that number as the limit and with one less. A query that
// visits 500 must pass with fuel 500 and report exhaustion with 499.
TEST(Metamorphic, RuleFreeQueriesNeedExactlyTheFuelTheyVisit) {
  for (const Shape& s : shapes()) {
    const std::string q = "[:find " + s.find + " :where " + join(s.clauses) + "]";
    auto free_run = run_on(data().db, q);
    ASSERT_TRUE(free_run) << q;
    // Also keeps visited - 1 from wrapping around below zero.
    ASSERT_GT(free_run->visited, 0u);
    ExecOptions exact;
    exact.fuel = free_run->visited;
    auto r = run_on(data().db, q, {}, std::move(exact));
    ASSERT_TRUE(r) << q;
    EXPECT_EQ(r->result, free_run->result);
    ExecOptions less;
    less.fuel = free_run->visited - 1;
    EXPECT_EQ(show(run_on(data().db, q, {}, std::move(less))), "query fuel exhausted") << q;
  }
}

TEST(Metamorphic, InputsEqualTheConstantsTheyStandFor) {
  const MovieData& d = data();
  const std::string name = "\"" + d.people[17].name + "\"";
  const std::string born = std::to_string(d.people[17].born);
  // The reference result has the values written in the query text; the forms then pass them as two
  // scalars, one tuple and a one-row relation.
  const std::string constant = show(run_on(
      d.db, "[:find ?p :where [?p :person/name " + name + "] [?p :person/born " + born + "]]"));
  ASSERT_NE(constant, "[]");
  struct Form {
    std::string in;
    std::string arg;
  };
  const std::vector<Form> forms = {
      {"?n ?b", ""},
      {"[?n ?b]", "[" + name + " " + born + "]"},
      {"[[?n ?b]]", "[[" + name + " " + born + "]]"},
  };
  for (const Form& f : forms) {
    std::vector<std::string_view> args;
    // An empty arg marks the scalar form, which takes two separate inputs; the other forms pack
    // both values into one.
    if (f.arg.empty()) {
      args = {name, born};
    } else {
      args = {f.arg};
    }
    EXPECT_EQ(show(run_on(d.db, "[:find ?p :in $ " + f.in + " :where [?p :person/name ?n] [?p :person/born ?b]]",
                          args)),
              constant)
        << f.in;
  }
  // A collection of one name, so ?n has a single value to range over.
  const std::string coll = "[" + name + "]";
  EXPECT_EQ(show(run_on(d.db, "[:find ?p :in $ [?n ...] ?b :where [?p :person/name ?n] [?p :person/born ?b]]",
                        {coll, born})),
            constant);
}

TEST(Metamorphic, NonRecursiveRuleEqualsItsInlinedBody) {
  // Both queries splice in this text. ?m and ?y are absent from the rule head, so they stay local
  // to the rule and the outer query must not depend on them.
  const std::string body = "[?m :movie/director ?d] [?m :movie/year ?y] [(> ?y 1990)] [?m :movie/title ?t]";
  const std::string inlined =
      show(run_on(data().db, "[:find ?d ?t :where [?d :person/born ?b] [(< ?b 1950)] " + body + "]"));
  ASSERT_NE(inlined, "[]");
  const std::string rules = "[[(late ?d ?t) " + body + "]]";
  EXPECT_EQ(show(run_on(data().db,
                        "[:find ?d ?t :in $ % :where [?d :person/born ?b] [(< ?b 1950)] (late ?d ?t)]",
                        {rules})),
            inlined);
}

}  // namespace
}  // namespace vornix_query::testing
