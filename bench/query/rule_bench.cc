// Rule calls made from the query for many rows. Over a chain of 100 nodes, 10,000 input rows each
// call the transitive closure from the chain's head with its end bound: every row makes the same
// call, which is evaluated to its fixpoint once. Beside it: the same call from one row, and a
// non-recursive rule called for every row beside the same query with the rule's body inlined.
// Each benchmark reports the datoms visited and the result.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "query/query_fixture.h"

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
constexpr std::string_view kStep = "[[(step ?a ?b) [?a :p/next ?b]]]";

void run_query(benchmark::State& state, std::string_view query, std::string_view rules, int n) {
  const std::string xs = rows(n);
  std::vector<std::string_view> args;
  if (!rules.empty()) args.push_back(rules);
  args.push_back(xs);
  std::uint64_t visited = 0;
  std::string result;
  for (auto _ : state) {
    auto r = run_on(chain(), query, args);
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

void ClosurePerRow(benchmark::State& state) {
  run_query(state,
            "[:find (count ?x) . :in $ % [?x ...] :where [?a :p/name \"p" + std::to_string(kChain) +
                "\"] [?b :p/name \"p0\"] (anc ?a ?b)]",
            kClosure, static_cast<int>(state.range(0)));
}
BENCHMARK(ClosurePerRow)->Arg(1)->Arg(kRows)->Unit(benchmark::kMillisecond);

void StepRulePerRow(benchmark::State& state) {
  run_query(state,
            "[:find (count ?x) . :in $ % [?x ...] :where [?a :p/name \"p50\"] (step ?a ?b)]", kStep,
            kRows);
}
BENCHMARK(StepRulePerRow)->Unit(benchmark::kMillisecond);

void StepInlined(benchmark::State& state) {
  run_query(state, "[:find (count ?x) . :in $ [?x ...] :where [?a :p/name \"p50\"] [?a :p/next ?b]]",
            "", kRows);
}
BENCHMARK(StepInlined)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
