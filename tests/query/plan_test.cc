// The greedy clause order: classes first, estimates second, query order among equals, and costs
// recomputed as placed clauses bind variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "query/plan.h"
#include "query/compiled_clauses.h"
#include "query/query_fixture.h"

namespace vornix_query::testing {
namespace {

using exec::CClause;

// :p/small has 1 datom, :p/big 6, :p/mid 3.
vornix_db::Db plan_db() {
  TinyDb t;
  t.attr("p/small", ValueType::Long).attr("p/big", ValueType::Long).attr("p/mid", ValueType::Long)
      .attr("p/twin", ValueType::Long);
  t.add(user_id(1), "p/small", Value::make_long(1));
  for (int i = 0; i < 6; ++i) t.add(user_id(10 + i), "p/big", Value::make_long(i));
  for (int i = 0; i < 3; ++i) t.add(user_id(20 + i), "p/mid", Value::make_long(i));
  t.add(user_id(1), "p/twin", Value::make_long(1));
  return t.build();
}

using Planned = CompiledClauses;

Planned compile(std::vector<std::string_view> texts) { return Planned(std::move(texts)); }

exec::SlotSet slots(const exec::Scope& scope, const std::vector<std::string_view>& names) {
  exec::SlotSet set;
  for (std::string_view name : names) {
    for (std::size_t s = 0; s < scope.names.size(); ++s) {
      if (scope.names[s] == name) set.insert(static_cast<exec::SlotId>(s));
    }
  }
  return set;
}

std::vector<std::size_t> order(const vornix_db::Db& db, std::vector<std::string_view> texts,
                               std::vector<std::string_view> bound = {}) {
  Planned p = compile(texts);
  exec::ExecCtx ctx = exec::ExecCtx::make({{"$", &db}}, {});
  return plan::order_clauses(p.clauses, slots(p.scope, bound), ctx);
}

// The steps of the plan as text: each path's letter (L, R, S, W) and its clauses' positions.
std::string steps(const Planned& p, const exec::SlotSet& bound, exec::ExecCtx& ctx) {
  const plan::Plan plan = plan::plan_clauses(p.clauses, bound, ctx);
  std::string out;
  for (const plan::Step& step : plan.steps) {
    out += out.empty() ? "" : " ";
    switch (step.path) {
      case plan::Path::Literal: out += 'L'; break;
      case plan::Path::Range: out += 'R'; break;
      case plan::Path::Star: out += 'S'; break;
      case plan::Path::Walk: out += 'W'; break;
    }
    for (std::uint32_t k = step.first; k < step.first + step.count; ++k) out += std::to_string(plan.order[k]);
  }
  return out;
}

std::string steps(const vornix_db::Db& db, std::vector<std::string_view> texts,
                  std::vector<std::string_view> bound, bool fast_paths = true) {
  Planned p = compile(texts);
  exec::ExecCtx ctx = exec::ExecCtx::make({{"$", &db}}, {});
  ctx.fast_paths = fast_paths;
  return steps(p, slots(p.scope, bound), ctx);
}

using Order = std::vector<std::size_t>;

TEST(Plan, GreedyOrders) {
  const vornix_db::Db db = plan_db();
  struct Case {
    std::vector<std::string_view> clauses;
    std::vector<std::string_view> bound;
    Order expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      // Equal estimates keep query order.
      {{"[?a :p/small]", "[?b :p/twin]"}, {}, {0, 1}},
      {{"[?b :p/twin]", "[?a :p/small]"}, {}, {0, 1}},
      // Smaller estimate first.
      {{"[?a :p/big]", "[?b :p/small]"}, {}, {1, 0}},
      // The predicate becomes free once the first pattern binds its variable.
      {{"[?e :p/small ?x]", "[(> ?x 1)]", "[?e :p/big ?y]"}, {}, {0, 1, 2}},
      // All-constant predicates go first; one with an unbound variable waits for its binder.
      {{"[?e :p/big ?x]", "[?f :p/mid ?z]", "[(> ?x 1)]", "[(= 1 _)]"}, {}, {3, 1, 0, 2}},
      // not and or come after patterns and rule calls, in query order among themselves...
      {{"(not [?e :p/big 1])", "(or [?e :p/mid 1] [?e :p/mid 2])", "(r ?e)", "[?e :p/big]"},
       {},
       {3, 2, 0, 1}},
      // ...except a predicate whose last unbound argument an earlier class-3 clause binds.
      {{"(or [?e :p/mid ?v] [?e :p/big ?v])", "(not [?e :p/small])", "[(> ?v 1)]"},
       {},
       {0, 2, 1}},
      // A pattern on a missing source costs the most of all patterns, still less than a rule.
      {{"(r ?e)", "[$nope ?e :p/small]", "[?e :p/big]"}, {}, {2, 1, 0}},
      // An attribute keyword that names nothing is planned without an attribute id.
      {{"[?e :no/such]", "[?e :p/small]"}, {}, {1, 0}},
      // Bound variables given by the caller count from the start.
      {{"[?e :p/big ?x]", "[(> ?x 1)]"}, {"?x"}, {1, 0}},
  };
  for (const Case& c : cases) {
    std::string text;
    for (auto t : c.clauses) text += std::string(t) + " ";
    EXPECT_EQ(order(db, c.clauses, c.bound), c.expected) << text;
  }
}

TEST(Plan, AccessPaths) {
  const vornix_db::Db db = plan_db();
  struct Case {
    std::vector<std::string_view> clauses;
    std::vector<std::string_view> bound;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Patterns on an entity bound before them form one star, whatever binds it.
      {{"[?e :p/big ?x]", "[?e :p/mid ?y]", "[?e :p/twin 1]", "[?e :p/small _]"}, {"?e"}, "S0123"},
      {{"[?e :p/small ?x]", "[?e :p/big ?y]", "[?e :p/mid ?z]"}, {}, "L0 S12"},
      // A value variable bound before the arm, or by an earlier arm, ends the star.
      {{"[?e :p/big ?x]", "[?e :p/mid ?x]"}, {"?e"}, "S0 L1"},
      {{"[?e :p/big ?x]", "[?e :p/mid ?y]"}, {"?e", "?y"}, "S0 L1"},
      // So do a variable attribute and a transaction term; another entity or source starts
      // another star.
      {{"[?e :p/big ?x]", "[?e ?a ?y]"}, {"?e"}, "S0 L1"},
      {{"[?e :p/big ?x]", "[?e :p/mid ?y ?t]"}, {"?e"}, "S0 L1"},
      {{"[?e :p/big ?x]", "[?x :p/mid ?y]"}, {"?e"}, "S0 S1"},
      {{"[?e :p/big ?x]", "[$other ?e :p/mid ?y]"}, {"?e"}, "S0 S1"},
      // A comparison right after the pattern binding its value, on either side, with a long
      // or a bound variable.
      {{"[?e :p/big ?v]", "[(< ?v 3)]"}, {}, "R01"},
      {{"[?e :p/big ?v]", "[(>= 3 ?v)]"}, {}, "R01"},
      {{"[?e :p/big ?v]", "[(> ?v ?x)]"}, {"?x"}, "R01"},
      // Not a range: another comparison, a double, a third argument, the entity compared, an
      // entity or value bound before, a transaction term.
      {{"[?e :p/big ?v]", "[(= ?v 3)]"}, {}, "L0 L1"},
      {{"[?e :p/big ?v]", "[(< ?v 1.5)]"}, {}, "L0 L1"},
      {{"[?e :p/big ?v]", "[(< ?v 1 2)]"}, {}, "L0 L1"},
      {{"[?e :p/big ?v]", "[(< ?v ?e)]"}, {}, "L0 L1"},
      {{"[?e :p/big ?v]", "[(< ?v 3)]"}, {"?v"}, "L1 L0"},
      {{"[?e :p/big ?v]", "[(< ?v 3)]"}, {"?e"}, "S0 L1"},
      {{"[?e :p/big ?v ?t]", "[(< ?v 3)]"}, {}, "L0 L1"},
  };
  for (const Case& c : cases) {
    std::string text;
    for (auto t : c.clauses) text += std::string(t) + " ";
    EXPECT_EQ(steps(db, c.clauses, c.bound), c.expected) << text;
    // Switched off, every clause is a literal step of its own, in the same order.
    std::string literal;
    for (std::size_t k : order(db, c.clauses, c.bound)) literal += (literal.empty() ? "L" : " L") + std::to_string(k);
    EXPECT_EQ(steps(db, c.clauses, c.bound, false), literal) << text;
  }
}

// A rule call is a Walk step where its rule has the closure walk's shape and the call binds
// every moving argument or none, as the variables bound before it say.
TEST(Plan, WalkSteps) {
  const vornix_db::Db db = plan_db();
  // reach moves its first argument and keeps its second; pair moves two and keeps a third that
  // its base definition does not bind; req requires its first.
  const std::string_view rules = R"([
      [(reach ?a ?b) [?a :p/big ?b]]
      [(reach ?a ?b) [?a :p/big ?c] (reach ?c ?b)]
      [(pair ?a ?b ?k) [?a :p/big ?b]]
      [(pair ?a ?b ?k) [?a :p/big ?c] [?b :p/big ?d] (pair ?c ?d ?k)]
      [(req [?a] ?b) [?a :p/big ?b]]
      [(req [?a] ?b) [?a :p/big ?c] (req ?c ?b)]
      [(guarded ?a ?b) [?a :p/big ?b]]
      [(guarded ?a ?b) [?a :p/big ?c] (not [?c :p/small]) (guarded ?c ?b)]
      [(both ?a ?b) [?a :p/big ?b]]
      [(both ?a ?b) (both ?a ?c) (both ?c ?b)]
      [(via ?a ?b) [?a :p/big ?b]]
      [(via ?a ?b) [?a :p/big ?c] [(identity ?c) ?d] (via ?d ?b)]])";
  auto defs = ast::parse_rules(edn(rules).items());
  ASSERT_TRUE(defs);
  struct Case {
    std::vector<std::string_view> clauses;
    std::vector<std::string_view> bound;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Forwards from a bound or constant moving argument, backwards with it free, whether the
      // kept one is bound or not.
      {{"(reach ?x ?y)"}, {"?x"}, "W0"},
      {{"(reach 1 ?y)"}, {}, "W0"},
      {{"(reach ?x ?y)"}, {}, "W0"},
      {{"(reach ?x ?y)"}, {"?y"}, "W0"},
      {{"(reach _ ?y)"}, {}, "W0"},
      // What binds the moving argument counts once it is placed.
      {{"(reach ?x ?y)", "[?x :p/small]"}, {}, "L1 W0"},
      // Moving arguments bound in part; a free kept argument that the base does not give.
      {{"(pair ?x ?y ?z)"}, {"?x", "?y", "?z"}, "W0"},
      {{"(pair ?x ?y ?z)"}, {"?z"}, "W0"},
      {{"(pair ?x ?y ?z)"}, {"?x", "?z"}, "L0"},
      {{"(pair ?x ?y ?z)"}, {"?x", "?y"}, "L0"},
      {{"(pair ?x ?y ?z)"}, {}, "L0"},
      // A required argument left free.
      {{"(req ?x ?y)"}, {"?x"}, "W0"},
      {{"(req ?x ?y)"}, {}, "L0"},
      // A not in the step: walked only backwards.
      {{"(guarded ?x ?y)"}, {}, "W0"},
      {{"(guarded ?x ?y)"}, {"?x"}, "L0"},
      // Not the shape: two recursive calls, a function in the step, the wrong arity, no rule.
      {{"(both ?x ?y)"}, {"?x"}, "L0"},
      {{"(via ?x ?y)"}, {"?x"}, "L0"},
      {{"(reach ?x ?y ?z)"}, {"?x"}, "L0"},
      {{"(nope ?x ?y)"}, {"?x"}, "L0"},
  };
  for (const Case& c : cases) {
    std::string text;
    for (auto t : c.clauses) text += std::string(t) + " ";
    Planned p = compile(c.clauses);
    exec::ExecCtx ctx = exec::ExecCtx::make({{"$", &db}}, exec::compile_rules(*defs));
    EXPECT_EQ(steps(p, slots(p.scope, c.bound), ctx), c.expected) << text;
    // Fast paths off leave the Walk steps; closure walks off take them away.
    ctx.fast_paths = false;
    EXPECT_EQ(steps(p, slots(p.scope, c.bound), ctx), c.expected) << text;
    ctx.closure_walk = false;
    std::string literal = c.expected;
    std::ranges::replace(literal, 'W', 'L');
    EXPECT_EQ(steps(p, slots(p.scope, c.bound), ctx), literal) << text;
  }
}

