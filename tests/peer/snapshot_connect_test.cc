// Connecting from a published snapshot against the scripted transactor.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "peer/peer_storage.h"
#include "peer/published_sample.h"
#include "store/fs_store.h"
#include "store/temp_dir.h"
#include "support/snapshot_writer.h"
#include "support/test_keyring.h"

namespace vornix_test {
namespace {

using vornix_peer::DiscoveredPeerStorage;
using vornix_peer::PeerStorage;

std::shared_ptr<PeerStorage> storage_at(const std::string& root) {
  return std::make_shared<DiscoveredPeerStorage>(*vornix_store::FsStore::open(root));
}

// Two results are nested: the outer one tells whether the task ran to its end, the inner one is
// what connect returned. Success becomes the text "connected", so a test that expects an error
// prints something readable. A connection made here is dropped on return.
std::string failure(ConnectConfig c) {
  auto r = vornix_runtime::block_on(Connection::connect(std::move(c)));
  if (!r) return "task: " + r.error().to_string();
  if (*r) return "connected";
  return r->error().to_string();
}

TEST(SnapshotConnect, StartsFromTheSnapshotAndFollowsTheReportsAfterIt) {
  TestTransactor tx;
  publish_sample(tx, 12);
  // Connects without being given storage, so its database serves as the reference that each
  // snapshot start has to match.
  auto replayed = connect(fast_config({tx.endpoint()}));
  ASSERT_TRUE(replayed.has_value());

  struct Case {
    std::string name;
    std::uint64_t basis;
    SnapshotOptions options;
  };
  // The transactor stands at 12, so the snapshots at 8, 5 and 12 leave 4, 7 and 0 reports to
  // apply. A report 13 published earlier would break the basis check of the cases after it.
  const std::vector<Case> cases = {
      {"behind the transactor", 8, {.keys_per_segment = 4}},
      {"encrypted", 5, {.keys_per_segment = 3, .encryption = SnapshotEncryption{.kek = key_bytes(1), .storage_key = key_bytes(2)}}},
      // Last: it publishes a further report.
      {"at the transactor's basis", 12, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    publish_snapshot(dir.path(), "orders", sample_db(c.basis), c.options);
    ConnectConfig config = fast_config({tx.endpoint()}).with_storage(storage_at(dir.path()));
    if (c.options.encryption) {
      auto keyring = std::make_shared<TestKeyring>();
      // This is the kek the snapshot was written with. The storage key, key_bytes(2), is not
      // handed to the config, so connect has to reach it through the kek.
      keyring->add("kek/storage", 1, key_bytes(1));
      config.keyring = keyring;
    }
    // The transactor is shared by the cases and has already seen the reference connection
    // subscribe, so only the increase counts.
    const std::size_t before = tx.count("Subscribe");
    auto conn = connect(std::move(config));
    ASSERT_TRUE(conn.has_value());
    // Resuming at the snapshot's basis proves that the snapshot was used. A full replay would end
    // with the same datoms.
    EXPECT_EQ(tx.requests().back().resume_basis_t, c.basis);
    EXPECT_EQ(tx.count("Subscribe"), before + 1);
    const vornix_db::Db db = (*conn)->db();
    EXPECT_EQ(db.basis_t, 12u);
    EXPECT_EQ(show(scan(db, vornix_core::Index::Eavt)), show(scan((*replayed)->db(), vornix_core::Index::Eavt)));
    EXPECT_EQ(show(scan(db, vornix_core::Index::Avet)), show(scan((*replayed)->db(), vornix_core::Index::Avet)));
    // Reports after connecting keep being applied over the snapshot.
    ReportWriter w;
    // A new writer has to go through reports 1 to 12 first, so that report 13 continues from the
    // state they leave in it. The datoms themselves are not needed.
    for (std::uint64_t t = 1; t <= 12; ++t) (void)w.datoms(sample_report(t, w));
    if (c.basis == 12) {
      tx.publish_report(13, 13000, w.datoms(sample_report(13, w)));
      // The report is applied in the background, so the test polls for the new basis. The
      // comparison is then with sample_db(13), as the reference connection may not have caught up
      // yet.
      ASSERT_TRUE(eventually([&] { return (*conn)->db().basis_t == 13; }));
      EXPECT_EQ(show(scan((*conn)->db(), vornix_core::Index::Eavt)),
                show(scan(sample_db(13), vornix_core::Index::Eavt)));
    }
  }
}

// The two failures happen at different stages. A snapshot at 8 is found too new only after the
// transactor, at 5, has answered a Subscribe, while a missing key stops the load before that.
TEST(SnapshotConnect, Failures) {
  TestTransactor tx;
  publish_sample(tx, 5);
  TempDir dir;
  publish_snapshot(dir.path(), "orders", sample_db(8));
  EXPECT_EQ(failure(fast_config({tx.endpoint()}).with_storage(storage_at(dir.path()))),
            "protocol error: published snapshot basis 8 is newer than transactor basis 5");

  TempDir encrypted;
  publish_snapshot(encrypted.path(), "orders", sample_db(3), {.encryption = SnapshotEncryption{.kek_id = "kek/orders"}});
  EXPECT_EQ(failure(fast_config({tx.endpoint()}).with_storage(storage_at(encrypted.path()))),
            "database \"orders\" is encrypted under key kek/orders; no storage key is configured");
  EXPECT_EQ(tx.count("Subscribe"), 1u);  // a failed load subscribes nowhere
}

// Counts every read, so a test can see storage was never touched.
class CountingStorage final : public PeerStorage {
 public:
  // Atomic because the reads may run on a runtime thread while the test thread looks at the count.
  std::atomic<int> reads{0};
  vornix_peer::StorageRead get_blob(const vornix_store::BlobId&) override {
    ++reads;
    // An empty optional means that nothing is stored, which connect accepts as a fresh start and
    // not as an error.
    co_return std::nullopt;
  }
  vornix_peer::StorageRead get_peer_root(const std::string&) override {
    ++reads;
    co_return std::nullopt;
  }
};

TEST(SnapshotConnect, NoEndpointsFailsBeforeStorageIsRead) {
  auto storage = std::make_shared<CountingStorage>();
  EXPECT_EQ(failure(fast_config({}).with_storage(storage)), "protocol error: no endpoints configured");
  EXPECT_EQ(storage->reads.load(), 0);
}

TEST(SnapshotConnect, EmptyStorageStartsFromBasisZero) {
  TestTransactor tx;
  publish_sample(tx, 3);
  auto storage = std::make_shared<CountingStorage>();
  auto conn = connect(fast_config({tx.endpoint()}).with_storage(storage));
  ASSERT_TRUE(conn.has_value());
  // With no root record there is nothing to resume from, so reports 1 to 3 all come from the
  // transactor.
  EXPECT_EQ(tx.requests().back().resume_basis_t, 0u);
  EXPECT_EQ((*conn)->db().basis_t, 3u);
  EXPECT_EQ(storage->reads.load(), 2);  // the key manifest and the root record
}

TEST(SnapshotConnect, AFailedConnectReleasesTheCacheDirectory) {
  TempDir dir;
  publish_snapshot(dir.path(), "orders", sample_db(3), {.version = 6});
  // The same directory is used for the whole test, even once the storage changes to `ok`. It is
  // claimed by with_storage_cache, before any connect, so has_value() on the config tells whether
  // it was free.
  const vornix_store::segment_cache::SegmentCacheConfig cache{dir / "cache", 1 << 20, 1 << 16};
  TestTransactor tx;
  publish_sample(tx, 3);
  // The second attempt can claim the directory only if the failed first connect has let go of it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto config = fast_config({tx.endpoint()}).with_storage_cache(storage_at(dir.path()), cache);
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_EQ(failure(std::move(*config)), "storage format 6 is newer than supported format 5");
  }
  // A connect that is dropped while it waits for the handshake lets the directory go as well.
  TempDir ok;
  publish_snapshot(ok.path(), "orders", sample_db(3), {.keys_per_segment = 2});
  // Leaves the next Subscribe unanswered, which holds the connect in its handshake.
  tx.queue_subscribe_fault({.silent = true});
  {
    auto config = fast_config({tx.endpoint()}).with_storage_cache(storage_at(ok.path()), cache);
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    auto pending = vornix_runtime::spawn(Connection::connect(std::move(*config)));
    // Waits until the Subscribe has arrived, as an earlier cancel could hit the task before it
    // reached the handshake.
    ASSERT_TRUE(tx.wait_for([](const auto& log) { return log.size() >= 1 && log.back().method == "Subscribe"; }));
    // Cancelling only asks the task to stop. Waiting for it afterwards makes sure it has ended
    // before the directory is claimed again.
    pending.cancel();
    (void)pending.wait();
  }
  auto again = fast_config({tx.endpoint()}).with_storage_cache(storage_at(ok.path()), cache);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  // The silent fault was used up by the cancelled connect, so this one is answered.
  auto conn = connect(std::move(*again));
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ((*conn)->db().basis_t, 3u);

  // A live connection owns the directory; dropping it frees the directory at once.
  auto busy = fast_config({tx.endpoint()}).with_storage_cache(storage_at(ok.path()), cache);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().to_string().starts_with("segment cache directory is already owned: "))
      << busy.error().to_string();
  // The claim that follows is made once, without polling, so the release has to be complete when
  // reset() returns.
  conn->reset();
  EXPECT_TRUE(fast_config({tx.endpoint()}).with_storage_cache(storage_at(ok.path()), cache).has_value());
}

}  // namespace
}  // namespace vornix_test
