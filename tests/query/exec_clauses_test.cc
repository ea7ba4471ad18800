// The clause evaluator: clause lists, negation, disjunction, predicates with missing? and the host
// function hook.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stop_token>

#include "query/exec_clauses.h"
#include "query/query_fixture.h"

// g++ 12 at -O2 reports the inactive vector alternatives of the hook's answers as maybe
// uninitialised where it inlines their moves; they are never read while inactive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vornix_query::testing {
namespace {

using builtins::CallResult;

std::optional<QueryResult<CallResult>> answer(CallResult r) {
  return QueryResult<CallResult>(std::move(r));
}

struct ClauseDb {
  vornix_db::Db db;
  std::string e1 = std::to_string(user_id(1).value);
  std::string e2 = std::to_string(user_id(2).value);
  ClauseDb() {
    TinyDb t;
    t.attr("a/name", ValueType::Str).attr("a/age", ValueType::Long).attr("a/nick", ValueType::Str);
    t.add(user_id(1), "a/name", Value::make_str("ann"))
        .add(user_id(1), "a/age", Value::make_long(5))
        .add(user_id(2), "a/name", Value::make_str("bob"))
        .add(user_id(2), "a/age", Value::make_long(7))
        .add(user_id(2), "a/nick", Value::make_str("b"));
    db = t.build();
  }
};

struct Case {
  std::string query;
  std::vector<std::string> args;
  std::string expected;
};

void check(const vornix_db::Db& db, const std::vector<Case>& cases, ExecOptions base = {}) {
  for (const Case& c : cases) {
    std::vector<std::string_view> args(c.args.begin(), c.args.end());
    ExecOptions opts;
    opts.functions = base.functions;
    EXPECT_EQ(show(run_on(db, c.query, args, std::move(opts))), c.expected) << c.query;
  }
}

TEST(Clauses, ListsStopWhenNoRowRemains) {
  ClauseDb f;
  check(f.db, {
                  // No input rows: a later clause that would fail is never evaluated.
                  {"[:find ?x :in $ [?x ...] :where (nope ?x)]", {"[]"}, "[]"},
                  {"[:find ?e :where [?e :a/name \"nobody\"] (nope ?e)]", {}, "[]"},
                  {"[:find ?e :where [?e :a/name] (nope ?e)]", {}, "unsupported: unknown rule nope"},
              });
}

TEST(Clauses, EmptyClauseListKeepsRowsAsGiven) {
  exec::ExecCtx ctx;
  exec::Rows rows(1);
  rows.push_empty()[0] = exec::Cell::of_long(2);
  rows.push_empty()[0] = exec::Cell::of_long(1);
  rows.push_empty()[0] = exec::Cell::of_long(2);
  auto out = exec::eval_clauses(ctx, {}, rows);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ(out->cells[0].as_signed(), 2);
  EXPECT_EQ(out->cells[1].as_signed(), 1);
}

TEST(Clauses, RowOrderNamesThenValuesShorterFirst) {
  // Slots in name order: ?a ?b ?c. {?a 1 ?c 2} skips ?b for a later name, so it sorts after
  // {?a 1 ?b 5}; {?a 1} is a prefix of both and sorts first.
  exec::Rows rows(3);
  auto set = [&](std::initializer_list<std::pair<int, std::int64_t>> entries) {
    std::span<exec::Cell> r = rows.push_empty();
    for (auto [slot, v] : entries) r[slot] = exec::Cell::of_long(v);
  };
  set({{0, 1}, {2, 2}});
  set({{0, 1}, {1, 5}});
  set({{0, 1}});
  set({{0, 1}, {1, 5}});
  exec::sort_dedupe(rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows.row(0)[1].bound());
  EXPECT_FALSE(rows.row(0)[2].bound());
  EXPECT_TRUE(rows.row(1)[1].bound());
  EXPECT_TRUE(rows.row(2)[2].bound());
}

TEST(Clauses, NegationAndDisjunction) {
  ClauseDb f;
  check(f.db, {
                  {"[:find ?e :where [?e :a/name] (not [?e :a/age 7])]", {}, "[[" + f.e1 + "]]"},
                  // not-join sees only its join variables: ?x is unbound, the body runs on an
                  // empty row and finds an entity of age 7 for every row.
                  {"[:find ?e :where [?e :a/name] (not-join [?x] [?x :a/age 7])]", {}, "[]"},
                  // A variable of the row's name inside not-join is a fresh one.
                  {"[:find ?e :where [?e :a/name] [?x :a/age 5] (not-join [?e] [?x :a/age 7])]",
                   {},
                   "[]"},
                  {"[:find ?n :where (or [?e :a/age 5] [?e :a/nick \"b\"]) [?e :a/name ?n]]",
                   {},
                   "[[\"ann\"] [\"bob\"]]"},
                  // or-join keeps only the join variables of a branch, so ?y stays free for
                  // ground; plain or keeps ?y = 5, which 99 does not match.
                  {"[:find ?y :where [?e :a/name \"ann\"] (or-join [?e] [?e :a/age ?y]) "
                   "[(ground 99) ?y]]",
                   {},
                   "[[99]]"},
                  {"[:find ?y :where [?e :a/name \"ann\"] (or [?e :a/age ?y]) [(ground 99) ?y]]",
                   {},
                   "[]"},
                  // A join variable the row leaves unbound is taken from the branch.
                  {"[:find ?e :where (or-join [?e] [?e :a/age 7])]", {}, "[[" + f.e2 + "]]"},
                  // Branch values join to the row by value_match: a Long 0 is not a Ref.
                  {"[:find ?e :in $ ?e :where (or [?e :a/age 7])]", {f.e2}, "[[" + f.e2 + "]]"},
                  {"[:find ?e :in $ ?e :where (or [?e :a/age 7])]", {"\"x\""}, "[]"},
              });
}

TEST(Clauses, MissingPredicate) {
  ClauseDb f;
  check(f.db, {
                  {"[:find ?n :where [?e :a/name ?n] [(missing? $ ?e :a/nick)]]", {}, "[[\"ann\"]]"},
                  {"[:find ?n :where [?e :a/name ?n] [(missing? ?e :a/nick)]]", {}, "[[\"ann\"]]"},
                  // Values that are not entities have nothing, so they are missing.
                  {"[:find ?x :in $ [?x ...] :where [(missing? $ ?x :a/name)]]",
                   {"[-1 \"s\" " + f.e1 + "]"},
                   "[[-1] [\"s\"]]"},
                  {"[:find ?e :where [?e :a/name] [(missing? ?e)]]",
                   {},
                   "arity error: missing? takes a source, entity, and attribute"},
                  {"[:find ?e :where [?e :a/name] [(missing? ?e :a/nick 1)]]",
                   {},
                   "arity error: missing? takes a source, entity, and attribute"},
                  {"[:find ?e :where [?e :a/name] [(missing? $nope ?e :a/nick)]]",
                   {},
                   "unknown database source $nope"},
                  {"[:find ?e :where [?e :a/name] [(missing? $ _ :a/nick)]]",
                   {},
                   "query parse error: entity argument cannot be _"},
              });
}

TEST(Clauses, PredicatesAndTheHook) {
  ClauseDb f;
  std::atomic<int> hook_calls = 0;
  ExecOptions opts;
  opts.functions = std::make_shared<const FunctionHook>(
      [&](std::string_view name, std::span<const Value> args)
          -> std::optional<QueryResult<CallResult>> {
        ++hook_calls;
        if (name == "young?") {
          return answer({CallResult::Scalar{Value::make_bool(*args[0].get_if<std::int64_t>() < 6)}});
        }
        if (name == "five") return answer({CallResult::Scalar{Value::make_long(5)}});
        if (name == "boom") return std::unexpected(QueryError::Type{"boom"});
        if (name == "+") return answer({CallResult::Test{false}});
        return std::nullopt;
      });
  check(f.db,
        {
            {"[:find ?e :where [?e :a/age ?a] [(young? ?a)]]", {}, "[[" + f.e1 + "]]"},
            {"[:find ?e :where [?e :a/age ?a] [(five ?a)]]", {}, "type error: five is not a predicate"},
            {"[:find ?e :where [?e :a/age ?a] [(+ ?a 1)]]", {}, "type error: + is not a predicate"},
            {"[:find ?e :where [?e :a/age ?a] [(boom ?a)]]", {}, "type error: boom"},
            {"[:find ?e :where [?e :a/age ?a] [(nobody ?a)]]",
             {},
             "unsupported: unknown function or predicate nobody"},
            // Special forms are special only in their own clause form.
            {"[:find ?e :where [?e :a/age ?a] [(ground ?a)]]",
             {},
             "unsupported: unknown function or predicate ground"},
            {"[:find ?e :where [?e :a/age ?a] [(missing? ?e :a/nick) ?m]]",
             {},
             "unsupported: unknown function or predicate missing?"},
            {"[:find ?e :where [?e :a/age ?a] [(< ?a _)]]",
             {},
             "query parse error: call arguments cannot be _"},
            {"[:find ?e :where [?e :a/age ?a] [(< ?a ?zz)]]", {}, "unbound variable ?zz"},
        },
        opts);
  EXPECT_GT(hook_calls.load(), 0);
  // A built-in name never reaches the hook.
  const int before = hook_calls.load();
  ExecOptions again;
  again.functions = opts.functions;
  EXPECT_EQ(show(run_on(f.db, "[:find ?e :where [?e :a/age ?a] [(< ?a 6)]]", {}, std::move(again))),
            "[[" + f.e1 + "]]");
  EXPECT_EQ(hook_calls.load(), before);
}

// A run whose caller has gone stops at its next look at the stop token: an unbounded counting
// rule (the hook requests the stop from inside the run, after a fixed number of calls) and a scan
// of many datoms (stop requested before it starts).
TEST(Clauses, StopEndsTheRun) {
  TinyDb t;
  t.attr("a/n", ValueType::Long);
  for (std::uint64_t i = 1; i <= 10000; ++i) t.add(user_id(i), "a/n", Value::make_long(static_cast<std::int64_t>(i)));
  const vornix_db::Db db = t.build();
  const std::string counting = "[[(nat ?n) [(ground 0) ?n]] [(nat ?m) (nat ?n) [(next ?n) ?m]]]";

  std::stop_source source;
  std::atomic<int> calls = 0;
  ExecOptions opts;
  opts.stop = source.get_token();
  opts.functions = std::make_shared<const FunctionHook>(
      [&](std::string_view name, std::span<const Value> args) -> std::optional<QueryResult<CallResult>> {
        if (name != "next") return std::nullopt;
        if (++calls == 20000) source.request_stop();
        return answer({CallResult::Scalar{Value::make_long(*args[0].get_if<std::int64_t>() + 1)}});
      });
  auto counted = run_on(db, "[:find (count ?n) :in $ % :where (nat ?n)]", {counting}, opts);
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error(), cancelled());

