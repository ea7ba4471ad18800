/*
 * Publishes sample database values into temporary filesystem stores, loads them again through the
 * peer's snapshot loader, and compares the result with the source or with an expected error. The
 * helpers share no store handle: writer, loader and the helpers that alter a store each open the
 * same directory, so what a load returns has to come from the files. The publish call has to come
 * first, since the altering helpers rewrite roots and blobs that it left behind. A load ends in
 * one of three ways, a value, no snapshot or an error, and the tests are split along these lines.
 * The last test skips root record and metadata and reads the keys of one index directly.
 */
#include "peer/snapshot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peer/snapshot_fixture.h"
#include "runtime/spawn.h"
#include "store/fs_store.h"
#include "store/temp_dir.h"
#include "support/run_store_task.h"
#include "support/snapshot_writer.h"
#include "support/test_keyring.h"

namespace vornix_test {
namespace {

using vornix_peer::DiscoveredPeerStorage;
using vornix_peer::IndexKeys;
using vornix_peer::load_index_keys;
using vornix_peer::load_snapshot;
using vornix_peer::PeerStorage;
using vornix_store::BlobId;

// Each call builds equal parameters, so a test can encrypt with one copy and build the keyring
// from another. The two epochs differ (3 for the key-encryption key, 2 for the storage key), so
// taking one for the other would miss the keyring's entry.
SnapshotEncryption encryption() {
  SnapshotEncryption e;
  e.kek_id = "kek/orders";
  e.kek_epoch = 3;
  e.kek = key_bytes(40);
  e.epoch = 2;
  e.storage_key = key_bytes(90);
  return e;
}

// Only the key-encryption key goes into the keyring. The storage key is left out, so a load has to
// obtain it by unwrapping what the store holds.
std::shared_ptr<vornix_crypt::Keyring> keyring_for(const SnapshotEncryption& e) {
  auto k = std::make_shared<TestKeyring>();
  k->add(e.kek_id, e.kek_epoch, e.kek);
  return k;
}

std::shared_ptr<PeerStorage> storage_at(const std::string& root) {
  return std::make_shared<DiscoveredPeerStorage>(*vornix_store::FsStore::open(root));
}

using Loaded = std::expected<std::optional<vornix_db::Db>, vornix_peer::SnapshotError>;

// The outer dereference drops the task's own result; what remains is an error, an empty optional
// for "no snapshot", or a value. The database name is fixed, so tests must publish under "orders".
// Without a keyring the load acts for a peer that has no keys.
Loaded load(const std::string& root, std::shared_ptr<vornix_crypt::Keyring> keyring = nullptr) {
  return *vornix_runtime::block_on(load_snapshot(storage_at(root), std::move(keyring), "orders"));
}

// A root is replaced by compare-and-swap, which needs the value it expects to find, so the current
// one is read first. That way the helper can create a root in an empty store as well as overwrite
// a published one.
void set_root(const std::string& root, const std::string& name, std::string_view value) {
  auto store = *vornix_store::FsStore::open(root);
  auto current = *run_store_task(store->get_root(name));
  (void)*run_store_task(store->cas_root(name, vornix_store::optional_view(current),
                                        Bytes(value.begin(), value.end())));
}

Bytes blob_of(const std::string& root, const BlobId& id) {
  auto store = *vornix_store::FsStore::open(root);
  return **run_store_task(store->get(id));
}

// Stores `bytes` as a blob and points the published root record at it in place of the EAVT root.
BlobId repoint(const std::string& root, const PublishedSnapshot& p, const Bytes& bytes) {
  // The new bytes must differ from the EAVT root blob. The search below restarts at the front
  // after each replacement and ends only when the old id is gone from the record, which an equal
  // id would prevent. The other fields of the record stay as published.
  auto store = *vornix_store::FsStore::open(root);
  BlobId id = *run_store_task(store->put(bytes));
  std::string record = p.root_record;
  for (auto at = record.find(p.eavt_root.text()); at != std::string::npos; at = record.find(p.eavt_root.text())) {
    record.replace(at, p.eavt_root.text().size(), id.text());
  }
  set_root(root, "db:orders", record);
  return id;
}

// Leaves complete_history to the callers, because a snapshot published without history equals its
// source in everything compared here and still differs in that flag.
void expect_same_value(const vornix_db::Db& loaded, const vornix_db::Db& source) {
  EXPECT_EQ(loaded.basis_t, source.basis_t);
  EXPECT_EQ(loaded.next_user_sequence, source.next_user_sequence);
  EXPECT_EQ(show(scan(loaded, vornix_core::Index::Eavt)), show(scan(source, vornix_core::Index::Eavt)));
  EXPECT_EQ(show(scan(loaded, vornix_core::Index::Avet)), show(scan(source, vornix_core::Index::Avet)));
  // Stored datoms refer to keywords by interned id, so it is not enough that the same keywords
  // exist: each id below the source's next one must resolve to the same keyword.
  for (std::uint64_t id = 0; id < source.interner->next(); ++id) {
    EXPECT_EQ(loaded.interner->resolve(id), source.interner->resolve(id));
  }
  EXPECT_EQ(loaded.schema.attrs, source.schema.attrs);
}

TEST(Snapshot, LoadsWhatWasPublished) {
  // After twelve reports users 1 to 11 have lost their colour and gained a friend, and only user
  // 12 still has a colour. The current indexes therefore differ from the list of datoms ever
  // added.
  const vornix_db::Db source = sample_db(12);
  struct Case {
    std::string name;
    SnapshotOptions options;
    bool keyring = false;
  };
  const std::vector<Case> cases = {
      {"one segment-key blob", {}},
      {"an index manifest over segments", {.keys_per_segment = 5}},
      {"one key per segment", {.keys_per_segment = 1}},
      {"format 5 without history", {.version = 5}},
      {"encrypted", {.keys_per_segment = 7, .encryption = encryption()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps roots and blobs of the previous layout from satisfying
    // this load.
    TempDir dir;
    publish_snapshot(dir.path(), "orders", source, c.options);
    auto r = load(dir.path(), c.keyring ? keyring_for(encryption()) : nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    expect_same_value(**r, source);
    // None of these cases asks for history to be written, so the loaded value must not claim to
    // have it, although the source was built from the first report on.
    EXPECT_FALSE((*r)->complete_history);
  }
}

TEST(Snapshot, LoadsAHistorySnapshot) {
  const vornix_db::Db source = sample_db(9);
  TempDir dir;
  publish_snapshot(dir.path(), "orders", source, {.keys_per_segment = 4, .version = 5, .with_history = true});
  auto r = load(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  expect_same_value(**r, source);
  EXPECT_TRUE((*r)->complete_history);
  // The current scans cannot show a retracted datom. This comparison covers them: reports 2 to 9
  // retract eight colours, which must come back from the history indexes.
  EXPECT_EQ(show(scan((*r)->history(), vornix_core::Index::Eavt)), show(scan(source.history(), vornix_core::Index::Eavt)));
}

// Absence is a successful load with an empty optional, not an error. A caller can thus tell a
// database that was never published from one whose snapshot is damaged.
TEST(Snapshot, NoSnapshotInStorage) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> write;
  };
  const std::vector<Case> cases = {
      {"empty store", [](const std::string& root) { (void)*vornix_store::FsStore::open(root); }},
      {"everything but the root record",
       [](const std::string& root) { publish_snapshot(root, "orders", sample_db(3), {.write_root = false}); }},
      {"a root without current index roots",
       [](const std::string& root) { set_root(root, "db:orders", "0\n7\n-\n-\n-\n-\n"); }},
      {"a key manifest without storage keys, no root",
       [](const std::string& root) { set_root(root, "keys:orders", "vornix-keys-v1\nkek\n0\n0"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.write(dir.path());
    // No keyring is passed even for the case with a key manifest: one that lists no storage keys
    // does not require one.
    auto r = load(dir.path());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(r->has_value());
  }
}

TEST(Snapshot, FailureTable) {
  const vornix_db::Db source = sample_db(4);
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> write;  // returns the expected text
    bool keyring = false;
  };
  const std::vector<Case> cases = {
      {"storage keys without a keyring",
       [&](const std::string& root) {
         publish_snapshot(root, "orders", source, {.encryption = encryption()});
         return std::string("database \"orders\" is encrypted under key kek/orders; no storage key is configured");
       }},
      {"the keyring cannot unwrap",
       [&](const std::string& root) {
         // The load is given the keyring of the unchanged encryption(), so the lookup for epoch 4
         // finds nothing. The expected text ends at the colon, which leaves the keyring's own
         // wording out of the comparison.
         SnapshotEncryption e = encryption();
         e.kek_epoch = 4;  // the keyring holds epoch 3 only
         publish_snapshot(root, "orders", source, {.encryption = e});
         return std::string("storage key unavailable: ");
       },
       true},
      {"an invalid key manifest",
       [&](const std::string& root) {
         // This is the manifest accepted in NoSnapshotInStorage plus two newlines. No root record
         // exists here, so the case also shows that a missing root does not hide a bad key
         // manifest.
         set_root(root, "keys:orders", "vornix-keys-v1\nkek\n0\n0\n\n");
         return std::string("invalid key manifest: trailing content after the class entries");
       }},
      {"a malformed root record",
       [&](const std::string& root) {
         // One line, where the record accepted in NoSnapshotInStorage has six.
         set_root(root, "db:orders", "7\n");
         return std::string("malformed published root for database \"orders\"");
       }},
      {"a newer format",
       [&](const std::string& root) {
         publish_snapshot(root, "orders", source, {.version = 6});
         return std::string("storage format 6 is newer than supported format 5");
       }},
      {"no metadata root",
       [&](const std::string& root) {
         // Once a root record with index roots exists, missing metadata is an error and no longer
         // counts as "no snapshot".
         publish_snapshot(root, "orders", source, {.write_metadata = false});
         return std::string("published snapshot for database \"orders\" has no metadata root");
       }},
      {"undecodable metadata",
       [&](const std::string& root) {
         publish_snapshot(root, "orders", source);
         set_root(root, "meta:orders", "\x01");
         return std::string("codec");
       }},
      {"a missing segment blob",
       [&](const std::string& root) {
         // Three keys per segment put a manifest above the segments, so the dropped blob is a
         // child that is found missing only after the manifest has been read.
         auto p = publish_snapshot(root, "orders", source, {.keys_per_segment = 3, .drop_segment = true});
         return "reachable blob is missing: " + p.dropped->text();
       }},
      {"a missing root blob",
       [&](const std::string& root) {
         // With the default options the index is a single blob, so the dropped one is the EAVT
         // root itself.
         auto p = publish_snapshot(root, "orders", source, {.drop_segment = true});
         return "reachable blob is missing: " + p.eavt_root.text();
       }},
      {"a malformed index manifest",
       [&](const std::string& root) {
         auto p = publish_snapshot(root, "orders", source, {.keys_per_segment = 3});
         // A valid manifest header line followed by text that is no child id: the blob is
         // recognised as a manifest and fails while its children are parsed.
         repoint(root, p, Bytes{'v', 'o', 'r', 'n', 'i', 'x', '-', 'i', 'n', 'd', 'e', 'x', '-', 'm', 'a', 'n',
                                          'i', 'f', 'e', 's', 't', '-', 'v', '1', '\n', 'x'});
         return std::string("store I/O failed: malformed index manifest: invalid child id");
       }},
      {"a truncated segment",
       [&](const std::string& root) {
         auto p = publish_snapshot(root, "orders", source);
         // The shortened copy is stored as a new blob, so its id fits its bytes and the segment
         // reader gets to see it. The last case edits a file in place and ends at the digest check
         // instead.
         Bytes b = blob_of(root, p.eavt_root);
         b.pop_back();
         repoint(root, p, b);
         return std::string("store I/O failed: truncated segment");
       }},
      {"an undecodable key",
       [&](const std::string& root) {
         auto p = publish_snapshot(root, "orders", source);
         repoint(root, p, Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0xFF, 0xFF});
         return std::string("decode");
       }},
      {"an encrypted blob whose bytes were changed",
       [&](const std::string& root) {
         auto p = publish_snapshot(root, "orders", source, {.keys_per_segment = 3, .encryption = encryption()});
         Bytes b = blob_of(root, p.eavt_segments[0]);
         b.back() ^= 1;
         // Overwrites the blob's file under its old name with one bit flipped and the length
         // unchanged, so only the digest gives the change away. This relies on the store keeping
         // blobs in "blobs/" under their id. The temporary stream closes at the end of the
         // statement, before the load starts.
         std::ofstream(root + "/blobs/" + p.eavt_segments[0].text(), std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
         return "blob content did not match digest " + p.eavt_segments[0].text();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The expected text is returned by the write step because some messages contain blob ids that
    // are known only after publishing.
    const std::string expected = c.write(dir.path());
    auto r = load(dir.path(), c.keyring ? keyring_for(encryption()) : nullptr);
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().to_string();
    // The words "decode" and "codec" ask only for the kind of error, a text ending in ": " is
    // compared as a prefix, and anything else must match exactly.
    if (expected == "decode") {
      EXPECT_NE(r.error().get_if<vornix_peer::SnapshotError::Decode>(), nullptr) << text;
    } else if (expected == "codec") {
      EXPECT_NE(r.error().get_if<vornix_peer::SnapshotError::Codec>(), nullptr) << text;
    } else if (expected.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(expected)) << text;
    } else {
      EXPECT_EQ(text, expected);
    }
  }
}

TEST(Snapshot, IndexKeysInManifestOrder) {
  const vornix_db::Db source = sample_db(20);
  std::vector<std::vector<std::uint8_t>> expected;
  // The source has at least 61 current datoms: 20 names, 20 ages, 19 friends, one colour and one
  // log line. One key per segment thus gives at least 61 children, and 13 per segment at least
  // five.
  for (const auto& d : scan(source, vornix_core::Index::Eavt)) expected.push_back(d.key(vornix_core::Index::Eavt));
  // More children than are read at once, of uneven sizes, so that later ones may finish first.
  for (std::size_t per : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{13}}) {
    SCOPED_TRACE(per);
    TempDir dir;
    auto p = publish_snapshot(dir.path(), "orders", source, {.keys_per_segment = per});
    auto keys = *vornix_runtime::block_on(load_index_keys(storage_at(dir.path()), p.eavt_root));
    ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
    // Comparing whole vectors catches a lost or repeated key as well as children joined in the
    // order in which their reads finished.
    EXPECT_EQ(*keys, expected);
  }
}

}  // namespace
}  // namespace vornix_test
