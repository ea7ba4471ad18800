// What sets the memory store apart from the shared contract.
#include <gtest/gtest.h>

#include "store/digest.h"
#include "store/memory_store.h"
#include "support/run_store_task.h"

namespace vornix_store {
namespace {

using vornix_test::run_store_task;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MemoryStore, AnyTextNamesARootAndEveryNameIsListed) {
  MemoryStore store;
  // The last name is built with an explicit length of 4, since a plain literal would end at its
  // NUL and leave just "n".
  for (std::string name : std::vector<std::string>{"", "x.lock", "a/b", "db:x.TMP", std::string("n\0ul", 4)}) {
    auto v = bytes_of("v");
    EXPECT_TRUE(run_store_task(store.cas_root(name, std::nullopt, v))) << name;
    EXPECT_EQ(*run_store_task(store.get_root(name)), v) << name;
  }
  // The empty prefix matches all names, and they come back in byte order, not in order of
  // insertion: "x.lock" went in second and is listed last.
  EXPECT_EQ(*run_store_task(store.list_roots("")),
            (std::vector<std::string>{"", "a/b", "db:x.TMP", std::string("n\0ul", 4), "x.lock"}));
}

TEST(MemoryStore, ListIsASnapshotOfTheCall) {
  MemoryStore store;
  auto a = *run_store_task(store.put(bytes_of("a")));
  auto listing = *run_store_task(store.list());
  // Stored after list() has returned, so the listing must still yield a alone and then end.
  run_store_task(store.put(bytes_of("b")));
  auto first = run_store_task(listing.next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, a);
  EXPECT_FALSE(run_store_task(listing.next()).has_value());
}

TEST(MemoryStore, ModifiedAtIsAlwaysNothing) {
  MemoryStore store;
  auto id = *run_store_task(store.put(bytes_of("a")));
  EXPECT_EQ(*run_store_task(store.modified_at(id)), std::nullopt);
  // This blob was never put, and asking about it gives an empty answer, not an error.
  EXPECT_EQ(*run_store_task(store.modified_at(digest(bytes_of("b")))), std::nullopt);
}

TEST(MemoryStore, StoresShareNothing) {
  MemoryStore one, two;
  auto id = *run_store_task(one.put(bytes_of("a")));
  EXPECT_EQ(*run_store_task(two.get(id)), std::nullopt);
}

TEST(MemoryStore, AsAnyRecoversTheStore) {
  MemoryStore store;
  // The cast throws unless the any holds exactly a MemoryStore pointer.
  EXPECT_EQ(std::any_cast<MemoryStore*>(store.as_any()), &store);
}

}  // namespace
}  // namespace vornix_store
