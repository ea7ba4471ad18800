// Sealing and reading protected values. The cipher alone (seal_deterministic and
// open_deterministic of the same padded plaintext) is the baseline of seal_value and open_value:
// the difference is the price of the schema checks, the plaintext codec and the associated data.
// A hydrate that hits the cache is compared with one that must open (open_value).
#include <benchmark/benchmark.h>

#include <memory>

#include "core/seal_plaintext.h"
#include "crypt/seal.h"
#include "db/hydrator.h"

namespace {

using namespace vornix_db::protect;
using vornix_core::EntityId;
using vornix_core::ProtectionClass;
using vornix_core::ProtectionEntry;
using vornix_core::ProtectionTimeline;

const EntityId kClass(500), kAttr(600);

struct Fixture {
  Schema schema;
  KeyMap keys;
  KeywordInterner interner;
  Value plain = Value::make_str("alice@example.com");
  Value sealed;

  Fixture() {
    ProtectionClass c;
    c.id = kClass;
    c.key_id = "bench-key";
    c.current_epoch = 1;
    schema.insert_class(c);
    schema.insert({kAttr, ValueType::Str});
    schema.set_protection(kAttr, ProtectionTimeline{{ProtectionEntry{1, kClass}}});
    std::array<std::uint8_t, 32> raw{};
    raw[0] = 1;
    keys[{kClass, 1}] = std::make_shared<const vornix_crypt::SecretKey>(raw);
    sealed = *seal_value(schema, keys, kAttr, plain, interner);
  }
  const vornix_crypt::SecretKey& key() const { return *keys.begin()->second; }
};

void BM_SealDeterministicBaseline(benchmark::State& state) {
  Fixture f;
  const auto plaintext = *vornix_core::encode_seal_plaintext(f.plain, f.interner);
  const auto aad = seal_aad("bench-key", 1, kAttr, ValueType::Str);
  for (auto _ : state) benchmark::DoNotOptimize(vornix_crypt::seal_deterministic(f.key(), aad, plaintext));
}
BENCHMARK(BM_SealDeterministicBaseline);

void BM_SealValueShortString(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(seal_value(f.schema, f.keys, kAttr, f.plain, f.interner));
}
BENCHMARK(BM_SealValueShortString);

void BM_OpenDeterministicBaseline(benchmark::State& state) {
  Fixture f;
  const auto aad = seal_aad("bench-key", 1, kAttr, ValueType::Str);
  const auto body = f.sealed.get_if<vornix_core::Sealed>()->body;
  for (auto _ : state) benchmark::DoNotOptimize(vornix_crypt::open_deterministic(f.key(), aad, body.span()));
}
BENCHMARK(BM_OpenDeterministicBaseline);

void BM_OpenValueShortString(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(open_value(f.schema, f.keys, kAttr, *f.sealed.get_if<vornix_core::Sealed>(), f.interner));
}
BENCHMARK(BM_OpenValueShortString);

void BM_HydrateCacheHit(benchmark::State& state) {
  Fixture f;
  const Hydrator h(f.keys);
  (void)h.hydrate(f.schema, f.interner, kAttr, EntityId(1), f.sealed);
  for (auto _ : state) benchmark::DoNotOptimize(h.hydrate(f.schema, f.interner, kAttr, EntityId(1), f.sealed));
}
BENCHMARK(BM_HydrateCacheHit);

}  // namespace

BENCHMARK_MAIN();
