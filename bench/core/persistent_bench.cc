// PMap against std::map on the same million random uint64 keys, and the memory of an index of
// pointers. Targets: lookup within 2x of std::map, in-order iteration at least 3x faster, bulk
// build from sorted input at least 5x faster than inserting the same keys one by one, and tree
// overhead of a pointer index well under 20 bytes per element.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/persistent/pmap.h"
#include "core/persistent/pset.h"
#include "core/persistent/pvector.h"

namespace vornix_core {
namespace {

// Times PMap, PSet and PVector, with std::map and std::set as yardsticks, and measures the heap
// that an index of pointers takes. The benchmarks that need random keys share one fixture, built
// by data() on first use and read through const references; those that edit a map work on their
// own copy. Setup written before the `for (auto _ : state)` loop is not timed, while a container
// declared inside the loop has its destruction timed too. Fixed seeds repeat the same keys from
// run to run.
constexpr std::size_t kCount = 1'000'000;

// Heap bytes in use (the benchmarks run on one thread, so the main arena and mmapped blocks
// hold everything).
std::int64_t live_bytes() {
  struct mallinfo2 mi = mallinfo2();
  // Small blocks are counted in uordblks and mmapped ones in hblkhd, so the sum is needed to catch
  // large allocations too. The result is signed because callers subtract two readings.
  return static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
}
using Map = PMap<std::uint64_t, std::uint64_t>;

struct Data {
  std::vector<std::uint64_t> keys;  // random, distinct
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted;
  std::vector<std::uint64_t> probes;  // existing keys in another random order
  Map pmap;
  std::map<std::uint64_t, std::uint64_t> stdmap;
};

// The static local is initialised once, so the first benchmark to call this pays for the setup
// outside its timed loop. References into the result stay valid until the program exits.
const Data& data() {
  static const Data d = [] {
    Data d;
    std::mt19937_64 rng(42);
    std::set<std::uint64_t> seen;
    while (d.keys.size() < kCount) {
      std::uint64_t k = rng();
      // A repeated draw is rejected by the set and drawn again, so the loop ends with exactly
      // kCount distinct keys.
      if (seen.insert(k).second) d.keys.push_back(k);
    }
    // The set iterates in ascending order, which gives from_sorted the ordered input it needs.
    // Both maps below hold the same values: key 1 maps to 0x5554.
    for (std::uint64_t k : seen) d.sorted.emplace_back(k, k ^ 0x5555);
    d.probes = d.keys;
    // Probing in insertion order could follow the order in which nodes were allocated and flatter
    // the caches, hence a separate shuffle.
    std::shuffle(d.probes.begin(), d.probes.end(), rng);
    for (std::uint64_t k : d.keys) {
      d.pmap.insert_or_assign(k, k ^ 0x5555);
      d.stdmap.insert_or_assign(k, k ^ 0x5555);
    }
    return d;
  }();
  return d;
}

template <class M>
const M& filled();
template <>
const Map& filled<Map>() { return data().pmap; }
// M is deduced from the return type here, so this specialises filled for std::map.
template <>
const std::map<std::uint64_t, std::uint64_t>& filled() { return data().stdmap; }

const std::uint64_t* lookup(const Map& m, std::uint64_t k) { return m.find(k); }
// Gives std::map the same result shape as PMap: a pointer to the value, or null when the key is
// absent.
const std::uint64_t* lookup(const std::map<std::uint64_t, std::uint64_t>& m, std::uint64_t k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

// Each probe is a key that is present, so only successful lookups are measured.
template <class M>
void BM_Lookup(benchmark::State& state) {
  const M& m = filled<M>();
  const auto& probes = data().probes;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lookup(m, probes[i]));
    // The run may need more than a million lookups, so the index wraps; a compare costs less than
    // a division in so short a loop.
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup<Map>)->Name("Lookup/PMap");
BENCHMARK(BM_Lookup<std::map<std::uint64_t, std::uint64_t>>)->Name("Lookup/std::map");

template <class M>
void BM_Iterate(benchmark::State& state) {
  const M& m = filled<M>();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    // Summing the values forces each element to be read; the unsigned sum may wrap harmlessly.
    for (const auto& [k, v] : m) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  // One iteration visits kCount elements, so the rate is per element, not per pass.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCount));
}
BENCHMARK(BM_Iterate<Map>)->Name("Iterate/PMap")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Iterate<std::map<std::uint64_t, std::uint64_t>>)->Name("Iterate/std::map")->Unit(benchmark::kMillisecond);

void BM_BuildFromSorted(benchmark::State& state) {
  const auto& in = data().sorted;
  for (auto _ : state) benchmark::DoNotOptimize(Map::from_sorted(in.begin(), in.end()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCount));
}
BENCHMARK(BM_BuildFromSorted)->Name("Build/PMap::from_sorted")->Unit(benchmark::kMillisecond);

// Takes the same ascending input as BM_BuildFromSorted, so the two times compare directly. Each
// insert lands past the largest key so far.
void BM_BuildByInsert(benchmark::State& state) {
  const auto& in = data().sorted;
  for (auto _ : state) {
    Map m;
    for (const auto& [k, v] : in) m.insert_or_assign(k, v);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCount));
}
BENCHMARK(BM_BuildByInsert)->Name("Build/PMap insert one by one")->Unit(benchmark::kMillisecond);

void BM_BuildStdMap(benchmark::State& state) {
  const auto& in = data().sorted;
  for (auto _ : state) {
    std::map<std::uint64_t, std::uint64_t> m;
    for (const auto& [k, v] : in) m.insert_or_assign(k, v);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCount));
}
BENCHMARK(BM_BuildStdMap)->Name("Build/std::map insert one by one")->Unit(benchmark::kMillisecond);

