// A local peer opened through the facade with direct storage: every refusal on the way from the
// transactor's storage description to an opened store and cache, and a peer that starts from the
// published snapshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ffi/handles.h"
#include "peer/published_sample.h"
#include "store/temp_dir.h"
#include "support/snapshot_writer.h"

namespace vornix_ffi {
namespace {

namespace pb = vornix_protocol::pb;
using vornix_store::segment_cache::SegmentCacheConfig;
using vornix_test::TempDir;
using vornix_test::TestTransactor;

// Leaving out the second argument asks for direct storage, so a test that wants a peer without it
// must pass std::nullopt. The database name is fixed to "orders", the name the snapshots below are
// published under.
FfiResult<PeerHandle> connect_local(std::vector<std::string> endpoints,
                                    std::optional<DirectStorage> direct = DirectStorage{}) {
  return vornix_test::block(PeerHandle::connect_local(std::move(endpoints), "orders", std::nullopt, std::nullopt,
                                                      std::move(direct)));
}

// "kind message" of a failed connect, or "connected".
std::string outcome(const FfiResult<PeerHandle>& r) {
  if (r) return "connected";
  // The kind is written as its enumerator's number, so the expected strings depend on the order of
  // FfiErrorKind. A connect without endpoints, which is a ConnectionFailed, reads "0 at least one
  // transactor endpoint is required".
  return std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().message;
}

// Returning the filled message lets a row of a case table build its description in one expression.
pb::StorageConnection description(const std::function<void(pb::StorageConnection&)>& fill) {
  pb::StorageConnection c;
  fill(c);
  return c;
}

// The directory is the parent of the store: the peer looks in data_dir + "/store", so the tests
// must publish their snapshots there.
pb::StorageConnection filesystem(const std::string& data_dir) {
  return description([&](auto& c) { c.mutable_filesystem()->set_data_dir(data_dir); });
}

// Renders the datoms as text rows in the order the peer returned them, so comparing two peers with
// EXPECT_EQ covers both content and order. The read is capped at 1,000,000 datoms.
std::vector<std::string> eavt(const PeerHandle& peer) {
  auto db = vornix_test::block(peer.db());
  EXPECT_TRUE(db) << db.error().message;
  auto datoms = vornix_test::block(db->datoms(0, {}, 1'000'000));
  EXPECT_TRUE(datoms) << datoms.error().message;
  std::vector<std::string> rows;
  for (const auto& d : *datoms) {
    const auto v = d.v.to_bytes();
    rows.push_back(std::to_string(d.e) + " " + std::to_string(d.a) + " " + std::string(v.begin(), v.end()) + " " +
                   std::to_string(d.tx) + (d.added ? "" : " retracted"));
  }
  return rows;
}

TEST(ConnectLocalDirectStorage, RefusalsOnTheWayToTheStore) {
  TempDir empty;
  struct Case {
    std::string name;
    std::optional<pb::StorageConnection> storage;
    std::string want;  // the whole outcome, or its beginning when it ends in "..."
  };
  // Each S3 row supplies just one of the two keys, so the message has to name the one left out.
  const std::vector<Case> cases = {
      {"no description", std::nullopt, "7 transactor returned no direct-storage backend"},
      {"memory", description([](auto& c) { c.mutable_memory(); }),
       "7 memory storage is confined to the transactor process"},
      {"S3 without an access key id",
       description([](auto& c) { c.mutable_s3()->set_secret_access_key("s"); }),
       "7 S3 storage info omitted the read-only access key id"},
      {"S3 without a secret access key",
       description([](auto& c) { c.mutable_s3()->set_access_key_id("k"); }),
       "7 S3 storage info omitted the read-only secret access key"},
      {"a plug-in that was never loaded",
       description([](auto& c) {
         c.mutable_plugin()->set_kind("vxtest-absent");
         c.mutable_plugin()->set_config_json("{}");
       }),
       "7 storage backend \"vxtest-absent\" is not available; install and load its plugin"},
      {"a plug-in configuration that is not JSON",
       description([](auto& c) {
         c.mutable_plugin()->set_kind("vxtest-absent");
         // The kind is as absent as in the row above, yet the configuration error is expected: the
         // configuration is parsed before the backend is looked up.
         c.mutable_plugin()->set_config_json("{");
       }),
       "7 invalid \"vxtest-absent\" storage config: ..."},
      {"a plug-in configuration with a number beyond a double",
       description([](auto& c) {
         c.mutable_plugin()->set_kind("vxtest-absent");
         // 1e999 is well-formed JSON but exceeds the largest double, about 1.8e308, so it has to
         // be refused instead of turning into infinity.
         c.mutable_plugin()->set_config_json(R"({"x": 1e999})");
       }),
       "7 invalid \"vxtest-absent\" storage config: JSON number out of range"},
      {"a directory without a store", filesystem(empty.path()),
       "7 the transactor's local storage at " + empty.path() + "/store is not reachable from this process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transactor for each case keeps the Subscribe count below limited to that case's own
    // connect.
    TestTransactor tx;
    vornix_test::publish_sample(tx, 3);
    if (c.storage) tx.set_storage_info(*c.storage);
    const std::string got = outcome(connect_local({tx.endpoint()}));
    if (c.want.ends_with("...")) {
      // Dropping the three dots leaves the prefix to match, here up to "storage config: ", so the
      // parser's own wording is not pinned. The ends_with test guarantees that the subtraction
      // cannot wrap.
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(tx.count("Subscribe"), 0u) << "nothing is subscribed after a storage failure";
  }
}

TEST(ConnectLocalDirectStorage, StorageIsAskedForOnlyWhenRequested) {
  TestTransactor tx;
  vornix_test::publish_sample(tx, 3);
  // A peer that asks for storage is refused on this description, so a successful connect shows
  // that it was not consulted.
  tx.set_storage_info(description([](auto& c) { c.mutable_memory(); }));
  // Direct storage is requested here by default, but the empty endpoint list is refused first, so
  // this call adds nothing to the count checked below.
  EXPECT_EQ(outcome(connect_local({})), "0 at least one transactor endpoint is required");
  EXPECT_EQ(outcome(connect_local({tx.endpoint()}, std::nullopt)), "connected");
  EXPECT_EQ(tx.count("GetStorageInfo"), 0u);
}

TEST(ConnectLocalDirectStorage, StartsFromTheSnapshotAndFollowsTheReportsAfterIt) {
  TestTransactor tx;
  vornix_test::publish_sample(tx, 12);
  TempDir data;
  // The snapshot stops at 8 while the transactor has published up to 12, so the direct peer must
  // take the rest from the stream to match the replaying one.
  vornix_test::publish_snapshot(data.path() + "/store", "orders", vornix_test::sample_db(8), {.keys_per_segment = 4});
  tx.set_storage_info(filesystem(data.path()));

  // This peer gets no storage and serves as the reference. It connects first so that the last
  // recorded request below belongs to the direct peer.
  auto replayed = connect_local({tx.endpoint()}, std::nullopt);
  ASSERT_TRUE(replayed) << replayed.error().message;
  auto direct = connect_local({tx.endpoint()});
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(tx.requests().back().resume_basis_t, 8u) << "the stream is followed from the snapshot's basis";
  const auto rows = eavt(*direct);
  // Without this check, two peers that both came up empty would compare equal and pass.
  EXPECT_FALSE(rows.empty());
  EXPECT_EQ(rows, eavt(*replayed));
}

TEST(ConnectLocalDirectStorage, SegmentCache) {
  TestTransactor tx;
  vornix_test::publish_sample(tx, 6);
  TempDir data, cache;
  vornix_test::publish_snapshot(data.path() + "/store", "orders", vornix_test::sample_db(6), {.keys_per_segment = 2});
  tx.set_storage_info(filesystem(data.path()));
  // Both configurations and the later connects share one cache directory, which the ownership
  // checks below rely on.
  auto cached = [&](std::uint64_t capacity, std::uint64_t memory) {
    return DirectStorage{SegmentCacheConfig{cache.path(), capacity, memory}};
  };

  EXPECT_EQ(outcome(connect_local({tx.endpoint()}, cached(0, 0))), "7 cache capacity must be non-zero");
  // The memory part counts against the total, so 2048 in memory does not fit a capacity of 1024.
  EXPECT_EQ(outcome(connect_local({tx.endpoint()}, cached(1024, 2048))), "7 memory cache exceeds total capacity");
  // Both bad configurations are refused before the peer subscribes.
  EXPECT_EQ(tx.count("Subscribe"), 0u);

  // A memory share of zero is accepted; only the total capacity has to be non-zero.
  auto first = connect_local({tx.endpoint()}, cached(1 << 20, 0));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(std::filesystem::exists(cache.path() + "/objects")) << "segments went through the cache";
  // The first peer is still open and holds the directory, so a second one with the same path is
  // refused. The rest of the message is left unchecked.
  const std::string second = outcome(connect_local({tx.endpoint()}, cached(1 << 20, 0)));
  EXPECT_TRUE(second.starts_with("7 segment cache directory is already owned: ")) << second;
  // Closing has to release the directory even though the handle itself is still in scope;
  // otherwise the next connect would fail like the second one.
  first->close();
  auto again = connect_local({tx.endpoint()}, cached(1 << 20, 0));
  ASSERT_TRUE(again) << again.error().message;
  // Snapshot and log both end at 6, so the reopened peer must hold as many datoms as a scan of the
  // sample database built in memory.
  EXPECT_EQ(eavt(*again).size(), vornix_test::scan(vornix_test::sample_db(6), vornix_core::Index::Eavt).size());
}

}  // namespace
}  // namespace vornix_ffi
