// Encode and decode throughput of the compact codec on a 10,000-row query result of mixed values,
// with a deep copy of the same value as the baseline of the run.
//
// The Python side of the same result (_roundtrip) is measured by roundtrip_bench.py beside this.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "protocol/codec.h"

namespace {

using vornix_protocol::Edn;

constexpr int kRows = 10000;
// Values per row: long, double, string, keyword, bool, nil, instant, uuid, entity id, and a
// two-entry map of keyword to long (counted as 5: the map, two keys, two values).
constexpr int kValuesPerRow = 9 + 5;

// The same rows every run: a fixed seed, and texts drawn from small pools as real results repeat.
Edn make_result() {
  std::mt19937_64 rng(7);
  static const char* kNames[] = {"alice", "bob", "carol", "dave", "eve", "mallory", "trent"};
  static const char* kAttrs[] = {"person/name", "person/age", "order/total", "order/status"};
  Edn::Items rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    Edn::Items row;
    row.push_back(Edn::make_long(static_cast<std::int64_t>(rng() % 1000000)));
    row.push_back(Edn::make_double(static_cast<double>(rng() % 100000) / 7.0));
    row.push_back(Edn::make_str(std::string(kNames[rng() % 7]) + "-" + std::to_string(i % 500)));
    row.push_back(Edn::keyword(kAttrs[rng() % 4]));
    row.push_back(Edn::make_bool(rng() % 2));
    row.push_back(Edn());
    row.push_back(Edn::make_tagged("inst", Edn::make_long(1700000000000 + static_cast<std::int64_t>(rng() % 1000000))));
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    row.push_back(Edn::make_tagged("uuid", Edn::make_str(hex)));
    row.push_back(Edn::make_tagged("eid", Edn::make_long(static_cast<std::int64_t>((2ull << 42) + i))));
    row.push_back(Edn::make_map({{Edn::keyword("a"), Edn::make_long(i)}, {Edn::keyword("b"), Edn::make_long(-i)}}));
    rows.push_back(Edn::make_vector(std::move(row)));
  }
  return Edn::make_vector(std::move(rows));
}

const Edn& result() {
  static const Edn r = make_result();
  return r;
}

void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * kRows * kValuesPerRow);
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}

void BM_CopyBaseline(benchmark::State& state) {
  const std::size_t bytes = vornix_protocol::encode_edn(result()).size();
  for (auto _ : state) {
    Edn copy = result();
    benchmark::DoNotOptimize(copy);
  }
  report(state, bytes);
}

void BM_Encode(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = vornix_protocol::encode_edn(result());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, bytes);
}

void BM_Decode(benchmark::State& state) {
  const auto encoded = vornix_protocol::encode_edn(result());
  for (auto _ : state) {
    auto v = vornix_protocol::decode_edn(encoded);
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  report(state, encoded.size());
}

BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
