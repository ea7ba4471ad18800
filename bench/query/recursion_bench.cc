// Recursive rule sets beside SQLite's WITH RECURSIVE ... UNION over the same edges, in one run:
// rules whose recursion is not a pattern-only closure (a helper rule for undirected edges, a
// predicate or a `not` in the step, two recursive calls), the walked closure both free, the three
// call shapes (first argument bound, second bound, both free) of the closure written right- and
// left-recursively, and right against left recursion over a long chain.
//
// Graphs are :g/to refs (cardinality many) between entities 1 ... n, and SQLite table
// edge(src, dst) in memory, indexed both ways, with the same edges. Random digraphs draw distinct
// edges u -> v (u != v) from splitmix64 with a fixed seed; bench/python/recursion_duckdb.py draws
// the same edges for DuckDB.
//
// Each case registers SQLite's row first and vornix's after it. The vornix row fails when its
// count differs from SQLite's, and is cancelled through the query's stop token once its iterations
// have taken 60 s (VORNIX_BENCH_BUDGET_S overrides it): such a row reports "> 60 s". The label is
// the count; the counters are the datoms visited and the CPU time over SQLite's (x_sqlite). CPU
// times are the process's, of all its threads: a deep evaluation runs on threads of its own, and
// on a busy machine the wall time counts the waits for the core as well.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "query/query_fixture.h"
#include "support/sqlite_movies.h"

