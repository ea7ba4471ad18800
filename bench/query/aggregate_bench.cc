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
#include <span>
#include <string>
#include <random>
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

void run(benchmark::State& state, const char* name, std::optional<std::int64_t> count, bool hot) {
  std::size_t group = static_cast<std::size_t>(state.range(0));
  std::span<const Value> values = longs(hot ? group : kTotal);
  for (auto _ : state) {
    for (std::size_t at = 0; at < values.size(); at += group) {
      auto r = vornix_query::aggregate::apply(name, count, values.subspan(at, group));
      if (!r) state.SkipWithError(r.error().to_string().c_str());
      benchmark::DoNotOptimize(r);
    }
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
    for (const Agg& a : aggs) {
      std::string label = std::string(hot ? "hot/" : "groups/") + a.label;
      benchmark::RegisterBenchmark(label.c_str(),
                                   [a, hot](benchmark::State& s) { run(s, a.name, a.count, hot); })
          ->Arg(10'000)
          ->Arg(1'000'000)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
