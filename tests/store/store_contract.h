// The behaviour every store shares, as one suite run over each store: instantiate it with
// INSTANTIATE_TEST_SUITE_P(Name, StoreContract, testing::Values(StoreFactory{...})).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/blob_store.h"
#include "store/digest.h"
#include "support/run_store_task.h"

namespace vornix_test {

// One store under test. The name becomes part of the test's name, so GoogleTest needs it to be
// unique in the suite and made of letters and digits.
struct StoreFactory {
  std::string name;
  // A new, empty store; the holder keeps whatever the store needs alive (e.g. a directory).
  std::function<std::shared_ptr<vornix_store::FullStore>(std::shared_ptr<void>& holder)> make;
  // Stores whose failed compare-and-set is a back-end error report the conflict's text after this
  // prefix; built-in stores report RootConflict itself.
  std::string conflict_prefix;
};

inline std::string factory_name(const testing::TestParamInfo<StoreFactory>& info) { return info.param.name; }

inline vornix_store::Bytes bytes_of(std::string_view s) { return vornix_store::Bytes(s.begin(), s.end()); }

// GoogleTest builds a new fixture for each test, so SetUp gives each one its own empty store. The
// helpers run a store task to its end and unwrap the result; they use EXPECT because ASSERT cannot
// be used in a function that returns a value.
class StoreContract : public testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override { store = GetParam().make(holder); }

  vornix_store::BlobId put(std::string_view s) {
    auto id = run_store_task(store->put(bytes_of(s)));
    EXPECT_TRUE(id) << id.error().to_string();
    return *id;
  }
  // An error is recorded as a test failure and then reads as an absent blob, so the caller can go
  // on comparing.
  std::optional<vornix_store::Bytes> get(const vornix_store::BlobId& id) {
    auto got = run_store_task(store->get(id));
    EXPECT_TRUE(got) << got.error().to_string();
    return got.value_or(std::nullopt);
  }
  // "ok" or the error's text.
  std::string cas(std::string_view name, std::optional<std::string_view> expected, std::string_view value) {
    std::optional<vornix_store::Bytes> want;
    // Absent and empty differ: nullopt expects that the root does not exist, while an empty string
    // expects a root that holds zero bytes.
    if (expected) want = bytes_of(*expected);
    auto data = bytes_of(value);
    auto r = run_store_task(store->cas_root(name, vornix_store::optional_view(want), data));
    if (r) return "ok";
    auto text = r.error().to_string();
    const auto& prefix = GetParam().conflict_prefix;
    // Strips the back end's wrapping so that one table of expected texts serves all stores: a
    // plug-in's text becomes plain "root CAS failed: ...". An error without the expected prefix is
    // marked unexpected and so cannot match an expected outcome by chance.
    if (!prefix.empty() && text.starts_with(prefix)) return text.substr(prefix.size());
    return prefix.empty() ? text : "unexpected: " + text;
  }
  // A store with no prefix must report the conflict by type; one with a prefix can be recognised
  // by its text alone. The concurrent test relies on this to tell a retry from a real failure.
  bool is_conflict(const vornix_store::StoreError& e) const {
    if (GetParam().conflict_prefix.empty()) return e.is<vornix_store::StoreError::RootConflict>();
    return e.to_string().starts_with(GetParam().conflict_prefix + "root CAS failed");
  }
  std::optional<std::string> root(std::string_view name) {
    auto r = run_store_task(store->get_root(name));
    EXPECT_TRUE(r) << r.error().to_string();
    // Two levels are unwrapped: the task may have failed, or it may have succeeded and found no
    // root. Both give nullopt, but the failure has been recorded above.
    if (!r || !*r) return std::nullopt;
    return std::string((*r)->begin(), (*r)->end());
  }
  // Keeps the order in which the store returned the names, because the order is part of what is
  // tested.
  std::vector<std::string> roots(std::string_view prefix) {
    auto r = run_store_task(store->list_roots(prefix));
    EXPECT_TRUE(r) << r.error().to_string();
    return r.value_or(std::vector<std::string>{});
  }
  // A multiset, so that an id listed twice shows up as a difference instead of merging with its
  // twin.
  std::multiset<std::string> listed() {
    std::multiset<std::string> ids;
    auto listing = run_store_task(store->list());
    EXPECT_TRUE(listing) << listing.error().to_string();
    if (!listing) return ids;
    // An empty optional ends the listing. An item that holds an error fails the test, but the loop
    // goes on to the next one.
    while (auto item = run_store_task(listing->next())) {
      EXPECT_TRUE(*item) << item->error().to_string();
      if (*item) ids.insert((*item)->text());
    }
    return ids;
  }

