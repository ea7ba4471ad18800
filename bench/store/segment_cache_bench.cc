// The segment cache against the plainest code that does the same work, in the same run:
// - a memory hit among 16,384 entries against a hash-map lookup of the same shared buffers;
// - disk hits of 64 KiB segments (the async read, and its blocking job alone) against open, read
//   into a fresh buffer and BLAKE3 of the same files;
// - admissions per second into a full cache of 100 or 1,000 entries (each evicts one), against the
//   object's own durable write (temporary file, flush, rename, directory flush);
// - filling an empty cache with 100,000 segments (VORNIX_FILL_SEGMENTS overrides): the time per
//   admission of the first and the last tenth, and their ratio (target: flat, about 1);
// - 16 tasks asking for 1,000 hot ids in their own orders from a cold cache: storage loads must equal
//   the distinct ids.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypt/blake3.h"
#include "runtime/spawn.h"
#include "store/digest.h"
#include "store/segment_cache/segment_cache.h"
#include "support/run_store_task.h"

namespace {

using vornix_store::BlobId;
using vornix_store::digest;
using namespace vornix_store::segment_cache;

// Under VORNIX_BENCH_DIR when set (to compare file systems), else the temporary directory.
struct Dir {
  Dir() {
    const char* base = std::getenv("VORNIX_BENCH_DIR");
    std::string pattern =
        (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) / "vornix-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

Bytes pattern(std::size_t size, std::uint64_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 2654435761u + seed * 40503u) >> 11);
  std::memcpy(b.data(), &seed, std::min(sizeof seed, size));
  return b;
}

std::shared_ptr<SegmentCache> open_cache(const std::string& dir, std::uint64_t capacity, std::uint64_t memory) {
  auto c = SegmentCache::open({dir, capacity, memory});
  if (!c) std::abort();
  return *c;
}

// The same ids looked up in the same shuffled order by the cache and the baseline.
std::vector<std::size_t> shuffled(std::size_t n, unsigned seed) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  return order;
}

constexpr std::size_t kMemoryEntries = 16384;
constexpr std::size_t kMemorySegment = 1024;

struct MemoryFixture {
  MemoryFixture() : order(shuffled(kMemoryEntries, 1)) {
    for (std::size_t i = 0; i < kMemoryEntries; ++i) {
      auto b = std::make_shared<const Bytes>(pattern(kMemorySegment, i));
      ids.push_back(digest(*b));
      buffers.push_back(std::move(b));
    }
  }
  std::vector<BlobId> ids;
  std::vector<Buffer> buffers;
  std::vector<std::size_t> order;
};

const MemoryFixture& memory_fixture() {
  static const MemoryFixture f;
  return f;
}

void BM_MemoryHit(benchmark::State& state) {
  const MemoryFixture& f = memory_fixture();
  Dir dir;
  const std::uint64_t budget = kMemoryEntries * kMemorySegment;
  auto cache = open_cache(dir.path, budget, budget);
  for (std::size_t i = 0; i < kMemoryEntries; ++i) cache->memory_insert(f.ids[i], f.buffers[i]);
  std::size_t k = 0;
  for (auto _ : state) {
    auto hit = cache->memory_get(f.ids[f.order[k]]);
    benchmark::DoNotOptimize(hit);
    if (++k == kMemoryEntries) k = 0;
  }
  if (cache->metrics()->memory_misses != 0) state.SkipWithError("a lookup missed");
}

void BM_BaselineHashMapLookup(benchmark::State& state) {
  const MemoryFixture& f = memory_fixture();
  std::unordered_map<BlobId, Buffer> map;
  for (std::size_t i = 0; i < kMemoryEntries; ++i) map.emplace(f.ids[i], f.buffers[i]);
  std::size_t k = 0;
  for (auto _ : state) {
    auto it = map.find(f.ids[f.order[k]]);
    Buffer hit = it->second;
    benchmark::DoNotOptimize(hit);
    if (++k == kMemoryEntries) k = 0;
  }
}

BENCHMARK(BM_MemoryHit);
BENCHMARK(BM_BaselineHashMapLookup);

constexpr std::size_t kDiskSegment = 64 << 10;
constexpr std::size_t kDiskEntries = 64;

// 64 segments of 64 KiB on disk, read in a fixed shuffled order.
struct DiskFixture {
  DiskFixture() : cache(open_cache(dir.path, 64 << 20, 0)), order(shuffled(kDiskEntries, 2)) {
    for (std::size_t i = 0; i < kDiskEntries; ++i) {
      Bytes b = pattern(kDiskSegment, i);
      ids.push_back(digest(b));
      cache->disk_admit(ids.back(), b);
      paths.push_back(cache->with_disk([&](DiskTier& d) { return d.object_path(ids.back()); }));
    }
  }
  Dir dir;
  std::shared_ptr<SegmentCache> cache;
  std::vector<BlobId> ids;
  std::vector<std::string> paths;
  std::vector<std::size_t> order;
};