  std::stop_source gone;
  gone.request_stop();
  ExecOptions scan;
  scan.stop = gone.get_token();
  auto scanned = run_on(db, "[:find ?e :where [?e :a/n]]", {}, std::move(scan));
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error(), cancelled());
  // Without the stop the same scan answers.
  EXPECT_TRUE(run_on(db, "[:find ?e :where [?e :a/n]]").has_value());
}

// An allocation failure deep in a rule's recursion, on one of the threads that carry deep
// nesting, reaches the caller of the run as the exception it was.
TEST(Clauses, AllocationFailureOnADeepThreadReachesTheCaller) {
  ClauseDb f;
  ExecOptions opts;
  opts.functions = std::make_shared<const FunctionHook>(
      [](std::string_view name, std::span<const Value> args) -> std::optional<QueryResult<CallResult>> {
        if (name != "deeper") return std::nullopt;
        const std::int64_t n = *args[0].get_if<std::int64_t>();
        if (n == static_cast<std::int64_t>(exec::kNestingOnCaller) * 2) throw std::bad_alloc();
        return answer({CallResult::Scalar{Value::make_long(n + 1)}});
      });
  const std::string rules = "[[(down ?n) [(deeper ?n) ?m] (down ?m)]]";
  EXPECT_THROW(run_on(f.db, "[:find ?n :in $ % :where [(ground 0) ?n] (down ?n)]", {rules}, opts),
               std::bad_alloc);
}

}  // namespace
}  // namespace vornix_query::testing