  // Declared before store, because members are destroyed in reverse order: the store goes first,
  // while its directory still exists.
  std::shared_ptr<void> holder;
  std::shared_ptr<vornix_store::FullStore> store;
};

TEST_P(StoreContract, PutGetContainsAndDelete) {
  auto id = put("hello");
  EXPECT_EQ(id, vornix_store::digest(bytes_of("hello")));
  // The digest is pinned as text, since a changed hash function would still agree with itself in
  // the comparison above.
  EXPECT_EQ(id.text(), "ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f");
  EXPECT_EQ(put("hello"), id);
  EXPECT_EQ(get(id), bytes_of("hello"));
  EXPECT_EQ(run_store_task(store->contains(id)), true);

  // An empty blob is a stored value of zero bytes, which get must tell apart from an absent one.
  auto empty = put("");
  EXPECT_EQ(get(empty), bytes_of(""));

  auto other = vornix_store::digest(bytes_of("never stored"));
  EXPECT_EQ(get(other), std::nullopt);
  EXPECT_EQ(run_store_task(store->contains(other)), false);

  ASSERT_TRUE(run_store_task(store->delete_blob(id)));
  EXPECT_EQ(get(id), std::nullopt);
  EXPECT_EQ(run_store_task(store->contains(id)), false);
  EXPECT_TRUE(run_store_task(store->delete_blob(id))) << "deleting an absent blob succeeds";
}

TEST_P(StoreContract, PutIfAbsentReturnsTheDigest) {
  auto bytes = bytes_of("once");
  auto first = run_store_task(store->put_if_absent(bytes));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, vornix_store::digest(bytes));
  // The second call finds the blob in place and must still return its digest, as the first call
  // did.
  auto second = run_store_task(store->put_if_absent(bytes));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(get(*first), bytes);
}

TEST_P(StoreContract, LargeBlobRoundTrips) {
  // The shift binds tighter than the or: 1048576 | 77 is 1048653, just over 1 MiB and not a
  // multiple of a usual block size.
  std::string big(1 << 20 | 77, '\0');
  // The product alone repeats every 256 bytes. The shifted term adds one for each 512 bytes, so
  // byte 0 is 0 and byte 512 is 1, and neighbouring blocks that were swapped or repeated are
  // noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  auto id = put(big);
  EXPECT_EQ(get(id), bytes_of(big));
}

TEST_P(StoreContract, ListYieldsEveryStoredIdOnce) {
  EXPECT_TRUE(listed().empty());
  std::multiset<std::string> want;
  for (int i = 0; i < 150; ++i) want.insert(put("blob " + std::to_string(i)).text());
  // Stores a blob that is already there; its id must still be listed once.
  put("blob 7");
  EXPECT_EQ(listed(), want);
}

TEST_P(StoreContract, CompareAndSetSequence) {
  struct Step {
    std::string name;
    std::optional<std::string> expected;
    std::string value;
    std::string outcome;
  };
  // The steps build on each other, so their order matters. The first makes r hold v1, bytes 118
  // and 49, and the second then fails because it expects no root. Setting v1 to v1 succeeds, v1 to
  // v2 succeeds, and the next step still expects v1 and fails against 118 and 50. Root e shows
  // that an existing empty value is Some([]), not None.
  const std::vector<Step> steps = {
      {"r", std::nullopt, "v1", "ok"},
      {"r", std::nullopt, "x", "root CAS failed: expected None, actual Some([118, 49])"},
      {"other", std::string("zz"), "x", "root CAS failed: expected Some([122, 122]), actual None"},
      {"r", std::string("v1"), "v1", "ok"},
      {"r", std::string("v1"), "v2", "ok"},
      {"r", std::string("v1"), "v3", "root CAS failed: expected Some([118, 49]), actual Some([118, 50])"},
      {"e", std::nullopt, "", "ok"},
      {"e", std::nullopt, "x", "root CAS failed: expected None, actual Some([])"},
      {"e", std::string(""), "y", "ok"},
  };
  for (const auto& s : steps) EXPECT_EQ(cas(s.name, s.expected, s.value), s.outcome) << s.name << " -> " << s.value;
  EXPECT_EQ(root("r"), "v2") << "a failed CAS changes nothing";
  EXPECT_EQ(root("e"), "y");
  EXPECT_EQ(root("other"), std::nullopt);
}