void BM_DiskHit(benchmark::State& state) {
  DiskFixture f;
  // One task awaits every read, so the figure includes the hop through the blocking pool.
  vornix_test::run_store_task([&]() -> vornix_runtime::Task<int> {
    std::size_t k = 0;
    for (auto _ : state) {
      auto hit = co_await f.cache->disk_get(f.ids[f.order[k]]);
      benchmark::DoNotOptimize(hit);
      if (++k == kDiskEntries) k = 0;
    }
    co_return 0;
  }());
  if (f.cache->metrics()->disk_hits != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a read missed");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDiskSegment));
}

// The blocking job of a disk hit alone: read into a buffer of the recorded size and verify.
void BM_DiskHitJob(benchmark::State& state) {
  DiskFixture f;
  std::size_t k = 0;
  for (auto _ : state) {
    auto hit = read_verified(f.paths[f.order[k]], kDiskSegment, f.ids[f.order[k]]);
    if (!hit) state.SkipWithError("a read missed");
    benchmark::DoNotOptimize(hit);
    if (++k == kDiskEntries) k = 0;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDiskSegment));
}

Bytes read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  ::fstat(fd, &st);
  Bytes buf(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < buf.size()) got += static_cast<std::size_t>(::read(fd, buf.data() + got, buf.size() - got));
  ::close(fd);
  return buf;
}

void BM_BaselineReadAndHash(benchmark::State& state) {
  static std::unique_ptr<DiskFixture> shared;  // one set of files for all threads of a run
  if (state.thread_index() == 0) shared = std::make_unique<DiskFixture>();
  std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    const DiskFixture& f = *shared;
    Bytes buf = read_whole(f.paths[f.order[k % kDiskEntries]]);
    auto d = vornix_crypt::blake3(buf);
    benchmark::DoNotOptimize(d);
    ++k;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDiskSegment));
  if (state.thread_index() == 0) shared.reset();
}

// Throughput with several requests at once: each iteration, `tasks` tasks read every segment once
// each; the baseline runs the same number of threads.
void BM_DiskHitTasks(benchmark::State& state) {
  DiskFixture f;
  const auto tasks = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<vornix_runtime::JoinHandle<int>> running;
    for (std::size_t t = 0; t < tasks; ++t) {
      running.push_back(vornix_runtime::spawn([](DiskFixture& f) -> vornix_runtime::Task<int> {
        int missed = 0;
        for (std::size_t k : f.order) missed += !(co_await f.cache->disk_get(f.ids[k]));
        co_return missed;
      }(f)));
    }
    for (auto& r : running) {
      auto missed = r.wait();
      if (!missed || *missed != 0) state.SkipWithError("a read missed");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tasks * kDiskEntries));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(tasks * kDiskEntries * kDiskSegment));
}

BENCHMARK(BM_DiskHit)->UseRealTime();
BENCHMARK(BM_DiskHitJob);
BENCHMARK(BM_BaselineReadAndHash);
BENCHMARK(BM_DiskHitTasks)->Arg(4)->UseRealTime();
BENCHMARK(BM_BaselineReadAndHash)->Threads(4)->UseRealTime();

constexpr std::size_t kAdmitSegment = 4 << 10;

// A cache already holding `entries` segments (placed as files and adopted at open) with room for
// exactly that many, so every new admission evicts one.
void BM_Admission(benchmark::State& state) {
  const auto entries = static_cast<std::uint64_t>(state.range(0));
  Dir dir;
  std::uint64_t seed = 0;
  {
    auto placed = open_cache(dir.path, 1, 0);
    for (; seed < entries; ++seed) {
      Bytes b = pattern(kAdmitSegment, seed);
      const std::string p = placed->with_disk([&](DiskTier& d) { return d.object_path(digest(b)); });
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      benchmark::DoNotOptimize(::write(fd, b.data(), b.size()));
      ::close(fd);
    }
  }
  auto cache = open_cache(dir.path, entries * entry_cost(kAdmitSegment), 0);
  for (auto _ : state) {
    Bytes b = pattern(kAdmitSegment, seed++);
    cache->disk_admit(digest(b), b);
  }
  const auto& m = *cache->metrics();
  if (m.admissions != static_cast<std::uint64_t>(state.iterations()) || m.disk_entry_count != entries)
    state.SkipWithError("an admission failed or did not evict");
  state.SetItemsProcessed(state.iterations());
}

void BM_BaselineDurableWrite(benchmark::State& state) {
  Dir dir;
  std::filesystem::create_directories(dir.path + "/objects");
  std::uint64_t seed = 0;
  for (auto _ : state) {
    Bytes b = pattern(kAdmitSegment, seed++);
    const std::string name = dir.path + "/objects/" + digest(b).text();
    const std::string tmp = dir.path + "/tmp-" + std::to_string(seed);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, b.data(), b.size()));
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), name.c_str());
    int d = ::open((dir.path + "/objects").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(d);
    ::close(d);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Admission)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_BaselineDurableWrite)->UseRealTime();

