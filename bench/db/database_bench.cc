// The database value: index builds, transaction application, scans and point reads, each measured
// against a baseline in the same run and reported as a ratio.
//
// Targets: building the four Current indexes costs at most 4x sorting the same datoms by EAVT and
// under 150 bytes per datom; a 100-datom transaction costs at most 2x more at 1,000,000 datoms
// than at 10,000; a full EAVT scan runs at least at a third of the speed of a vector walk. Lookup
// and values report their latency.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "db/db.h"

namespace {

using namespace vornix_db;
using vornix_core::Cardinality;
using vornix_core::Datom;
using vornix_core::Index;
using vornix_core::Schema;
using vornix_core::Unique;
using vornix_core::Value;
using vornix_core::ValueType;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDatomsPerEntity = 10;

const EntityId kName(100), kAge(101), kEmail(102), kFriend(103), kScore(104), kTag(105),
    kCreated(106), kNote(107);

EntityId user(std::uint64_t seq) { return EntityId::from_parts(EntityId::kUserPartition, seq); }

Schema bench_schema() {
  Schema s;
  s.insert({kName, ValueType::Str});
  s.insert({kAge, ValueType::Long, Cardinality::One, std::nullopt, false, true});
  s.insert({kEmail, ValueType::Str, Cardinality::One, Unique::Identity, false, true});
  s.insert({kFriend, ValueType::Ref, Cardinality::Many});
  s.insert({kScore, ValueType::Double});
  s.insert({kTag, ValueType::Keyword, Cardinality::Many});
  s.insert({kCreated, ValueType::Instant, Cardinality::One, std::nullopt, false, true});
  s.insert({kNote, ValueType::Str});
  return s;
}

// Ten datoms per entity: three AVET-covered, two refs. The log order is shuffled, so neither the
// sort nor the build finds runs to exploit.
std::vector<Datom> entity_datoms(std::uint64_t e, std::uint64_t entities, std::uint64_t t,
                                 std::mt19937_64& rng) {
  const EntityId id = user(e);
  const EntityId tx = EntityId::tx_entity(t);
  auto d = [&](EntityId a, Value v) { return Datom{id, a, std::move(v), tx, true}; };
  return {d(kName, Value::make_str("person " + std::to_string(rng() % 50000))),
          d(kAge, Value::make_long(static_cast<std::int64_t>(rng() % 100))),
          d(kEmail, Value::make_str("user" + std::to_string(e) + "@example.org")),
          d(kFriend, Value::make_ref(user(rng() % entities))),
          d(kFriend, Value::make_ref(user(rng() % entities))),
          d(kScore, Value::make_double(static_cast<double>(rng() % 1000) / 7.0)),
          d(kTag, Value::make_keyword(rng() % 64)),
          d(kTag, Value::make_keyword(64 + rng() % 64)),
          d(kCreated, Value::make_instant(static_cast<std::int64_t>(1'700'000'000'000 + rng() % 1'000'000))),
          d(kNote, Value::make_str("note " + std::to_string(rng() % 1000)))};
}

std::vector<Datom> make_datoms(std::size_t n) {
  std::mt19937_64 rng(42);
  const std::uint64_t entities = n / kDatomsPerEntity;
  std::vector<Datom> out;
  out.reserve(n);
  for (std::uint64_t e = 0; e < entities; ++e) {
    for (Datom& d : entity_datoms(e, entities, 1, rng)) out.push_back(std::move(d));
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

Db make_db(std::size_t n) {
  return Db::from_current_snapshot_with_next_user(1, 0, bench_schema(), Idents{}, KeywordInterner{},
                                                  make_datoms(n));
}

std::size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// How the log of a build is ordered.
enum LogOrder : std::int64_t {
  kShuffled = 0,    // no runs to find
  kSortedRuns = 1,  // sixteen runs each in EAVT order, as a snapshot's segments arrive
};

Db make_db_in(std::size_t n, LogOrder order) {
  std::vector<Datom> datoms = make_datoms(n);
  if (order == kSortedRuns) {
    constexpr std::size_t kRunCount = 16;
    for (std::size_t i = 0; i < kRunCount; ++i) {
      std::sort(datoms.begin() + static_cast<std::ptrdiff_t>(n * i / kRunCount),
                datoms.begin() + static_cast<std::ptrdiff_t>(n * (i + 1) / kRunCount),
                [](const Datom& x, const Datom& y) { return compare_keys<Index::Eavt, false>(x, y) < 0; });
    }
  }
  return Db::from_current_snapshot_with_next_user(1, 0, bench_schema(), Idents{}, KeywordInterner{},
                                                  std::move(datoms));
}

// Building the four Current indexes, and the history index the other views are cut from, against
// std::sort of the same datom pointers by EAVT (one thread), from a shuffled log and from sorted
// runs. The builds sort in runs and build the four indexes on threads of their own.
void BM_BuildIndexesVsSort(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const LogOrder order = static_cast<LogOrder>(state.range(1));
  const Db db = make_db_in(n, order);
  std::vector<const Datom*> ptrs;
  for (const DatomPtr& d : db.recorded) ptrs.push_back(d.get());
  double sort_s = 0, build_s = 0, history_s = 0;
  for (auto _ : state) {
    std::vector<const Datom*> copy = ptrs;
    auto t0 = Clock::now();
    std::sort(copy.begin(), copy.end(), [](const Datom* x, const Datom* y) {
      return compare_keys<Index::Eavt, false>(*x, *y) < 0;
    });
    sort_s += seconds_since(t0);
    benchmark::DoNotOptimize(copy.data());

    t0 = Clock::now();
    auto built = build_indexes(db.recorded, db.schema, DbView::current());
    const double s = seconds_since(t0);
    build_s += s;
    state.SetIterationTime(s);
    benchmark::DoNotOptimize(built.get());

    t0 = Clock::now();
    auto history = build_history_index(db.recorded, db.schema);
    history_s += seconds_since(t0);
    if (!history->exact()) state.SkipWithError("history index not exact");
  }
  state.SetLabel(order == kShuffled ? "shuffled" : "sorted runs");
  state.counters["sort_ms"] = 1e3 * sort_s / static_cast<double>(state.iterations());
  state.counters["build_ms"] = 1e3 * build_s / static_cast<double>(state.iterations());
  state.counters["build_over_sort"] = build_s / sort_s;
  state.counters["history_ms"] = 1e3 * history_s / static_cast<double>(state.iterations());
  state.counters["history_over_sort"] = history_s / sort_s;
}
BENCHMARK(BM_BuildIndexesVsSort)
    ->Args({1'000'000, kShuffled})
    ->Args({1'000'000, kSortedRuns})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Heap held per datom: by the four indexes alone, and by the whole value (the datoms with their
// texts, the log and the indexes).
void BM_MemoryPerDatom(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    malloc_trim(0);
    const std::size_t before_all = heap_in_use();
    std::vector<Datom> datoms = make_datoms(n);
    Db db = Db::from_current_snapshot_with_next_user(1, 0, bench_schema(), Idents{}, KeywordInterner{},
                                                     std::move(datoms));
    const std::size_t before_indexes = heap_in_use();
    std::shared_ptr<const Indexes> built = db.indexes();
    const std::size_t after = heap_in_use();
    state.counters["index_bytes_per_datom"] =
        static_cast<double>(after - before_indexes) / static_cast<double>(n);
    state.counters["value_bytes_per_datom"] =
        static_cast<double>(after - before_all) / static_cast<double>(n);
    state.counters["eavt"] = static_cast<double>(built->size(Index::Eavt));
    state.counters["avet"] = static_cast<double>(built->size(Index::Avet));
    state.counters["vaet"] = static_cast<double>(built->size(Index::Vaet));
  }
}
BENCHMARK(BM_MemoryPerDatom)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 100-datom transaction applied to a value whose indexes are built, at 10,000 and at 1,000,000
// datoms, for two kinds of transactions: ten new entities, or updates of random existing entities
// (a new value and its retractions, a new ref) plus one new entity.
enum Workload : std::int64_t { kNewEntities = 0, kUpdates = 1 };
constexpr std::size_t kTransactions = 64;

std::vector<Datom> make_tx(const Db& db, Workload w, std::uint64_t t, std::mt19937_64& rng) {
  const std::uint64_t entities = db.recorded.size() / kDatomsPerEntity;
  const EntityId tx = EntityId::tx_entity(t);
  std::vector<Datom> out;
  for (std::uint64_t k = 0; k < (w == kNewEntities ? 10 : 1); ++k) {
    for (Datom& d : entity_datoms(entities + 10 * t + k, entities, t, rng)) out.push_back(std::move(d));
  }
  while (out.size() < 100) {
    const EntityId e = user(rng() % entities);
    for (const Value& v : db.values(e, kAge)) out.push_back(Datom{e, kAge, v, tx, false});
    out.push_back(Datom{e, kAge, Value::make_long(static_cast<std::int64_t>(100 + rng() % 100)), tx, true});
    out.push_back(Datom{e, kFriend, Value::make_ref(user(rng() % entities)), tx, true});
  }
  out.resize(100);
  return out;
}

// Seconds per transaction: the best of a few rounds over the same transactions, each applied to
// the same built value (as when readers still hold the value a transaction is applied to). With
// `copies` above one, as many values of n datoms take the transactions in turn, so that a small
// value is read from memory as a large one is, not from the CPU caches.
double apply_seconds(std::size_t n, Workload w, benchmark::State& state, std::size_t copies = 1) {
  std::vector<Db> dbs;
  std::vector<std::vector<std::vector<Datom>>> txs(copies);
  for (std::size_t c = 0; c < copies; ++c) {
    dbs.push_back(make_db(n));
    dbs.back().indexes();
    std::mt19937_64 rng(7 + c);
    for (std::uint64_t t = 2; t < 2 + kTransactions; ++t) txs[c].push_back(make_tx(dbs.back(), w, t, rng));
  }
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < kTransactions; ++i) {
      for (std::size_t c = 0; c < copies; ++c) {
        Db next = dbs[c].with_transaction_at(2 + i, 1'700'000'000'000, txs[c][i]);
        if (!next.index_cell->get()) state.SkipWithError("transaction was not patched");
        benchmark::DoNotOptimize(next.index_cell.get());
      }
    }
    best = std::min(best, seconds_since(t0) / static_cast<double>(kTransactions * copies));
  }
  return best;
}

// The target compares 1,000,000 datoms with 10,000. "hot": one value of each size, so the small
// one stays in the CPU caches while the large one does not, and the ratio also measures the memory
// hierarchy. "same_memory": the small size as 100 values of 10,000 datoms taking transactions in
// turn, so both sizes read the same amount of memory and the ratio shows how the work grows with
// the size of one value.
void BM_ApplyTransactionScaling(benchmark::State& state) {
  const Workload w = static_cast<Workload>(state.range(0));
  double small = 0, small_same_memory = 0, large = 0;
  for (auto _ : state) {
    small = apply_seconds(10'000, w, state);
    small_same_memory = apply_seconds(10'000, w, state, 100);
    large = apply_seconds(1'000'000, w, state);
  }
  state.SetLabel(w == kNewEntities ? "new entities" : "updates");
  state.counters["us_at_10k_hot"] = 1e6 * small;
  state.counters["us_at_10k_same_memory"] = 1e6 * small_same_memory;
  state.counters["us_at_1m"] = 1e6 * large;
  state.counters["1m_over_10k_hot"] = large / small;
  state.counters["1m_over_10k_same_memory"] = large / small_same_memory;
}
BENCHMARK(BM_ApplyTransactionScaling)->Arg(kNewEntities)->Arg(kUpdates)->Iterations(1)->Unit(benchmark::kMillisecond);

// A full EAVT scan through datoms_prefix against a walk over a vector of the same pointers, both
// reading each datom.
void BM_ScanVsVector(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Db db = make_db(n);
  std::vector<const Datom*> eavt;
  for (const Datom& d : db.datoms_prefix(Index::Eavt, {})) eavt.push_back(&d);
  double vec_s = 0, scan_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::uint64_t sum = 0;
    for (const Datom* d : eavt) sum += d->e.value ^ d->a.value;
    vec_s += seconds_since(t0);
    benchmark::DoNotOptimize(sum);

    t0 = Clock::now();
    sum = 0;
    for (const Datom& d : db.datoms_prefix(Index::Eavt, {})) sum += d.e.value ^ d.a.value;
    const double s = seconds_since(t0);
    scan_s += s;
    state.SetIterationTime(s);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["vector_ns_per_datom"] = 1e9 * vec_s / static_cast<double>(state.iterations() * n);
  state.counters["scan_ns_per_datom"] = 1e9 * scan_s / static_cast<double>(state.iterations() * n);
  state.counters["scan_speed_vs_vector"] = vec_s / scan_s;
}
BENCHMARK(BM_ScanVsVector)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

const Db& shared_db() {
  static const Db db = [] {
    Db d = make_db(1'000'000);
    d.indexes();
    return d;
  }();
  return db;
}

void BM_LookupIndexed(benchmark::State& state) {
  const Db& db = shared_db();
  const std::uint64_t entities = db.recorded.size() / kDatomsPerEntity;
  std::mt19937_64 rng(3);
  std::vector<std::pair<Value, EntityId>> probes;
  for (int i = 0; i < 4096; ++i) {
    const std::uint64_t e = rng() % entities;
    probes.emplace_back(Value::make_str("user" + std::to_string(e) + "@example.org"), user(e));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [v, want] = probes[i++ % probes.size()];
    auto found = db.lookup(kEmail, v);
    if (found != want) state.SkipWithError("lookup missed");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LookupIndexed);

void BM_ValuesOfOneEntity(benchmark::State& state) {
  const Db& db = shared_db();
  const std::uint64_t entities = db.recorded.size() / kDatomsPerEntity;
  std::mt19937_64 rng(4);
  for (auto _ : state) {
    auto values = db.values(user(rng() % entities), kFriend);
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_ValuesOfOneEntity);

}  // namespace

BENCHMARK_MAIN();
