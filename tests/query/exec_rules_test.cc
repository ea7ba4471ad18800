// Rule calls: memoised per call, recursion cut by calls in progress, completed by passes at the
// top level that each spend a unit of fuel when they add tuples.
#include <gtest/gtest.h>

#include "query/query_fixture.h"

namespace vornix_query::testing {
namespace {

// p0 -> p1 -> ... -> pn by :p/parent, names "p0" ... "pn".
vornix_db::Db chain(int n) {
  TinyDb t;
  t.attr("p/name", ValueType::Str).attr("p/parent", ValueType::Ref).attr("p/end", ValueType::Bool);
  for (int i = 0; i <= n; ++i) {
    t.add(user_id(i + 1), "p/name", Value::make_str("p" + std::to_string(i)));
    if (i < n) t.add(user_id(i + 1), "p/parent", Value::make_ref(user_id(i + 2)));
  }
  t.add(user_id(n + 1), "p/end", Value::make_bool(true));
  return t.build();
}

constexpr std::string_view kRight =
    "[[(anc ?a ?b) [?a :p/parent ?b]] [(anc ?a ?b) [?a :p/parent ?c] (anc ?c ?b)]]";
constexpr std::string_view kLeft =
    "[[(anc ?a ?b) [?a :p/parent ?b]] [(anc ?a ?b) (anc ?a ?c) [?c :p/parent ?b]]]";

TEST(Rules, TransitiveClosureReachesEveryPair) {
  const vornix_db::Db db = chain(6);
  for (std::string_view rules : {kRight, kLeft}) {
    EXPECT_EQ(show(run_on(db,
                          "[:find (count ?b) . :in $ % :where [?a :p/name \"p0\"] (anc ?a ?b)]",
                          {rules})),
              "6");
    EXPECT_EQ(show(run_on(db, "[:find (count ?a) . :with ?b :in $ % :where (anc ?a ?b)]", {rules})), "21");
  }
}

// The budget a rule query needs is exactly the datoms it visits plus one unit per top-level pass
// that added tuples. From a bound start on a chain, the first pass reaches every call down the
// chain and finds every tuple; the second finds nothing new and spends no unit.
TEST(Rules, FuelThresholdIsExact) {
  const vornix_db::Db db = chain(10);
  const std::string_view query = "[:find ?b :in $ % :where [?a :p/name \"p0\"] (anc ?a ?b)]";
  auto free_run = run_on(db, query, {kRight});
  ASSERT_TRUE(free_run);
  const std::uint64_t needed = free_run->visited + 1;
  ExecOptions enough;
  enough.fuel = needed;
  auto ok = run_on(db, query, {kRight}, std::move(enough));
  ASSERT_TRUE(ok) << show(ok);
  EXPECT_EQ(ok->visited, free_run->visited);
  ExecOptions short_by_one;
  short_by_one.fuel = needed - 1;
  EXPECT_EQ(show(run_on(db, query, {kRight}, std::move(short_by_one))), "query fuel exhausted");
}

TEST(Rules, ErrorsAndEdgeCases) {
  const vornix_db::Db db = chain(3);
  struct Case {
    std::string_view query;
    std::string_view rules;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // A rule that calls itself with the same arguments terminates.
      {"[:find ?b :in $ % :where (r ?b)]", "[[(r ?x) [?x :p/end true]] [(r ?x) (r ?x)]]",
       "[[" + std::to_string(user_id(4).value) + "]]"},
      {"[:find ?b :in $ % :where [?b :p/end] (nope ?b)]", "[]", "unsupported: unknown rule nope"},
      {"[:find ?b :in $ % :where [?b :p/name \"zz\"] (nope ?b)]", "[]", "[]"},
      {"[:find ?b :in $ % :where [?b :p/end] (r ?b)]", "[[(r ?x) [?x :p/end]] [(r ?x ?y) [?x :p/end]]]",
       "arity error: rule r expects 2 arguments"},
      {"[:find ?b :in $ % :where [?b :p/end] (r ?a ?b)]", "[[(r [?x] ?y) [?x :p/parent ?y]]]",
       "unbound variable rule r requires its first 1 arguments bound"},
      {"[:find ?b :in $ % :where [?b :p/end] (r _ ?b)]", "[[(r [?x] ?y) [?x :p/parent ?y]]]",
       "unbound variable rule r requires its first 1 arguments bound"},
      {"[:find ?b :in $ % :where [?b :p/end] (r ?b ?c)]", "[[(r ?x ?y) [?x :p/end]]]",
       "unbound variable ?y"},
      // The same variable at two argument positions keeps tuples whose values match.
      {"[:find ?x :in $ % :where (r ?x ?x)]", "[[(r ?x ?y) [?x :p/parent ?y]] [(r ?x ?x) [?x :p/end]]]",
       "[[" + std::to_string(user_id(4).value) + "]]"},
      // A head that repeats a variable cannot hold for two different values.
      {"[:find ?b :in $ % :where [?b :p/end] (same 1 2)]", "[[(same ?x ?x)]]", "[]"},
      {"[:find ?b :in $ % :where [?b :p/end] (same 1 1)]", "[[(same ?x ?x)]]",
       "[[" + std::to_string(user_id(4).value) + "]]"},
      {"[:find ?y :in $ % :where [?b :p/end] (same 1 ?y)]", "[[(same ?x ?x)]]", "[[1]]"},
      // A rule called inside not at the top level runs its own fixpoint.
      {"[:find ?n :in $ % :where [?a :p/name ?n] (not (anc ?a ?b) [?b :p/name \"p2\"])]", kRight,
       "[[\"p2\"] [\"p3\"]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(run_on(db, c.query, {c.rules})), c.expected) << c.query;
  // Constants convert with the default database; without one they cannot.
  EXPECT_EQ(show(run_text("[:find ?x :in % ?x :where (r ?x 1)]",
                          {QInput::of(edn("[[(r ?a ?b)]]")), QInput::of(edn("5"))})),
            "type error: bad rule argument 1");
}

// p(b, n) steps n to b + ((n - b + 1) mod 3), so the calls p(b, b), p(b, b + 1), p(b, b + 2) form
// a cycle, one independent group per b, each finding b, b + 1 and b + 2. Taken literally, the first
// pass of a call reaches every call of its groups and finds at p(b, b + 2) only b + 2, at
// p(b, b + 1) b + 1 and b + 2, at p(b, b) all three; the second pass completes p(b, b + 1) and
// p(b, b + 2) in every group at once; the third adds nothing. Two passes add tuples and no datom
// is read, so one call reaching all groups through t needs 2 units however many groups it
// reaches; called from the query for each b, every call is a top-level call with its own passes:
// 2 units each.
TEST(Rules, IndependentGroupsShareThePassesThatReachThem) {
  const vornix_db::Db db = chain(1);
  const std::string p =
      "[(p ?b ?n ?r) [(identity ?n) ?r]] [(p ?b ?n ?r) [(- ?n ?b) ?d] [(+ ?d 1) ?d1] [(mod ?d1 3) ?d2]"
      " [(+ ?b ?d2) ?k] (p ?b ?k ?r)]";
  for (int groups : {2, 3, 5}) {
    std::string t;
    std::string starts;
    for (int g = 0; g < groups; ++g) {
      t += " [(t ?r) (p " + std::to_string(10 * g) + " " + std::to_string(10 * g) + " ?r)]";
      starts += " " + std::to_string(10 * g);
    }
    struct Case {
      std::string query;
      std::vector<std::string> inputs;
      std::uint64_t units;
    };
    const std::vector<Case> cases = {
        {"[:find (count ?r) . :in $ % :where (t ?r)]", {"[" + p + t + "]"}, 2},
        {"[:find (count ?r) . :in $ % [?b ...] :where (p ?b ?b ?r)]", {"[" + p + "]", "[" + starts + "]"},
         2 * static_cast<std::uint64_t>(groups)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(groups) + " groups: " + c.query);
      const std::vector<std::string_view> inputs(c.inputs.begin(), c.inputs.end());
      ExecOptions enough;
      enough.fuel = c.units;
      EXPECT_EQ(show(run_on(db, c.query, inputs, std::move(enough))), std::to_string(3 * groups));
      ExecOptions short_by_one;
      short_by_one.fuel = c.units - 1;
      EXPECT_EQ(show(run_on(db, c.query, inputs, std::move(short_by_one))), "query fuel exhausted");
    }
  }
}

TEST(Rules, DerivingNewValuesForeverEndsOnlyByTheBudget) {
  const vornix_db::Db db = chain(1);
  ExecOptions opts;
  opts.fuel = 200;
  EXPECT_EQ(show(run_on(db, "[:find ?n :in $ % :where (count-up ?n)]",
                        {"[[(count-up ?n) [(ground 0) ?n]] [(count-up ?n) (count-up ?m) "
                         "[(+ ?m 1) ?n]]]"},
                        std::move(opts))),
            "query fuel exhausted");
}

// Two nodes per layer, each linked to both nodes of the next layer: 2^30 paths. A call reached by
// several paths within one pass is evaluated once, so this finishes in a few thousand scans; the
// budget turns a regression into a failure instead of a hang.
TEST(Rules, LadderEvaluatesEachCallOncePerPass) {
  const int layers = 30;
  TinyDb t;
  t.attr("n/next", ValueType::Ref, false, true).attr("n/name", ValueType::Str);
  auto node = [](int layer, int side) { return user_id(static_cast<std::uint64_t>(layer * 2 + side + 1)); };
  for (int l = 0; l <= layers; ++l) {
    for (int s = 0; s < 2; ++s) {
      t.add(node(l, s), "n/name", Value::make_str(std::to_string(l) + (s ? "R" : "L")));
      if (l < layers) {
        t.add(node(l, s), "n/next", Value::make_ref(node(l + 1, 0)));
        t.add(node(l, s), "n/next", Value::make_ref(node(l + 1, 1)));
      }
    }
  }
  const vornix_db::Db db = t.build();
  ExecOptions opts;
  opts.fuel = 100'000;
  auto r = run_on(db,
                  "[:find (count ?b) . :in $ % :where [?a :n/name \"0L\"] (reach ?a ?b)]",
                  {"[[(reach ?a ?b) [?a :n/next ?b]] [(reach ?a ?b) [?a :n/next ?c] (reach ?c ?b)]]"},
                  std::move(opts));
  EXPECT_EQ(show(r), std::to_string(2 * layers));
}

// A chain far longer than any native stack holds as nested calls. Sanitizer builds, whose frames
// are several times larger and whose allocations are slow, walk a shorter chain that still
// outgrows the caller's stack many times over.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDeepChain = 20'000;
#else
constexpr int kDeepChain = 100'000;
#endif

TEST(Rules, DeepRecursionDoesNotExhaustTheStack) {
  const int n = kDeepChain;
  TinyDb t;
  t.attr("p/next", ValueType::Ref).attr("p/end", ValueType::Bool);
  for (int i = 0; i < n; ++i) t.add(user_id(i + 1), "p/next", Value::make_ref(user_id(i + 2)));
  t.add(user_id(n + 1), "p/end", Value::make_bool(true));
  const vornix_db::Db db = t.build();
  auto r = run_on(db, "[:find ?a :in $ % ?a :where (ends ?a)]",
                  {"[[(ends ?a) [?a :p/end true]] [(ends ?a) [?a :p/next ?b] (ends ?b)]]",
                   std::to_string(user_id(1).value)});
  EXPECT_EQ(show(r), "[[" + std::to_string(user_id(1).value) + "]]");
}

}  // namespace
}  // namespace vornix_query::testing