TEST_P(StoreContract, DeleteRoot) {
  EXPECT_TRUE(run_store_task(store->delete_root("absent")));
  ASSERT_EQ(cas("db:x", std::nullopt, "1"), "ok");
  ASSERT_TRUE(run_store_task(store->delete_root("db:x")));
  EXPECT_EQ(root("db:x"), std::nullopt);
  // After a delete the name counts as absent again, so a set that expects no root succeeds.
  EXPECT_EQ(cas("db:x", std::nullopt, "2"), "ok");
  EXPECT_EQ(root("db:x"), "2");
}

TEST_P(StoreContract, ListRootsByPrefixInBytewiseOrder) {
  // Created out of order on purpose. Z (0x5A) sorts before a (0x61), and the name starting with
  // 0xC3 sorts last among the db: names, which holds only if bytes compare as unsigned. The bare
  // db lacks the colon, so the prefix db: leaves it out.
  for (std::string name : {"db:b", "meta:a", "db:a", "db", "db:\xC3\xA9", "db:Z"}) {
    ASSERT_EQ(cas(name, std::nullopt, "v"), "ok") << name;
  }
  EXPECT_EQ(roots("db:"), (std::vector<std::string>{"db:Z", "db:a", "db:b", "db:\xC3\xA9"}));
  EXPECT_EQ(roots(""), (std::vector<std::string>{"db", "db:Z", "db:a", "db:b", "db:\xC3\xA9", "meta:a"}));
  EXPECT_EQ(roots("zzz"), std::vector<std::string>{});
}

// Compare-and-set increments from many threads: each retried conflict reads the current value
// again, so no increment is lost exactly when the store's compare and replace are one step.
TEST_P(StoreContract, ConcurrentIncrementsAreNeverLost) {
  constexpr int kThreads = 8, kIncrements = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        for (;;) {
          auto current = run_store_task(store->get_root("counter"));
          if (!current) return;
          // A missing counter counts as 0, and the same absent value is then passed as the
          // expectation, so just one thread can create the root.
          long n = *current ? std::stol(std::string((*current)->begin(), (*current)->end())) : 0;
          auto next = bytes_of(std::to_string(n + 1));
          auto r = run_store_task(store->cas_root("counter", vornix_store::optional_view(*current), next));
          if (r) break;
          // Any other error ends this thread early; the total then falls short of 8 * 40 = 320 and
          // the check at the end reports it.
          if (!is_conflict(r.error())) return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(root("counter"), std::to_string(kThreads * kIncrements));
}

// Concurrent writers of one blob and readers of it: a reader sees the blob absent or whole.
TEST_P(StoreContract, ConcurrentPutsOfOneBlobNeverShowAPartialBlob) {
  std::string big(256 * 1024, 'q');
  auto id = vornix_store::digest(bytes_of(big));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> writers;
  // Started before the writers, so that it can also meet the blob while it is absent, which is
  // allowed. Failures are counted in an atomic and checked on the main thread.
  std::thread reader([&] {
    while (!done.load()) {
      auto got = run_store_task(store->get(id));
      if (!got || (*got && **got != bytes_of(big))) ++bad;
    }
  });
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&] {
      auto r = run_store_task(store->put(bytes_of(big)));
      if (!r || *r != id) ++bad;
    });
  }
  // The writers are joined before done is set, so the reader keeps reading for as long as any put
  // is running.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(get(id), bytes_of(big));
  // Six puts of the same bytes must leave a single entry, with no leftover from a put that lost
  // the race.
  EXPECT_EQ(listed(), std::multiset<std::string>{id.text()});
}

}  // namespace vornix_test
