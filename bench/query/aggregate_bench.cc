// Every aggregate over groups of 10,000 and of 1,000,000 values. Compare the per-value time of the
// two sizes: the larger group may cost at most 1.5 times as much per value.
//
// Two families. "groups": every iteration aggregates the same 1,000,000 values, as 100 groups of
// 10,000 or as one group, so both sizes read the same amount of cold memory and the comparison
// shows how the work grows with the group. "hot": the same single group every iteration; a group
// of 10,000 then stays in the CPU caches while one of 1,000,000 does not, so the ratio there also
// measures the memory hierarchy.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "query/aggregate.h"

namespace {

using vornix_core::Value;

// Mostly distinct Longs, the worst case for the de-duplicating aggregates.
const std::vector<Value>& longs(std::size_t n) {
  static std::vector<Value> cache;
  if (cache.size() != n) {
    std::mt19937_64 rng(42);
    cache.clear();
    cache.reserve(n);
    for (std::size_t i = 0; i < n; ++i) cache.push_back(Value::make_long(static_cast<std::int64_t>(rng() >> 24)));
  }
  return cache;
}

constexpr std::size_t kTotal = 1'000'000;

template <class Fn>
void run(benchmark::State& state, bool hot, Fn fn) {
  std::size_t group = static_cast<std::size_t>(state.range(0));
  std::span<const Value> values = longs(hot ? group : kTotal);
  for (auto _ : state) {
    for (std::size_t at = 0; at < values.size(); at += group) fn(state, values.subspan(at, group));
  }
  state.counters["ns_per_value"] = benchmark::Counter(
      static_cast<double>(values.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void register_all() {
  struct Agg {
    const char* label;
    const char* name;
    std::optional<std::int64_t> count;
  };
  const Agg aggs[] = {
      {"count", "count", {}},       {"count-distinct", "count-distinct", {}},
      {"distinct", "distinct", {}}, {"sum", "sum", {}},
      {"avg", "avg", {}},           {"median", "median", {}},
      {"variance", "variance", {}}, {"stddev", "stddev", {}},
      {"min", "min", {}},           {"max", "max", {}},
      {"min_10", "min", 10},        {"max_10", "max", 10},
      {"sample_10", "sample", 10},
  };
  for (bool hot : {false, true}) {
    std::string family = hot ? "hot/" : "groups/";
    // The baseline: copying the group into a fresh vector, which grows with the group size only
    // through the memory hierarchy.
    benchmark::RegisterBenchmark((family + "copy_baseline").c_str(),
                                 [hot](benchmark::State& s) {
                                   run(s, hot, [](benchmark::State&, std::span<const Value> g) {
                                     std::vector<Value> copy(g.begin(), g.end());
                                     benchmark::DoNotOptimize(copy.data());
                                   });
                                 })
        ->Arg(10'000)
        ->Arg(1'000'000)
        ->Unit(benchmark::kMillisecond);
    for (const Agg& a : aggs) {
      auto apply = [a](benchmark::State& s, std::span<const Value> g) {
        auto r = vornix_query::aggregate::apply(a.name, a.count, g);
        if (!r) s.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
      };
      benchmark::RegisterBenchmark((family + a.label).c_str(),
                                   [hot, apply](benchmark::State& s) { run(s, hot, apply); })
          ->Arg(10'000)
          ->Arg(1'000'000)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

[[maybe_unused]] const bool registered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
