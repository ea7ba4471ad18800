// A point query beside one long-running query, both through the runtime's read pool as the local
// reads run them: how long the point query takes while the long one holds a read thread, against
// the same point query on an idle pool. Run it pinned to two cores (taskset -c 0,1) to see a small
// machine. Target: beside the long query at most 3x its idle time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "query/edn_text.h"
#include "query/query_parser.h"
#include "query/query_run.h"
#include "runtime/cpu_count.h"
#include "runtime/run_blocking.h"
#include "runtime/spawn.h"
#include "support/movie_data.h"

namespace {

using vornix_db::Db;
using vornix_query::Edn;
using vornix_query::QInput;
using vornix_test::MovieData;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntities = 20'000;  // half of them people
constexpr std::size_t kIdleRounds = 64;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

vornix_query::ast::Query parse(const char* text) {
  return *vornix_query::ast::parse_query(vornix_query::testing::edn(text));
}

// Evaluates `query` on a read thread and returns the seconds from the hand-over to the answer.
double timed_read(const vornix_query::ast::Query& query, std::vector<QInput> inputs) {
  const auto t0 = Clock::now();
  auto job = [&query, inputs = std::move(inputs)] { return vornix_query::run(query, inputs, {}).has_value(); };
  auto done = vornix_runtime::block_on([](decltype(job) j) -> vornix_runtime::Task<bool> {
    auto r = co_await vornix_runtime::run_on_read_pool(std::move(j));
    co_return r && *r;
  }(std::move(job)));
  if (!done || !*done) {
    std::fprintf(stderr, "read failed\n");
    std::exit(1);
  }
  return seconds_since(t0);
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const MovieData data = vornix_test::make_movie_data(kEntities, 20261217);
  Db db = data.db;
  db.indexes();
  (void)db.planner_stats();
  std::printf("usable CPUs %zu, workers %zu, read threads %zu\n", vornix_runtime::usable_cpus(),
              vornix_runtime::worker_pool_size(), vornix_runtime::read_pool_size());

  const auto point = parse("[:find ?b . :in $ ?n :where [?p :person/name ?n] [?p :person/born ?b]]");
  // Every pair of people born in the same year: about a second of evaluation.
  const auto long_query = parse(
      "[:find (count ?q) . :where [?p :person/born ?y] [?q :person/born ?y] [?q :person/code ?c]]");
  auto name = [&](std::size_t i) {
    return vornix_query::testing::edn("\"" + data.people[(i * 7919) % data.people.size()].name + "\"");
  };

  for (std::size_t i = 0; i < 8; ++i) timed_read(point, {QInput::of(db), QInput::of(name(i))});
  std::vector<double> idle;
  for (std::size_t i = 0; i < kIdleRounds; ++i) idle.push_back(timed_read(point, {QInput::of(db), QInput::of(name(i))}));

  std::atomic<bool> long_done{false};
  double long_s = 0;
  auto long_job = [&] {
    const auto t0 = Clock::now();
    auto r = vornix_query::run(long_query, {QInput::of(db)}, {});
    long_s = seconds_since(t0);
    long_done = true;
    return r.has_value();
  };
  auto long_read = vornix_runtime::spawn([](decltype(long_job) j) -> vornix_runtime::Task<void> {
    (void)co_await vornix_runtime::run_on_read_pool(std::move(j));
  }(long_job));
  // Let the long query take its thread first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<double> beside;
  for (std::size_t i = 0; !long_done; ++i) {
    const double s = timed_read(point, {QInput::of(db), QInput::of(name(i))});
    // Only the queries that ended while the long one still ran count; the first that waited for
    // it to end counts too, since it waited.
    beside.push_back(s);
    // A point query now and then, as clients ask, not a loop that takes a core of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)long_read.wait();
  const double worst = *std::max_element(beside.begin(), beside.end());
  std::printf("point query idle: %.1f us (median of %zu)\n", 1e6 * median(idle), idle.size());
  std::printf("point query beside a %.2f s query: median %.1f us (%.2fx idle, target at most 3x), worst %.1f us "
              "(%.2fx), %zu queries\n",
              long_s, 1e6 * median(beside), median(beside) / median(idle), 1e6 * worst, worst / median(idle),
              beside.size());
  return 0;
}
