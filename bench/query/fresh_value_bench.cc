// Reads right after a write and reads of the past, at 100,000 people (200,000 people and movies,
// about 1.7M datoms), each against the same query on a value whose caches are warm.
//
// Targets: the first point query on the value a one-datom transaction makes costs at most 1.2x
// the same query repeated on it; a point query under as_of, since and history, each taking the
// view afresh from the current value as a client does, at most 2x the query on the current view.
// The transaction itself, the first use of each view at a basis and the build of the history index
// are reported beside them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "query/edn_text.h"
#include "query/query_parser.h"
#include "query/query_run.h"
#include "support/movie_data.h"

namespace {

using vornix_db::Db;
using vornix_query::Edn;
using vornix_query::QInput;
using vornix_test::MovieData;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntities = 200'000;  // half of them people
constexpr std::size_t kRounds = 64;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct PointQuery {
  vornix_query::ast::Query query;
  std::vector<Edn> names;

  explicit PointQuery(const MovieData& data)
      : query(*vornix_query::ast::parse_query(vornix_query::testing::edn(
            "[:find ?b . :in $ ?n :where [?p :person/name ?n] [?p :person/born ?b]]"))) {
    for (std::size_t i = 0; i < kRounds; ++i) {
      names.push_back(vornix_query::testing::edn(
          "\"" + data.people[(i * 7919) % data.people.size()].name + "\""));
    }
  }

  // Seconds for one run with the i-th name.
  double run(const Db& db, std::size_t i) const {
    const auto t0 = Clock::now();
    auto r = vornix_query::run(query, {QInput::of(db), QInput::of(names[i % names.size()])}, {});
    const double s = seconds_since(t0);
    if (!r) {
      std::fprintf(stderr, "point query failed\n");
      std::exit(1);
    }
    return s;
  }
};

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// A one-datom transaction: a new birth year for one person.
std::vector<vornix_core::Datom> one_datom(const MovieData& data, std::uint64_t t) {
  const auto& p = data.people[(t * 104729) % data.people.size()];
  return {vornix_core::Datom{vornix_core::EntityId(p.id), MovieData::attr("person/born"),
                             vornix_core::Value::make_long(2000 + static_cast<std::int64_t>(t % 20)),
                             vornix_core::EntityId::tx_entity(t), true}};
}

}  // namespace

int main() {
  auto t0 = Clock::now();
  const MovieData data = vornix_test::make_movie_data(kEntities, 20261217);
  std::printf("dataset: %zu people, %zu datoms, made in %.0f ms\n", data.people.size(),
              data.datoms.size(), 1e3 * seconds_since(t0));
  const PointQuery q(data);

  Db db = data.db;
  t0 = Clock::now();
  db.indexes();
  const double indexes_s = seconds_since(t0);
  t0 = Clock::now();
  (void)db.planner_stats();
  const double stats_s = seconds_since(t0);
  t0 = Clock::now();
  q.run(db, 0);
  std::printf("first query after the load: indexes %.1f ms, statistics %.1f ms, query %.3f ms\n",
              1e3 * indexes_s, 1e3 * stats_s, 1e3 * seconds_since(t0));
  for (std::size_t i = 0; i < kRounds; ++i) q.run(db, i);

  // After each of a run of one-datom transactions: the first query on the new value, against the
  // same query on the value before it, whose caches are all built, run right after the same write
  // (in turns first and second, with another name, so neither finds the other's path in the CPU
  // caches); and against the same query repeated at once on the new value.
  std::vector<double> apply, first, before, again;
  std::uint64_t t = 2;
  for (std::size_t i = 0; i < kRounds; ++i, ++t) {
    t0 = Clock::now();
    Db next = db.with_transaction_at(t, 1'700'000'000'000 + static_cast<std::int64_t>(t), one_datom(data, t));
    apply.push_back(seconds_since(t0));
    if (i % 2 == 0) before.push_back(q.run(db, i + kRounds / 2));
    first.push_back(q.run(next, i));
    if (i % 2 == 1) before.push_back(q.run(db, i + kRounds / 2));
    again.push_back(q.run(next, i));
    db = std::move(next);
  }
  std::printf("one-datom transaction, medians of %zu: apply %.1f us; first query on the new value "
              "%.1f us, the same query on the built value before it %.1f us: %.2fx (target at most "
              "1.2x); repeated at once on the new value %.1f us: %.2fx\n",
              kRounds, 1e6 * median(apply), 1e6 * median(first), 1e6 * median(before),
              median(first) / median(before), 1e6 * median(again), median(first) / median(again));

  // Views at the last basis, each taken afresh from the current value for every query; the views
  // take turns, so that load on the machine falls on all alike.
  const std::uint64_t past = db.basis_t - kRounds / 2;
  struct ViewCase {
    const char* name;
    Db (*take)(const Db&, std::uint64_t);
  };
  const ViewCase views[] = {
      {"current", [](const Db& d, std::uint64_t) { return d; }},
      {"as_of", [](const Db& d, std::uint64_t at) { return d.as_of(at); }},
      {"since", [](const Db& d, std::uint64_t at) { return d.since(at); }},
      {"history", [](const Db& d, std::uint64_t) { return d.history(); }},
  };
  constexpr std::size_t kViews = std::size(views);
  std::vector<double> each[kViews];
  t0 = Clock::now();
  (void)db.history_index();
  std::printf("history index of the basis: %.1f ms\n", 1e3 * seconds_since(t0));
  for (std::size_t k = 0; k < kViews; ++k) {
    t0 = Clock::now();
    const Db view = views[k].take(db, past);
    view.indexes();
    const double cut_s = seconds_since(t0);
    t0 = Clock::now();
    q.run(view, 0);
    std::printf("first use of %-7s at the basis: indexes %.1f ms, then statistics and query %.1f ms\n",
                views[k].name, 1e3 * cut_s, 1e3 * seconds_since(t0));
  }
  for (std::size_t i = 0; i < 4 * kRounds; ++i) {
    for (std::size_t k = 0; k < kViews; ++k) {
      t0 = Clock::now();
      const Db view = views[k].take(db, past);
      q.run(view, i);
      each[k].push_back(seconds_since(t0));
    }
  }
  for (std::size_t k = 0; k < kViews; ++k) {
    std::printf("point query under %-7s: %.1f us (median, view taken each time): %.2fx current "
                "(target at most 2x)\n",
                views[k].name, 1e6 * median(each[k]), median(each[k]) / median(each[0]));
  }
  return 0;
}
