#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/hydrator.h"
#include "protect_fixture.h"

namespace vornix_db::protect {
namespace {

using namespace vornix_test;

// Readers share one hydrator while its cache fills, clears and refills: every reader must get
// the right value for every input, whether it hit, missed, or raced another reader's store.
TEST(HydratorConcurrency, SharedCacheAnswersEveryReaderCorrectly) {
  const Schema schema = protect_schema();
  const KeyMap keys = all_keys();
  const EntityId attr(kTyped + 1);
  vornix_core::KeywordInterner interner;
  const std::size_t n = Hydrator::kCacheLimit + 50;
  std::vector<Value> sealed;
  for (std::size_t i = 0; i < n; ++i) {
    sealed.push_back(*seal_value(schema, keys, attr, Value::make_long(std::int64_t(i)), interner));
  }
  const Hydrator h(keys);
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (k * (2 * t + 1) + t * 977) % n;  // a different order per reader
        auto got = h.hydrate(schema, interner, attr, EntityId(1), sealed[i]);
        if (!got || !(*got == Hydrated(Value::make_long(std::int64_t(i))))) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(h.cache_size(), Hydrator::kCacheLimit);
}

}  // namespace
}  // namespace vornix_db::protect
