// Connecting a local peer to a database of 1,000,000 datoms (1,000 transactions of 1,000 datoms)
// against the test transactor on loopback: from a published snapshot at the transactor's basis,
// beside replaying the same transactions from the stream in the same run. The snapshot is also
// read through the segment cache, cold (an empty cache directory each time) and warm (the
// directory the previous connect left), with their ratios to the connect without a cache.
// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/peer_storage.h"
#include "peer/transactor_fixture.h"
#include "store/fs_store.h"
#include "store/temp_dir.h"
#include "support/snapshot_writer.h"

namespace vornix_test {
namespace {

constexpr std::uint64_t kTransactions = 1000;
constexpr std::uint64_t kEntitiesPerTx = 250;  // 4 datoms each

std::vector<Datom> tx_datoms(std::uint64_t t, ReportWriter& w) {
  std::vector<Datom> ds;
  for (std::uint64_t i = 0; i < kEntitiesPerTx; ++i) {
    const EntityId e = user(t * kEntitiesPerTx + i);
    ds.push_back(add(e, kName, str("person " + std::to_string(t * kEntitiesPerTx + i)), t));
    ds.push_back(add(e, kAge, lng(static_cast<std::int64_t>(i % 90)), t));
    ds.push_back(add(e, kColor, w.kw(i % 3 ? "color/red" : "color/blue"), t));
    ds.push_back(add(e, kFriend, ref(user(t * kEntitiesPerTx + (i + 1) % kEntitiesPerTx)), t));
  }
  return ds;
}

Bytes wire_schema() {
  WireSchema s;
  s.attributes = {{kName.value, 6, 0, 0, 0}, {kAge.value, 1, 0, 0, 2}, {kFriend.value, 8, 1, 0, 0},
                  {kLog.value, 6, 0, 0, 4},  {kColor.value, 5, 0, 0, 0}};
  return write_schema(s);
}

struct Published {
  TestTransactor tx;
  TempDir store;
  TempDir caches;
  Published() {
    tx.set_schema(wire_schema());
    tx.set_auto_heartbeats(false);
    Replica r;
    ReportWriter w;
    for (std::uint64_t t = 1; t <= kTransactions; ++t) {
      Bytes report = w.datoms(tx_datoms(t, w));
      if (!r.apply(t, static_cast<std::int64_t>(t), report)) std::abort();
      tx.publish_report(t, static_cast<std::int64_t>(t), std::move(report));
    }
    publish_snapshot(store.path(), "bench", r.db, {.keys_per_segment = 4096});
  }
  ConnectConfig config() const { return ConnectConfig(tx.endpoint(), "bench"); }
  std::shared_ptr<vornix_peer::PeerStorage> storage() const {
    return std::make_shared<vornix_peer::DiscoveredPeerStorage>(*vornix_store::FsStore::open(store.path()));
  }
};

Published& published() {
  static Published* p = new Published();  // left to the process: the runtime outlives main
  return *p;
}

void run_connect(benchmark::State& state, ConnectConfig config) {
  auto c = vornix_runtime::block_on(Connection::connect(std::move(config)));
  if (!c || !*c || (**c)->db().basis_t != kTransactions) {
    state.SkipWithError("connect failed");
    return;
  }
  benchmark::DoNotOptimize(**c);
}

void BM_ConnectReplayingTheStream(benchmark::State& state) {
  Published& p = published();
  for (auto _ : state) run_connect(state, p.config());
  state.SetItemsProcessed(state.iterations() * kTransactions * kEntitiesPerTx * 4);
}

void BM_ConnectFromSnapshot(benchmark::State& state) {
  Published& p = published();
  for (auto _ : state) run_connect(state, p.config().with_storage(p.storage()));
  state.SetItemsProcessed(state.iterations() * kTransactions * kEntitiesPerTx * 4);
}

void BM_ConnectFromSnapshotThroughCache(benchmark::State& state) {
  Published& p = published();
  const bool warm = state.range(0) != 0;
  const std::string dir = p.caches / "cache";
  const vornix_store::segment_cache::SegmentCacheConfig cache{dir, std::uint64_t{1} << 32, 64 << 20};
  if (warm) run_connect(state, *p.config().with_storage_cache(p.storage(), cache));
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      std::filesystem::remove_all(dir);
      state.ResumeTiming();
    }
    auto config = p.config().with_storage_cache(p.storage(), cache);
    if (!config) {
      state.SkipWithError("cache failed");
      break;
    }
    run_connect(state, std::move(*config));
  }
  state.SetLabel(warm ? "warm" : "cold");
  state.SetItemsProcessed(state.iterations() * kTransactions * kEntitiesPerTx * 4);
}

BENCHMARK(BM_ConnectReplayingTheStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ConnectFromSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ConnectFromSnapshotThroughCache)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Keeps each run's real time by name, so that main can print the cache's ratios to the bare connect.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  // The time of the first run whose name begins with `prefix`.
  std::optional<double> time_of(const std::string& prefix) const {
    for (const auto& [name, t] : times)
      if (name.starts_with(prefix)) return t;
    return std::nullopt;
  }
  std::map<std::string, double> times;
};

}  // namespace
}  // namespace vornix_test

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vornix_test::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bare = reporter.time_of("BM_ConnectFromSnapshot/");
  const auto cold = reporter.time_of("BM_ConnectFromSnapshotThroughCache/0/");
  const auto warm = reporter.time_of("BM_ConnectFromSnapshotThroughCache/1/");
  if (bare && cold) std::printf("cold through an empty cache / without a cache: %.2f (target <= 3)\n", *cold / *bare);
  if (bare && warm) std::printf("warm through the cache / without a cache: %.2f (target <= 1.5)\n", *warm / *bare);
  benchmark::Shutdown();
  return 0;
}
