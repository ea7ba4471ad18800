// Rule calls made from the query for many rows. Over a chain of 100 nodes, 10,000 input rows each
// call the transitive closure from the chain's head with its end bound: every row makes the same
// call, which is evaluated to its fixpoint once. Beside it: the same call from one row, and a
// non-recursive rule called for every row beside the same query with the rule's body inlined.
//
// Recursive closures from the head of chains of 1,000, 10,000 and 100,000 links, written right-
// and left-recursively, beside SQLite's recursive query over an edge table indexed by source.
// Targets: the right-recursive form at most 3x the left-recursive one and at most 3x SQLite.
//
// Recursive closures over cyclic graphs: a complete digraph of 30 nodes and a seeded random
// digraph of 300 nodes and 900 edges, each rule form called with its first argument bound, with
// its second bound for every node ([?t :g/id _] (reach ?x ?t)), and with both free, beside
// SQLite's recursive query (UNION) over the same edges. Target: at most 3x SQLite. Beside them
// the same calls evaluated by definitions, in groups of calls, without walking, and the closure
// written with two recursive calls.
//
// Each benchmark reports the datoms visited and the result.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "query/query_fixture.h"
#include "support/sqlite_movies.h"

namespace {

using namespace vornix_query::testing;

constexpr int kChain = 100;
constexpr int kRows = 10'000;

const vornix_db::Db& chain() {
  static const vornix_db::Db db = [] {
    TinyDb t;
    t.attr("p/name", ValueType::Str).attr("p/next", ValueType::Ref);
    for (int i = 0; i <= kChain; ++i) {
      t.add(user_id(i + 1), "p/name", Value::make_str("p" + std::to_string(i)));
      if (i < kChain) t.add(user_id(i + 2), "p/next", Value::make_ref(user_id(i + 1)));
    }
    return t.build();
  }();
  return db;
}

std::string rows(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += std::to_string(i) + " ";
  return s + "]";
}

constexpr std::string_view kClosure =
    "[[(anc ?a ?b) [?a :p/next ?b]] [(anc ?a ?b) [?a :p/next ?c] (anc ?c ?b)]]";
// The same with a rule that negates, which keeps the closure evaluated in passes with a table per
// call: repeated calls then charge the pass they repeat.
constexpr std::string_view kClosureInPasses =
    "[[(anc ?a ?b) [?a :p/next ?b]] [(anc ?a ?b) [?a :p/next ?c] (anc ?c ?b)] "
    "[(first ?a) [?a :p/name _] (not [_ :p/next ?a])]]";
constexpr std::string_view kStep = "[[(step ?a ?b) [?a :p/next ?b]]]";

// Runs the query with its inputs after the database; reports the datoms visited and the result.
void measure(benchmark::State& state, const vornix_db::Db& db, std::string_view query,
             const std::vector<std::string_view>& args, bool walk = true) {
  std::uint64_t visited = 0;
  std::string result;
  for (auto _ : state) {
    vornix_query::ExecOptions options;
    options.closure_walk = walk;
    auto r = run_on(db, query, args, std::move(options));
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    visited = r->visited;
    result = r->result.to_string();
  }
  state.counters["visited"] = static_cast<double>(visited);
  state.SetLabel(result);
}

void run_query(benchmark::State& state, std::string_view query, std::string_view rules, int n) {
  const std::string xs = rows(n);
  std::vector<std::string_view> args;
  if (!rules.empty()) args.push_back(rules);
  args.push_back(xs);
  measure(state, chain(), query, args);
}

void ClosurePerRow(benchmark::State& state) {
  run_query(state,
            "[:find (count ?x) . :in $ % [?x ...] :where [?a :p/name \"p" + std::to_string(kChain) +
                "\"] [?b :p/name \"p0\"] (anc ?a ?b)]",
            state.range(1) ? kClosureInPasses : kClosure, static_cast<int>(state.range(0)));
}
BENCHMARK(ClosurePerRow)
    ->ArgNames({"rows", "in_passes"})
    ->ArgsProduct({{1, kRows}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void StepRulePerRow(benchmark::State& state) {
  run_query(state,
            "[:find (count ?x) . :in $ % [?x ...] :where [?a :p/name \"p50\"] (step ?a ?b)]", kStep,
            kRows);
}
BENCHMARK(StepRulePerRow)->Unit(benchmark::kMillisecond);

void StepInlined(benchmark::State& state) {
  run_query(state,
            "[:find (count ?x) . :in $ [?x ...] :where [?a :p/name \"p50\"] [?a :p/next ?b]]", "",
            kRows);
}
BENCHMARK(StepInlined)->Unit(benchmark::kMillisecond);

// Nodes 1 ... n + 1 linked by :c/next, as a database value and as SQLite table edge(src, dst).
struct Chain {
  vornix_db::Db db;
  vornix_test::Sqlite sql;
  explicit Chain(int n) {
    TinyDb t;
    t.attr("c/next", ValueType::Ref);
    sql.exec("CREATE TABLE edge(src INTEGER NOT NULL, dst INTEGER NOT NULL)");
    sql.exec("BEGIN");
    for (int i = 1; i <= n; ++i) {
      t.add(user_id(i), "c/next", Value::make_ref(user_id(i + 1)));
      sql.exec("INSERT INTO edge VALUES (" + std::to_string(user_id(i).value) + ", " +
               std::to_string(user_id(i + 1).value) + ")");
    }
    sql.exec("COMMIT");
    sql.exec("CREATE INDEX edge_src ON edge(src)");
    db = t.build();
  }
};

Chain& chain_of(int n) {
  static std::map<int, std::unique_ptr<Chain>> chains;
  auto& c = chains[n];
  if (!c) c = std::make_unique<Chain>(n);
  return *c;
}

void closure(benchmark::State& state, std::string_view rules) {
  Chain& c = chain_of(static_cast<int>(state.range(0)));
  const std::string start = std::to_string(user_id(1).value);
  measure(state, c.db, "[:find (count ?b) . :in $ % ?a :where (reach ?a ?b)]", {rules, start});
}

void ClosureRight(benchmark::State& state) {
  closure(state, "[[(reach ?a ?b) [?a :c/next ?b]] [(reach ?a ?b) [?a :c/next ?c] (reach ?c ?b)]]");
}
void ClosureLeft(benchmark::State& state) {
  closure(state, "[[(reach ?a ?b) [?a :c/next ?b]] [(reach ?a ?b) (reach ?a ?c) [?c :c/next ?b]]]");
}
void ClosureSqlite(benchmark::State& state) {
  Chain& c = chain_of(static_cast<int>(state.range(0)));
  vornix_test::SqliteStatement stmt(
      c.sql, "WITH RECURSIVE r(x) AS (SELECT dst FROM edge WHERE src = " +
                 std::to_string(user_id(1).value) +
                 " UNION SELECT e.dst FROM edge e JOIN r ON e.src = r.x) SELECT x FROM r");
  std::size_t rows = 0;
  for (auto _ : state) rows = stmt.count_rows();
  state.SetLabel(std::to_string(rows));
}
BENCHMARK(ClosureRight)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(ClosureLeft)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(ClosureSqlite)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A digraph as a database value (:g/to edges, :g/id on every node) and as SQLite table
// edge(src, dst) indexed both ways.
struct Graph {
  vornix_db::Db db;
  vornix_test::Sqlite sql;
  explicit Graph(const std::set<std::pair<int, int>>& edges, int nodes) {
    TinyDb t;
    t.attr("g/id", ValueType::Long).attr("g/to", ValueType::Ref);
    sql.exec("CREATE TABLE edge(src INTEGER NOT NULL, dst INTEGER NOT NULL)");
    sql.exec("BEGIN");
    for (int i = 1; i <= nodes; ++i) t.add(user_id(i), "g/id", Value::make_long(i));
    for (auto [u, v] : edges) {
      t.add(user_id(u), "g/to", Value::make_ref(user_id(v)));
      sql.exec("INSERT INTO edge VALUES (" + std::to_string(user_id(u).value) + ", " +
               std::to_string(user_id(v).value) + ")");
    }
    sql.exec("COMMIT");
    sql.exec("CREATE INDEX edge_src ON edge(src, dst)");
    sql.exec("CREATE INDEX edge_dst ON edge(dst, src)");
    db = t.build();
  }
};

// 0: the complete digraph of 30 nodes; 1: 300 nodes and 900 distinct random edges, seed 33.
Graph& graph(std::int64_t which) {
  static std::map<std::int64_t, std::unique_ptr<Graph>> graphs;
  auto& g = graphs[which];
  if (g) return *g;
  std::set<std::pair<int, int>> edges;
  int nodes = 30;
  if (which == 0) {
    for (int u = 1; u <= nodes; ++u) {
      for (int v = 1; v <= nodes; ++v) {
        if (u != v) edges.insert({u, v});
      }
    }
  } else {
    nodes = 300;
    std::mt19937_64 rng(33);
    while (edges.size() < 900) {
      const int u = 1 + static_cast<int>(rng() % nodes);
      const int v = 1 + static_cast<int>(rng() % nodes);
      if (u != v) edges.insert({u, v});
    }
  }
  g = std::make_unique<Graph>(edges, nodes);
  return *g;
}

constexpr std::string_view kReachRight =
    "[[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) [?a :g/to ?c] (reach ?c ?b)]]";
constexpr std::string_view kReachLeft =
    "[[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) (reach ?a ?c) [?c :g/to ?b]]]";
// Two recursive calls: never walked, each round joins each call's new tuples with the other's.
constexpr std::string_view kReachTwo =
    "[[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) (reach ?a ?c) (reach ?c ?b)]]";

// Call shapes: 0 first argument bound, 1 second bound for every node, 2 both free. Walked, or
// evaluated by definitions in groups of calls.
void graph_closure(benchmark::State& state, std::string_view rules, bool walk = true) {
  Graph& g = graph(state.range(0));
  const std::string start = std::to_string(user_id(1).value);
  switch (state.range(1)) {
    case 0:
      measure(state, g.db, "[:find (count ?b) . :in $ % ?a :where (reach ?a ?b)]", {rules, start}, walk);
      break;
    case 1:
      measure(state, g.db, "[:find (count-distinct ?x) . :in $ % :where [?t :g/id _] (reach ?x ?t)]",
              {rules}, walk);
      break;
    default:
      measure(state, g.db, "[:find (count ?a) . :with ?b :in $ % :where (reach ?a ?b)]", {rules},
              walk);
  }
}

void GraphRight(benchmark::State& state) { graph_closure(state, kReachRight); }
void GraphLeft(benchmark::State& state) { graph_closure(state, kReachLeft); }
void GraphRightByDefinitions(benchmark::State& state) { graph_closure(state, kReachRight, false); }
void GraphLeftByDefinitions(benchmark::State& state) { graph_closure(state, kReachLeft, false); }
void GraphTwoCalls(benchmark::State& state) { graph_closure(state, kReachTwo, false); }
void GraphSqlite(benchmark::State& state) {
  Graph& g = graph(state.range(0));
  const std::string closure =
      "WITH RECURSIVE r(a, b) AS (SELECT src, dst FROM edge UNION "
      "SELECT e.src, r.b FROM edge e JOIN r ON e.dst = r.a) ";
  std::string sql;
  switch (state.range(1)) {
    case 0:
      sql = "WITH RECURSIVE r(x) AS (SELECT dst FROM edge WHERE src = " +
            std::to_string(user_id(1).value) +
            " UNION SELECT e.dst FROM edge e JOIN r ON e.src = r.x) SELECT count(*) FROM r";
      break;
    case 1: sql = closure + "SELECT count(DISTINCT a) FROM r"; break;
    default: sql = closure + "SELECT count(*) FROM r";
  }
  vornix_test::SqliteStatement stmt(g.sql, sql);
  for (auto _ : state) stmt.count_rows();
  state.SetLabel(g.sql.rows(sql).at(0).at(0));
}

// Both graphs, every call shape.
void graph_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"random", "shape"})->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
}
BENCHMARK(GraphRight)->Apply(graph_args);
BENCHMARK(GraphLeft)->Apply(graph_args);
BENCHMARK(GraphRightByDefinitions)->Apply(graph_args);
BENCHMARK(GraphLeftByDefinitions)->Apply(graph_args);
BENCHMARK(GraphTwoCalls)->Apply(graph_args);
BENCHMARK(GraphSqlite)->Apply(graph_args);

}  // namespace

BENCHMARK_MAIN();
