// Comparison and hashing of EDN values of the shapes queries and transaction forms carry.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "edn/edn.h"

namespace {

using vornix_query::Edn;

// An entity map of 8 pairs with a nested vector and set: 30 values in all.
Edn entity(std::int64_t id) {
  // Each field is derived from id alone, so equal ids give equal maps. For 12345 the age is 15
  // (12345 % 90), active is false because the id is odd, the friends are 12346 to 12349 and joined
  // wraps 12345000.
  Edn::Pairs p;
  p.emplace_back(Edn::keyword("db/id"), Edn::make_long(id));
  p.emplace_back(Edn::keyword("person/name"), Edn::make_str("Person number " + std::to_string(id)));
  p.emplace_back(Edn::keyword("person/age"), Edn::make_long(id % 90));
  p.emplace_back(Edn::keyword("person/score"), Edn::make_double(static_cast<double>(id) / 7));
  p.emplace_back(Edn::keyword("person/active"), Edn::make_bool(id % 2 == 0));
  p.emplace_back(Edn::keyword("person/tags"),
                 Edn::make_set({Edn::keyword("tag/a"), Edn::keyword("tag/b")}));
  p.emplace_back(Edn::keyword("person/friends"),
                 Edn::make_vector({Edn::make_long(id + 1), Edn::make_long(id + 2),
                                   Edn::make_long(id + 3), Edn::make_long(id + 4)}));
  p.emplace_back(Edn::keyword("person/joined"), Edn::make_tagged("inst", Edn::make_long(id * 1000)));
  return Edn::make_map(std::move(p));
}

// Two equal values: the comparison walks every node.
void BM_CompareEqualMaps(benchmark::State& state) {
  Edn a = entity(12345);
  Edn b = a;
  for (auto _ : state) benchmark::DoNotOptimize(a <=> b);
  // The 1 is multiplied by the iteration count, divided by the elapsed time and then inverted,
  // which leaves seconds per iteration: one comparison of two whole maps, not one nested value.
  // The console prints it with an SI prefix, so 2e-7 shows as 200n.
  state.counters["ns_per_value"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CompareEqualMaps);

// C++ never rewrites a == b into a call of <=>, so this times a separate operator on the same pair
// of maps that the ordering benchmark uses.
void BM_EqualityEqualMaps(benchmark::State& state) {
  Edn a = entity(12345);
  Edn b = a;
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
  state.counters["ns_per_value"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EqualityEqualMaps);

void BM_CompareScalars(benchmark::State& state) {
  Edn a = Edn::make_long(1);
  Edn b = Edn::make_long(2);
  for (auto _ : state) {
    // Makes the compiler assume that a may have changed, so it can't compute the comparison of two
    // constant longs once and reuse it for every iteration.
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(a <=> b);
  }
  state.counters["ns_per_value"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CompareScalars);

// Sorting rows the way result sets are sorted: n values, about n log n comparisons.
void BM_SortEntities(benchmark::State& state) {
  std::vector<Edn> rows;
  // The fixed seed gives the same rows in the same order on every run. Ids fall in 0 to 999999 and
  // may repeat, so the sort can also meet equal rows.
  std::mt19937_64 rng(7);
  for (int i = 0; i < state.range(0); ++i) rows.push_back(entity(static_cast<std::int64_t>(rng() % 1000000)));
  for (auto _ : state) {
    state.PauseTiming();
    // Sorting is in place, so each iteration needs a fresh unsorted copy; otherwise every pass
    // after the first would sort rows already in order. The copying is kept out of the timing.
    std::vector<Edn> copy = rows;
    state.ResumeTiming();
    std::sort(copy.begin(), copy.end(), [](const Edn& x, const Edn& y) { return x < y; });
    benchmark::DoNotOptimize(copy);
  }
  // Here the time is divided by the number of rows, not comparisons: a 20 ms sort of 10,000 rows
  // reads as 2u, which includes the roughly log2(10000), or 13, comparisons per row.
  state.counters["ns_per_value"] = benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SortEntities)->Arg(10'000)->Unit(benchmark::kMicrosecond);

void BM_HashMap(benchmark::State& state) {
  Edn a = entity(12345);
  for (auto _ : state) benchmark::DoNotOptimize(a.hash());
  state.counters["ns_per_value"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HashMap);

void BM_HashScalar(benchmark::State& state) {
  Edn a = Edn::keyword("person/name");
  for (auto _ : state) {
    // As with the scalar comparison, this keeps the hash of an unchanging keyword from being moved
    // out of the loop.
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(a.hash());
  }
  state.counters["ns_per_value"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HashScalar);

}  // namespace

BENCHMARK_MAIN();