TEST(Plan, PatternCosts) {
  const vornix_db::Db db = plan_db();
  exec::ExecCtx ctx = exec::ExecCtx::make({{"$", &db}}, {});
  Planned p = compile({"[?e ?a ?v]", "[$nope ?e :p/big]", "[?e :no/such]", "[?e :p/big 3]",
                       "[?e :p/big ?v]", "[(> ?v 1)]", "(r ?e)", "(not [?e :p/big])"});
  const exec::SlotSet none;
  exec::SlotSet attr_bound;
  for (std::size_t s = 0; s < p.scope.names.size(); ++s) {
    if (p.scope.names[s] == "?a") attr_bound.insert(static_cast<exec::SlotId>(s));
  }
  const vornix_db::PlannerStats& st = db.planner_stats();
  const std::uint64_t average = st.total_datoms / st.per_attr.size();
  EXPECT_EQ(plan::cost(p.clauses[0], attr_bound, ctx), (plan::Cost{1, average}));
  EXPECT_EQ(plan::cost(p.clauses[0], none, ctx), (plan::Cost{1, st.total_datoms}));
  EXPECT_EQ(plan::cost(p.clauses[1], none, ctx),
            (plan::Cost{1, std::numeric_limits<std::uint64_t>::max()}));
  EXPECT_EQ(plan::cost(p.clauses[2], none, ctx), (plan::Cost{1, st.total_datoms}));
  EXPECT_EQ(plan::cost(p.clauses[3], none, ctx), (plan::Cost{1, 1}));
  EXPECT_EQ(plan::cost(p.clauses[4], none, ctx), (plan::Cost{1, 6}));
  EXPECT_EQ(plan::cost(p.clauses[5], none, ctx), (plan::Cost{3, 0}));
  EXPECT_EQ(plan::cost(p.clauses[6], none, ctx), (plan::Cost{2, 0}));
  EXPECT_EQ(plan::cost(p.clauses[7], none, ctx), (plan::Cost{3, 0}));
}

}  // namespace
}  // namespace vornix_query::testing