// insert_or_assign of random keys (half present, half new) into a full map. "kept" holds the
// previous version across each edit, so every edit copies its path; "unique" shares nothing, so
// edits happen in place.
void BM_InsertPersistent(benchmark::State& state) {
  bool keep = state.range(0) != 0;
  // Edits go to this copy, so the map that other benchmarks read through data() stays as built.
  Map m = data().pmap;
  std::mt19937_64 rng(7);
  const auto& keys = data().keys;
  Map previous;
  for (auto _ : state) {
    // An odd first draw picks an existing key by a second draw; an even one uses the second draw
    // itself, almost surely a new key. The map therefore grows by about one element per two
    // iterations.
    std::uint64_t k = rng() % 2 ? keys[rng() % keys.size()] : rng();
    // The assignment also lets go of the version held before, so old versions don't pile up, and
    // that release is part of the timed cost.
    if (keep) previous = m;
    m.insert_or_assign(k, k);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(keep ? "previous version kept" : "unique handle");
}
BENCHMARK(BM_InsertPersistent)->Name("InsertOrAssign/PMap")->Arg(1)->Arg(0);

void BM_InsertStdMap(benchmark::State& state) {
  auto m = data().stdmap;
  // The same seed and draw pattern as in BM_InsertPersistent, so both maps receive the same
  // sequence of keys.
  std::mt19937_64 rng(7);
  const auto& keys = data().keys;
  for (auto _ : state) {
    std::uint64_t k = rng() % 2 ? keys[rng() % keys.size()] : rng();
    m.insert_or_assign(k, k);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertStdMap)->Name("InsertOrAssign/std::map");

// An index of a million pointers with no values: heap bytes per element beyond the pointer.
struct ByValue {
  // Orders by the pointed-to number, not the address, so the elements must outlive the index and
  // keep their values. Pointers must not be null.
  bool operator()(const std::uint64_t* a, const std::uint64_t* b) const { return *a < *b; }
};

void BM_IndexMemory(benchmark::State& state) {
  bool sorted = state.range(0) != 0;
  std::vector<std::uint64_t> elements;
  elements.reserve(kCount);
  for (const auto& [k, v] : data().sorted) elements.push_back(k);
  std::vector<const std::uint64_t*> ptrs;
  // Addresses are taken only once elements is full, since a reallocation would leave them
  // dangling. They come out in ascending order of value, as from_sorted needs.
  for (const auto& e : elements) ptrs.push_back(&e);
  if (!sorted) std::shuffle(ptrs.begin(), ptrs.end(), std::mt19937_64(9));
  double overhead = 0;
  for (auto _ : state) {
    // Read after both vectors are allocated, so the difference covers the index alone.
    std::int64_t before = live_bytes();
    PSet<const std::uint64_t*, ByValue> index;
    if (sorted) {
      index = PSet<const std::uint64_t*, ByValue>::from_sorted(ptrs.begin(), ptrs.end());
    } else {
      for (const auto* p : ptrs) index.insert(p);
    }
    // Must be read while index is alive. If the heap grew by 24,000,000 bytes, that is 24 per
    // element, less 8 for a 64-bit pointer: 16 bytes of overhead.
    overhead = static_cast<double>(live_bytes() - before) / kCount - sizeof(void*);
    benchmark::DoNotOptimize(index);
  }
  state.counters["overhead_bytes_per_element"] = overhead;
  state.SetLabel(sorted ? "from_sorted" : "random inserts");
}
BENCHMARK(BM_IndexMemory)->Name("IndexMemory/PSet")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// std::set allocates one node per element whatever the insertion order, so a single ascending case
// is enough.
void BM_IndexMemoryStdSet(benchmark::State& state) {
  std::vector<std::uint64_t> elements;
  for (const auto& [k, v] : data().sorted) elements.push_back(k);
  double overhead = 0;
  for (auto _ : state) {
    std::int64_t before = live_bytes();
    std::set<const std::uint64_t*, ByValue> index;
    for (const auto& e : elements) index.insert(&e);
    overhead = static_cast<double>(live_bytes() - before) / kCount - sizeof(void*);
    benchmark::DoNotOptimize(index);
  }
  state.counters["overhead_bytes_per_element"] = overhead;
}
BENCHMARK(BM_IndexMemoryStdSet)->Name("IndexMemory/std::set")->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_VectorPushBack(benchmark::State& state) {
  for (auto _ : state) {
    PVector<std::uint64_t> v;
    for (std::uint64_t i = 0; i < kCount; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCount));
}
BENCHMARK(BM_VectorPushBack)->Name("PVector/push_back")->Unit(benchmark::kMillisecond);

void BM_VectorIndex(benchmark::State& state) {
  // Static, so the vector is built once even though the library may call this function several
  // times while settling the iteration count.
  static const PVector<std::uint64_t> v = [] {
    PVector<std::uint64_t> v;
    for (std::uint64_t i = 0; i < kCount; ++i) v.push_back(i);
    return v;
  }();
  const auto& probes = data().probes;
  std::size_t i = 0;
  for (auto _ : state) {
    // Reduces a random key to a valid index: 2,000,005 becomes 5.
    benchmark::DoNotOptimize(v[probes[i] % kCount]);
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorIndex)->Name("PVector/operator[]");

}  // namespace
}  // namespace vornix_core

BENCHMARK_MAIN();