namespace {

using namespace vornix_query::testing;
using Edges = std::set<std::pair<int, int>>;

// splitmix64: a generator small enough to write again in the DuckDB script.
struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

Edges random_edges(int nodes, std::size_t edges, std::uint64_t seed) {
  SplitMix rng{seed};
  Edges out;
  while (out.size() < edges) {
    const int u = 1 + static_cast<int>(rng.next() % static_cast<std::uint64_t>(nodes));
    const int v = 1 + static_cast<int>(rng.next() % static_cast<std::uint64_t>(nodes));
    if (u != v) out.insert({u, v});
  }
  return out;
}

Edges chain_edges(int nodes, bool both_ways) {
  Edges out;
  for (int i = 1; i < nodes; ++i) {
    out.insert({i, i + 1});
    if (both_ways) out.insert({i + 1, i});
  }
  return out;
}

Edges complete_edges(int nodes) {
  Edges out;
  for (int u = 1; u <= nodes; ++u) {
    for (int v = 1; v <= nodes; ++v) {
      if (u != v) out.insert({u, v});
    }
  }
  return out;
}

struct Graph {
  vornix_db::Db db;
  vornix_test::Sqlite sql;
  explicit Graph(const Edges& edges) {
    TinyDb t;
    t.attr("g/to", ValueType::Ref, /*indexed=*/false, /*many=*/true);
    for (auto [u, v] : edges) t.add(user_id(u), "g/to", Value::make_ref(user_id(v)));
    db = t.build();
    sql.exec("CREATE TABLE edge(src INTEGER NOT NULL, dst INTEGER NOT NULL)");
    sql.exec("BEGIN");
    for (auto [u, v] : edges) {
      sql.exec("INSERT INTO edge VALUES (" + std::to_string(u) + ", " + std::to_string(v) + ")");
    }
    sql.exec("COMMIT");
    sql.exec("CREATE INDEX edge_src ON edge(src, dst)");
    sql.exec("CREATE INDEX edge_dst ON edge(dst, src)");
    sql.exec("ANALYZE");
  }
};

// Random graphs: seed 41, nodes and edges as in the name.
Graph& graph(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Graph>> graphs;
  auto& g = graphs[name];
  if (g) return *g;
  Edges edges;
  if (name == "chain300") edges = chain_edges(300, false);
  else if (name == "chain1000") edges = chain_edges(1'000, false);
  else if (name == "chain3000") edges = chain_edges(3'000, false);
  else if (name == "chain400x2") edges = chain_edges(400, true);
  else if (name == "chain1000x2") edges = chain_edges(1'000, true);
  else if (name == "k30") edges = complete_edges(30);
  else if (name == "k80") edges = complete_edges(80);
  else if (name == "random300") edges = random_edges(300, 900, 41);
  else if (name == "random1000") edges = random_edges(1'000, 3'000, 41);
  else if (name == "random3000") edges = random_edges(3'000, 9'000, 41);
  else {
    std::fprintf(stderr, "no graph %s\n", name.c_str());
    std::abort();
  }
  g = std::make_unique<Graph>(edges);
  return *g;
}

// Rule sets.
constexpr std::string_view kUndirected =
    "[[(edge ?a ?b) [?a :g/to ?b]] [(edge ?a ?b) [?b :g/to ?a]] "
    "[(conn ?a ?b) (edge ?a ?b)] [(conn ?a ?b) (edge ?a ?c) (conn ?c ?b)]]";
constexpr std::string_view kRightWithPredicate =
    "[[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) [?a :g/to ?c] [(!= ?a ?c)] (reach ?c ?b)]]";
constexpr std::string_view kTwoCalls =
    "[[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) (reach ?a ?c) (reach ?c ?b)]]";
// Edges without a reverse edge, in both bodies.
constexpr std::string_view kOneWayOnly =
    "[[(reach ?a ?b) [?a :g/to ?b] (not [?b :g/to ?a])] "
    "[(reach ?a ?b) [?a :g/to ?c] (not [?c :g/to ?a]) (reach ?c ?b)]]";
constexpr std::string_view kRight =
    "[[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) [?a :g/to ?c] (reach ?c ?b)]]";
constexpr std::string_view kLeft =
    "[[(reach ?a ?b) [?a :g/to ?b]] [(reach ?a ?b) (reach ?a ?c) [?c :g/to ?b]]]";

// Queries: the rule `head` called from node 1 (first argument bound), to node 1 (second bound),
// or with both arguments free; each counts the tuples.
enum class Call { First, Second, Free };

std::string query(std::string_view head, Call call) {
  const std::string h(head);
  switch (call) {
    case Call::First: return "[:find (count ?b) . :in $ % ?a :where (" + h + " ?a ?b)]";
    case Call::Second: return "[:find (count ?a) . :in $ % ?b :where (" + h + " ?a ?b)]";
    case Call::Free: return "[:find (count ?a) . :with ?b :in $ % :where (" + h + " ?a ?b)]";
  }
  return {};
}

// SQLite's counterparts. Each recursive step joins the edge table through an index.
constexpr std::string_view kSqlForward =
    "WITH RECURSIVE r(x) AS (SELECT dst FROM edge WHERE src = 1 "
    "UNION SELECT e.dst FROM r JOIN edge e ON e.src = r.x) SELECT count(*) FROM r";
constexpr std::string_view kSqlBackward =
    "WITH RECURSIVE r(x) AS (SELECT src FROM edge WHERE dst = 1 "
    "UNION SELECT e.src FROM r JOIN edge e ON e.dst = r.x) SELECT count(*) FROM r";
constexpr std::string_view kSqlClosure =
    "WITH RECURSIVE r(a, b) AS (SELECT src, dst FROM edge "
    "UNION SELECT e.src, r.b FROM r JOIN edge e ON e.dst = r.a) SELECT count(*) FROM r";
constexpr std::string_view kSqlUndirected =
    "WITH RECURSIVE r(x) AS (SELECT dst FROM edge WHERE src = 1 "
    "UNION SELECT src FROM edge WHERE dst = 1 "
    "UNION SELECT e.dst FROM r JOIN edge e ON e.src = r.x "
    "UNION SELECT e.src FROM r JOIN edge e ON e.dst = r.x) SELECT count(*) FROM r";
constexpr std::string_view kSqlForwardWithPredicate =
    "WITH RECURSIVE r(x) AS (SELECT dst FROM edge WHERE src = 1 "
    "UNION SELECT e.dst FROM r JOIN edge e ON e.src = r.x WHERE e.src <> e.dst) "
    "SELECT count(*) FROM r";
constexpr std::string_view kSqlOneWayOnly =
    "WITH RECURSIVE r(a, b) AS ("
    "SELECT e.src, e.dst FROM edge e "
    "WHERE NOT EXISTS (SELECT 1 FROM edge g WHERE g.src = e.dst AND g.dst = e.src) "
    "UNION SELECT e.src, r.b FROM r JOIN edge e ON e.dst = r.a "
    "WHERE NOT EXISTS (SELECT 1 FROM edge g WHERE g.src = e.dst AND g.dst = e.src)) "
    "SELECT count(*) FROM r";

struct Case {
  std::string name;
  std::string graph;
  std::string_view rules;
  std::string_view head;
  Call call;
  std::string_view sql;
};

std::vector<Case> cases() {
  std::vector<Case> out = {
      {"UndirectedHelper/chain300/first", "chain300", kUndirected, "conn", Call::First,
       kSqlUndirected},
      {"UndirectedHelper/chain1000/first", "chain1000", kUndirected, "conn", Call::First,
       kSqlUndirected},
      {"UndirectedHelper/random1000/first", "random1000", kUndirected, "conn", Call::First,
       kSqlUndirected},
      {"RightWithPredicate/chain400x2/first", "chain400x2", kRightWithPredicate, "reach",
       Call::First, kSqlForwardWithPredicate},
      {"RightWithPredicate/chain1000x2/first", "chain1000x2", kRightWithPredicate, "reach",
       Call::First, kSqlForwardWithPredicate},
      {"TwoCalls/random300/free", "random300", kTwoCalls, "reach", Call::Free, kSqlClosure},
      {"OneWayOnly/random300/free", "random300", kOneWayOnly, "reach", Call::Free, kSqlOneWayOnly},
      {"OneWayOnly/random1000/free", "random1000", kOneWayOnly, "reach", Call::Free,
       kSqlOneWayOnly},
      {"Right/k80/free", "k80", kRight, "reach", Call::Free, kSqlClosure},
      {"Right/random3000/free", "random3000", kRight, "reach", Call::Free, kSqlClosure},
  };
  for (const char* g : {"k30", "random300"}) {
    for (auto [side, rules] : {std::pair{"Right", kRight}, std::pair{"Left", kLeft}}) {
      const std::string base = std::string(side) + "/" + g + "/";
      out.push_back({base + "first", g, rules, "reach", Call::First, kSqlForward});
      out.push_back({base + "second", g, rules, "reach", Call::Second, kSqlBackward});
      out.push_back({base + "free", g, rules, "reach", Call::Free, kSqlClosure});
    }
  }
  out.push_back({"Right/chain3000/first", "chain3000", kRight, "reach", Call::First, kSqlForward});
  out.push_back({"Left/chain3000/first", "chain3000", kLeft, "reach", Call::First, kSqlForward});
  return out;
}

// SQLite's count per case, for the vornix row that follows, and its CPU time per run where its
// row ran.
struct SqliteFigures {
  std::int64_t count = 0;
  double seconds = 0;
};
std::map<std::string, SqliteFigures>& sqlite_figures() {
  static std::map<std::string, SqliteFigures> figures;
  return figures;
}

// The process's CPU time per iteration of the loop it is built before.
class CpuClock {
 public:
  double per_iteration(const benchmark::State& state) const {
    return state.iterations() ? (now() - start_) / static_cast<double>(state.iterations()) : 0;
  }

 private:
  static double now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  double start_ = now();
};

class Statement {
 public:
  Statement(vornix_test::Sqlite& db, std::string_view sql) {
    if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_,
                           nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %s\n", std::string(sql).c_str(),
                   sqlite3_errmsg(db.handle()));
      std::abort();
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  std::int64_t count() {
    std::int64_t n = -1;
    if (sqlite3_step(stmt_) == SQLITE_ROW) n = sqlite3_column_int64(stmt_, 0);
    sqlite3_reset(stmt_);
    return n;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void run_sqlite(benchmark::State& state, const Case& c) {
  Graph& g = graph(c.graph);
  Statement stmt(g.sql, c.sql);
  std::int64_t n = 0;
  const CpuClock clock;
  for (auto _ : state) n = stmt.count();
  sqlite_figures()[c.name] = {n, clock.per_iteration(state)};
  state.SetLabel(std::to_string(n));
}

std::chrono::seconds budget() {
  const char* s = std::getenv("VORNIX_BENCH_BUDGET_S");
  return std::chrono::seconds(s ? std::atoi(s) : 60);
}

// Requests the stop of the query it hands out once the budget has passed.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds after)
      : timer_([this, after](std::stop_token done) {
          std::unique_lock lock(mutex_);
          wake_.wait_for(lock, done, after, [] { return false; });
          if (!done.stop_requested()) query_.request_stop();
        }) {}
  std::stop_token token() const { return query_.get_token(); }

 private:
  std::stop_source query_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread timer_;  // last: stopped and joined before the members it uses go
};

void run_vornix(benchmark::State& state, const Case& c) {
  Graph& g = graph(c.graph);
  if (!sqlite_figures().contains(c.name)) {
    sqlite_figures()[c.name].count = Statement(g.sql, c.sql).count();
  }
  const SqliteFigures sqlite = sqlite_figures()[c.name];
  const std::string q = query(c.head, c.call);
  const std::string start = std::to_string(user_id(1).value);
  std::vector<std::string_view> args{c.rules};
  if (c.call != Call::Free) args.push_back(start);
  const auto limit = budget();

  std::uint64_t visited = 0;
  std::string result;
  Deadline deadline(limit);
  const CpuClock clock;
  for (auto _ : state) {
    vornix_query::ExecOptions options;
    options.stop = deadline.token();
    auto r = run_on(g.db, q, args, std::move(options));
    if (!r) {
      const std::string why = deadline.token().stop_requested()
                                  ? "> " + std::to_string(limit.count()) + " s (cancelled)"
                                  : r.error().to_string();
      state.SkipWithError(why.c_str());
      return;
    }
    visited = r->visited;
    result = r->result.to_string();
  }
  const double seconds = clock.per_iteration(state);
  const std::int64_t n = result == "nil" ? 0 : std::stoll(result);
  if (n != sqlite.count) {
    state.SkipWithError(("count " + result + ", SQLite's " + std::to_string(sqlite.count)).c_str());
    return;
  }
  state.counters["visited"] = static_cast<double>(visited);
  if (sqlite.seconds > 0) state.counters["x_sqlite"] = seconds / sqlite.seconds;
  state.SetLabel(result);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  static const std::vector<Case> all = cases();
  for (const Case& c : all) {
    benchmark::RegisterBenchmark((c.name + "/sqlite").c_str(),
                                 [&c](benchmark::State& s) { run_sqlite(s, c); })
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((c.name + "/vornix").c_str(),
                                 [&c](benchmark::State& s) { run_vornix(s, c); })
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
