// Parsing and validating a query with rules, against the fairest floor in the same run: a deep
// copy of the same EDN values, which allocates and touches every node as the parser must.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "query/edn_text.h"
#include "query/query_parser.h"

namespace {

using vornix_query::Edn;
using vornix_query::testing::edn;

// 30 clauses of every kind: patterns, predicates, function clauses, rule calls, not, or.
const char* kQuery = R"([:find ?name (count ?friend) (pull ?e [:person/name])
  :with ?age
  :in $ % ?min [?tag ...]
  :where
  [?e :person/name ?name] [?e :person/age ?age] [(> ?age ?min)] [?e :person/tag ?tag]
  [?e :person/friend ?friend] [?friend :person/name ?fname] [(str ?name ?fname) ?both]
  [(count ?both) ?n] [(< ?n 100)] (follows ?e ?friend) (ancestor ?e ?root)
  [?root :person/name ?rname] [(!= ?rname ?name)] (not [?e :person/banned true])
  (not-join [?friend] [?friend :person/banned true] [?friend :person/age ?fa] [(< ?fa 18)])
  (or [?e :person/city "Oslo"] (and [?e :person/country "NO"] [?e :person/active true]))
  (or-join [?e] [?e :person/vip true] [?e :person/score 100])
  [?e :person/joined ?j] [(> ?j 1000)] [(ground [1 2 3]) [?k ...]] [(tuple ?k ?age) ?t]
  [(identity ?t) [?k2 ?a2]] [?e :person/email ?mail] [(re-find "@" ?mail)]
  [$ ?e :person/phone ?phone] (reach ?e ?friend ?hops) [(<= ?hops 3)]
  [?friend :person/tag ?ftag] [(= ?ftag ?tag)] [?e :person/id _]])";

const char* kRules = R"([
  [(follows ?a ?b) [?a :person/friend ?b]]
  [(follows ?a ?b) [?a :person/friend ?x] (follows ?x ?b)]
  [(ancestor [?a] ?b) [?a :person/parent ?b]]
  [(ancestor [?a] ?b) [?a :person/parent ?x] (ancestor ?x ?b)]
  [(reach ?a ?b ?n) [?a :person/friend ?b] [(ground 1) ?n]]
  [(reach ?a ?b ?n) (or [?a :person/friend ?b] [?b :person/friend ?a]) [(ground 2) ?n]]])";

void parse_both(const Edn& query, const Edn& rules) {
  auto q = vornix_query::ast::parse_query(query);
  auto r = vornix_query::ast::parse_rules(rules.items());
  if (!q || !r) std::abort();
  benchmark::DoNotOptimize(q);
  benchmark::DoNotOptimize(r);
}

void copy_both(const Edn& query, const Edn& rules) {
  Edn q = query;
  Edn r = rules;
  benchmark::DoNotOptimize(q);
  benchmark::DoNotOptimize(r);
}

template <class F>
double ns_per_call(F&& f, int calls) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
}

// Reports beside its own time the ratio to a copy of the same values, timed in the same run.
void BM_ParseQueryWithRules(benchmark::State& state) {
  const Edn query = edn(kQuery), rules = edn(kRules);
  for (auto _ : state) parse_both(query, rules);
  const int calls = 20000;
  double parse = ns_per_call([&] { parse_both(query, rules); }, calls);
  double copy = ns_per_call([&] { copy_both(query, rules); }, calls);
  state.counters["ratio_to_copy"] = parse / copy;
}
BENCHMARK(BM_ParseQueryWithRules);

void BM_DeepCopyQueryWithRules(benchmark::State& state) {
  const Edn query = edn(kQuery), rules = edn(kRules);
  for (auto _ : state) copy_both(query, rules);
}
BENCHMARK(BM_DeepCopyQueryWithRules);

}  // namespace

BENCHMARK_MAIN();
