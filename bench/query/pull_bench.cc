// Pulling a three-level nested pattern from each of 10,000 entities, beside the floor: the same
// walk done directly on the indexes, one EAVT prefix scan per entity reached, reading the same
// values without building anything. Target: pull at least half the floor's entities per second.
//
// Each person has a name, an age and two friends; the pattern reads the person's name and age,
// each friend's name, and each friend's friends' names: seven entities per pulled one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/key_prefix.h"
#include "query/pull.h"
#include "query/pull_fixture.h"

namespace {

using namespace vornix_query::testing;
using vornix_core::Datom;
using vornix_core::Index;
using vornix_core::Value;
using vornix_query::Edn;

constexpr std::uint64_t kPeople = 10000;

const vornix_db::Db& people() {
  static const vornix_db::Db db = [] {
    std::vector<Datom> facts;
    for (std::uint64_t i = 0; i < kPeople; ++i) {
      facts.push_back(fact(ent(i), kName, Value::make_str("Person number " + std::to_string(i))));
      facts.push_back(fact(ent(i), kAge, Value::make_long(static_cast<std::int64_t>(i % 90))));
      facts.push_back(fact(ent(i), kFriend, Value::make_ref(ent((i + 1) % kPeople))));
      facts.push_back(fact(ent(i), kFriend, Value::make_ref(ent((i + 7) % kPeople))));
    }
    vornix_db::Db out = people_db(facts);
    out.indexes();
    return out;
  }();
  return db;
}

// [:person/name :person/age {:person/friend [:person/name {:person/friend [:person/name]}]}]
Edn pattern() {
  return EV({EK("person/name"), EK("person/age"),
             EM({{EK("person/friend"), EV({EK("person/name"), EM({{EK("person/friend"), EV({EK("person/name")})}})})}})});
}

void BM_Pull(benchmark::State& state) {
  const vornix_db::Db& db = people();
  const Edn p = pattern();
  const vornix_db::read::ReadContext read;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kPeople; ++i) {
      auto out = vornix_query::pull::pull_with(db, p, ent(i), read);
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["entities_per_s"] =
      benchmark::Counter(static_cast<double>(kPeople), benchmark::Counter::kIsIterationInvariantRate);
}

// The values of one entity's scan that the pattern reads, and its friends.
std::size_t scan(const vornix_db::Db& db, vornix_core::EntityId e, std::vector<vornix_core::EntityId>* friends) {
  std::size_t read = 0;
  const auto prefix = vornix_db::key_prefix(Index::Eavt, e, std::nullopt, std::nullopt);
  for (const Datom& d : db.datoms_prefix(Index::Eavt, prefix)) {
    if (d.a == kName) {
      benchmark::DoNotOptimize(d.v.get_if<vornix_core::Str>()->view().size());
      ++read;
    } else if (d.a == kAge) {
      benchmark::DoNotOptimize(*d.v.get_if<std::int64_t>());
      ++read;
    } else if (d.a == kFriend && friends) {
      friends->push_back(*d.v.get_if<vornix_core::EntityId>());
    }
  }
  return read;
}

void BM_IndexWalkFloor(benchmark::State& state) {
  const vornix_db::Db& db = people();
  std::vector<vornix_core::EntityId> level1, level2;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kPeople; ++i) {
      level1.clear();
      std::size_t read = scan(db, ent(i), &level1);
      for (vornix_core::EntityId f : level1) {
        level2.clear();
        read += scan(db, f, &level2);
        for (vornix_core::EntityId g : level2) read += scan(db, g, nullptr);
      }
      benchmark::DoNotOptimize(read);
    }
  }
  state.counters["entities_per_s"] =
      benchmark::Counter(static_cast<double>(kPeople), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Pull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexWalkFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