std::size_t fill_segments() {
  if (const char* v = std::getenv("VORNIX_FILL_SEGMENTS")) return std::max<std::size_t>(10, std::strtoull(v, nullptr, 10));
  return 100000;
}

// One pass: every admission is a new segment of 1 KiB, and nothing is evicted.
void BM_FillCache(benchmark::State& state) {
  constexpr std::size_t kSegment = 1 << 10;
  const std::size_t n = fill_segments();
  const std::size_t tenth = n / 10;
  std::vector<Bytes> segments;
  std::vector<BlobId> ids;
  for (std::size_t i = 0; i < n; ++i) {
    segments.push_back(pattern(kSegment, i));
    ids.push_back(digest(segments.back()));
  }
  double first = 0, last = 0;
  for (auto _ : state) {
    Dir dir;
    auto cache = open_cache(dir.path, n * entry_cost(kSegment), 0);
    std::vector<double> per_tenth;
    for (std::size_t block = 0; block < 10; ++block) {
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t i = block * tenth; i < (block + 1) * tenth; ++i) cache->disk_admit(ids[i], segments[i]);
      per_tenth.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                          static_cast<double>(tenth));
      std::fprintf(stderr, "admissions %zu-%zu: %.0f us each\n", block * tenth + 1, (block + 1) * tenth, per_tenth.back());
    }
    if (cache->metrics()->admissions != 10 * tenth) state.SkipWithError("an admission failed");
    first = per_tenth.front();
    last = per_tenth.back();
    std::string blocks;
    for (double us : per_tenth) blocks += std::to_string(static_cast<int>(us)) + " ";
    state.SetLabel("us per admission by tenth: " + blocks);
  }
  state.counters["first_us"] = first;
  state.counters["last_us"] = last;
  state.counters["last_over_first"] = last / first;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(10 * tenth));
}

BENCHMARK(BM_FillCache)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

// Storage held in memory, answering at once.
struct MapReader : SegmentReader {
  std::unordered_map<BlobId, Bytes> blobs;
  vornix_runtime::Task<vornix_store::StoreResult<std::optional<Bytes>>> read_segment(const BlobId& id) override {
    auto it = blobs.find(id);
    if (it == blobs.end()) co_return std::nullopt;
    co_return it->second;
  }
};

void BM_HotIds16Tasks(benchmark::State& state) {
  constexpr std::size_t kIds = 1000, kTasks = 16, kSegment = 4 << 10;
  MapReader reader;
  std::vector<BlobId> ids;
  for (std::size_t i = 0; i < kIds; ++i) {
    Bytes b = pattern(kSegment, i);
    ids.push_back(digest(b));
    reader.blobs.emplace(ids.back(), std::move(b));
  }
  std::vector<std::vector<std::size_t>> orders;
  for (std::size_t t = 0; t < kTasks; ++t) orders.push_back(shuffled(kIds, static_cast<unsigned>(10 + t)));
  std::uint64_t loads = 0, coalesced = 0, disk_hits = 0, failed = 0, mismatched_runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<Dir>();
    auto cache = open_cache(dir->path, 64 << 20, 16 << 20);
    state.ResumeTiming();
    std::vector<vornix_runtime::JoinHandle<int>> tasks;
    for (std::size_t t = 0; t < kTasks; ++t) {
      tasks.push_back(vornix_runtime::spawn([](SegmentCache& c, MapReader& r, const std::vector<BlobId>& ids,
                                               const std::vector<std::size_t>& order) -> vornix_runtime::Task<int> {
        int bad = 0;
        for (std::size_t k : order) {
          auto got = co_await c.get_or_load(ids[k], r);
          bad += !(got && *got);
        }
        co_return bad;
      }(*cache, reader, ids, orders[t])));
    }
    for (auto& t : tasks) {
      auto r = t.wait();
      failed += !r || *r != 0;
    }
    state.PauseTiming();
    loads += cache->metrics()->loads;
    coalesced += cache->metrics()->coalesced_loads;
    disk_hits += cache->metrics()->disk_hits;
    mismatched_runs += cache->metrics()->loads != kIds;
    cache.reset();
    dir.reset();
    state.ResumeTiming();
  }
  if (failed) state.SkipWithError("a request failed");
  if (mismatched_runs) state.SkipWithError("storage loads differ from the distinct ids");
  const auto iters = static_cast<double>(state.iterations());
  state.counters["loads"] = static_cast<double>(loads) / iters;
  state.counters["coalesced"] = static_cast<double>(coalesced) / iters;
  state.counters["disk_hits"] = static_cast<double>(disk_hits) / iters;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kIds * kTasks));
}

BENCHMARK(BM_HotIds16Tasks)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
