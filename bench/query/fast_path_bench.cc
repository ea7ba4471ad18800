// The range scan and the star walk beside the literal path that they stand for, in the same
// iteration on the same value: a star of four patterns on each movie of a year, a comparison on an
// indexed birth year, and the star of one entity with 300 values of a many-valued attribute under
// a budget of 20,000 units, which both paths must refuse (the literal path after 20,000 datoms,
// the star walk before making the 27 million rows it would have made).
//
// Counters: the microseconds of each path per query, their ratio (fast over literal, below 1 where
// the fast path pays), and the datoms visited, which are equal by design.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "query/query_fixture.h"
#include "support/movie_data.h"

namespace {

using namespace vornix_query::testing;
using Clock = std::chrono::steady_clock;

const vornix_test::MovieData& movies() {
  static const vornix_test::MovieData data = vornix_test::make_movie_data(20'000, 7);
  return data;
}

const vornix_db::Db& cube() {
  static const vornix_db::Db db = [] {
    TinyDb t;
    t.attr("s/name", ValueType::Str).attr("s/v", ValueType::Long, false, /*many=*/true);
    t.add(user_id(1), "s/name", Value::make_str("m"));
    for (int i = 0; i < 300; ++i) t.add(user_id(1), "s/v", Value::make_long(i));
    return t.build();
  }();
  return db;
}

struct Case {
  const vornix_db::Db* (*db)();
  std::string query;
  std::optional<std::uint64_t> fuel;
};

void run_case(benchmark::State& state, const Case& c) {
  const vornix_db::Db& db = *c.db();
  auto parsed = vornix_query::ast::parse_query(edn(c.query));
  if (!parsed) {
    state.SkipWithError(parsed.error().to_string().c_str());
    return;
  }
  double fast_s = 0, literal_s = 0;
  std::uint64_t visited = 0;
  std::string outcome;
  auto once = [&](bool fast) {
    vornix_query::ExecOptions opts;
    opts.fast_paths = fast;
    opts.fuel = c.fuel;
    auto r = vornix_query::run(*parsed, {vornix_query::QInput::of(db)}, std::move(opts));
    visited = r ? r->visited : 0;
    outcome = r ? std::to_string(r->result.items().size()) + " rows" : r.error().to_string();
  };
  // The value's indexes and statistics are built at first use, outside the timing.
  once(true);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    once(true);
    const auto t1 = Clock::now();
    once(false);
    const auto t2 = Clock::now();
    fast_s += std::chrono::duration<double>(t1 - t0).count();
    literal_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fast_us"] = 1e6 * fast_s / n;
  state.counters["literal_us"] = 1e6 * literal_s / n;
  state.counters["vs_literal"] = fast_s / literal_s;
  state.counters["visited"] = static_cast<double>(visited);
  state.SetLabel(outcome);
}

const vornix_db::Db* movie_db() { return &movies().db; }
const vornix_db::Db* cube_db() { return &cube(); }

const bool registered = [] {
  static const std::vector<std::pair<std::string, Case>> cases = {
      {"StarOnMoviesOfAYear",
       {movie_db,
        "[:find ?m ?g ?c ?t :where [?m :movie/year 1990] [?m :movie/genre ?g] [?m :movie/cast ?c] "
        "[?m :movie/title ?t]]",
        std::nullopt}},
      {"RangeOnBirthYear", {movie_db, "[:find ?p ?b :where [?p :person/born ?b] [(< ?b 1910)]]", std::nullopt}},
      {"StarCubeOutOfFuel",
       {cube_db, "[:find ?a ?b ?c :where [?m :s/name \"m\"] [?m :s/v ?a] [?m :s/v ?b] [?m :s/v ?c]]", 20'000}},
  };
  for (const auto& [name, c] : cases) {
    benchmark::RegisterBenchmark(("FastPath/" + name).c_str(), [&c = c](benchmark::State& s) { run_case(s, c); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
