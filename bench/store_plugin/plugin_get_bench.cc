// A get of a 64 KiB blob through the test plug-in's store (its futures completed inline, and from
// the plug-in's own thread) beside the same get from the file-system store in process. Each is
// awaited by one task, so the figures are the whole host-side road of one get.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/fs_store.h"
#include "store/registry/registry.h"
#include "store_plugin/load_module.h"
#include "support/run_store_task.h"

namespace {

using vornix_store::Bytes;

constexpr std::size_t kBlob = 64 << 10;

struct Dir {
  Dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vornix-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

Bytes pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 11);
  return b;
}

std::shared_ptr<vornix_store::FullStore> plugin_store(const std::string& dir, bool threaded) {
  static const bool loaded = vornix_store_plugin::load_storage_plugin(VXTEST_PLUGIN_GOOD).has_value();
  if (!loaded) std::abort();
  auto config = vornix_store::registry::StorageConfig::from_value(
      {{"dir", dir + "/store"}, {"threaded", threaded}});
  return *vornix_test::run_store_task(vornix_store::registry::storage_backend("testdir")->open(*config));
}

void run_gets(benchmark::State& state, vornix_store::FullStore& store) {
  auto id = *vornix_test::run_store_task(store.put(pattern(kBlob)));
  vornix_test::run_store_task([&]() -> vornix_runtime::Task<int> {
    for (auto _ : state) {
      auto got = co_await store.get(id);
      if (!got || !*got || (*got)->size() != kBlob) std::abort();
      benchmark::DoNotOptimize(got);
    }
    co_return 0;
  }());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBlob));
}

void BM_FsStoreGet64K(benchmark::State& state) {
  Dir dir;
  auto store = *vornix_store::FsStore::open(dir.path);
  run_gets(state, *store);
}

void BM_PluginGet64K(benchmark::State& state) {
  Dir dir;
  auto store = plugin_store(dir.path, state.range(0) != 0);
  run_gets(state, *store);
}

BENCHMARK(BM_FsStoreGet64K)->UseRealTime();
BENCHMARK(BM_PluginGet64K)->ArgName("threaded")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
