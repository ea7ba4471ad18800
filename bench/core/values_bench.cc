// Encoding and decoding of values, and keyword interning.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/datom.h"
#include "core/encoding.h"
#include "core/keyword_interner.h"
#include "support/value_gen.h"

namespace {

using namespace vornix_core;

// Measures encoding and decoding of values, building of datom keys, and interning, finding and
// copying keywords. The value benchmarks draw 4096 values from a generator with a fixed seed, so
// they work on the same mix; the interner ones use generated keywords. Inputs are prepared before
// each timed loop, and rates are reported per value or keyword, except for the copy, which is
// timed as a whole.
std::vector<Value> mixed_values(std::size_t n) {
  vornix_test::ValueGen gen(1);
  std::vector<Value> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(gen.value());
  return out;
}

void BM_EncodeValue(benchmark::State& state) {
  auto values = mixed_values(4096);
  ByteBuffer buf;
  for (auto _ : state) {
    // Without this the buffer would grow with each pass instead of holding one batch.
    buf.clear();
    for (const auto& v : values) encode_into(v, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK(BM_EncodeValue);

void BM_DecodeValue(benchmark::State& state) {
  auto values = mixed_values(4096);
  std::vector<ByteBuffer> encoded;
  // Encoding is done ahead, one buffer per value, so the loop times decoding alone.
  for (const auto& v : values) encoded.push_back(encode_value(v));
  for (auto _ : state) {
    for (const auto& e : encoded) benchmark::DoNotOptimize(decode_value(e));
  }
  state.SetItemsProcessed(state.iterations() * encoded.size());
}
BENCHMARK(BM_DecodeValue);

void BM_DatomKeyEavt(benchmark::State& state) {
  auto values = mixed_values(4096);
  ByteBuffer buf;
  for (auto _ : state) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      buf.clear();
      // Built inside the loop, so constructing the datom counts along with its key. The entity and
      // transaction vary with i while the attribute stays fixed.
      Datom d{EntityId(i), EntityId(70), values[i], EntityId::tx_entity(i), true};
      d.append_key(Index::Eavt, buf);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK(BM_DatomKeyEavt);

std::vector<Keyword> keywords(std::size_t n) {
  std::vector<Keyword> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The names are all distinct while the namespaces repeat every 50: i = 57 gives "ns7" and
    // "name57".
    out.push_back(Keyword::make("ns" + std::to_string(i % 50), "name" + std::to_string(i)));
  }
  return out;
}

void BM_InternNew(benchmark::State& state) {
  auto kws = keywords(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh interner per iteration makes each keyword new to it; its growth from empty and its
    // destruction are timed too.
    KeywordInterner in;
    for (const auto& k : kws) benchmark::DoNotOptimize(in.intern(k));
  }
  state.SetItemsProcessed(state.iterations() * kws.size());
}
BENCHMARK(BM_InternNew)->Arg(10000);

void BM_InternerGet(benchmark::State& state) {
  auto kws = keywords(static_cast<std::size_t>(state.range(0)));
  KeywordInterner in;
  // Filled before timing, so each get below finds its keyword.
  for (const auto& k : kws) in.intern(k);
  for (auto _ : state) {
    for (const auto& k : kws) benchmark::DoNotOptimize(in.get(k));
  }
  state.SetItemsProcessed(state.iterations() * kws.size());
}
BENCHMARK(BM_InternerGet)->Arg(10000);

void BM_InternerCopy(benchmark::State& state) {
  auto kws = keywords(100000);
  KeywordInterner in;
  for (const auto& k : kws) in.intern(k);
  for (auto _ : state) {
    // The copy is destroyed at the end of each iteration, so the time covers both copying and
    // release of an interner with 100,000 keywords.
    KeywordInterner copy = in;
    benchmark::DoNotOptimize(copy.size());
  }
}
BENCHMARK(BM_InternerCopy);

}  // namespace

BENCHMARK_MAIN();
