/*
 * Checks the layers a peer reads blobs and roots through, mostly as a stack of
 * EncryptedPeerStorage over CachedPeerStorage over a counting FakeStorage. A blob request goes
 * down to the fake unless the cache can answer it; on the way back the cache compares the bytes
 * with the id and keeps them as stored, and the encrypted layer then decrypts them. Roots pass
 * through without being cached. The read counters in the fake show which requests got that far,
 * and outcome turns a result into one text to compare. The remaining tests cover the forwarding to
 * a real store and the ConnectConfig builders.
 */
#include "peer/peer_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypt/blob_writer.h"
#include "peer/connect_config.h"
#include "runtime/spawn.h"
#include "store/digest.h"
#include "store/memory_store.h"
#include "store/temp_dir.h"
#include <filesystem>
#include <fstream>
#include "support/test_keyring.h"

namespace vornix_test {
namespace {

using vornix_peer::CachedPeerStorage;
using vornix_peer::ConnectConfig;
using vornix_peer::DiscoveredPeerStorage;
using vornix_peer::EncryptedPeerStorage;
using vornix_peer::PeerStorage;
using vornix_peer::StorageBytes;
using vornix_peer::StorageRead;
using vornix_store::BlobId;
using vornix_store::segment_cache::SegmentCache;
using vornix_store::segment_cache::SegmentCacheConfig;

// Blobs and roots under any id text, whatever their digest, with a count of reads.
class FakeStorage final : public PeerStorage {
 public:
  // Keys are compared as text, so an upper-case id is a different entry from the same digest in
  // lower case.
  std::map<std::string, StorageBytes> blobs;
  std::map<std::string, StorageBytes> roots;
  std::atomic<int> blob_reads{0};
  std::atomic<int> root_reads{0};

  StorageRead get_blob(const BlobId& id) override {
    // Counted before the lookup, so reads of absent blobs count as well.
    ++blob_reads;
    auto it = blobs.find(id.text());
    // Absence is a successful read without a value, not an error.
    if (it == blobs.end()) co_return std::nullopt;
    co_return it->second;
  }
  StorageRead get_peer_root(const std::string& name) override {
    ++root_reads;
    auto it = roots.find(name);
    if (it == roots.end()) co_return std::nullopt;
    co_return it->second;
  }
};

StorageBytes bytes(std::string_view s) { return StorageBytes(s.begin(), s.end()); }
BlobId id_of(const StorageBytes& b) { return vornix_store::digest(b); }
BlobId upper(const BlobId& id) {
  std::string t = id.text();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return *BlobId::from_hex(t);
}

// The outcome of a read as one text: the bytes, "absent", or the error's text.
std::string outcome(vornix_runtime::Task<vornix_store::StoreResult<std::optional<StorageBytes>>> read) {
  // The result is unwrapped in three steps, and each step may only be taken once the one before
  // has passed. The "task: " prefix keeps a task that failed to run apart from an error of the
  // store.
  auto r = vornix_runtime::block_on(std::move(read));
  if (!r) return "task: " + r.error().to_string();
  if (!*r) return (*r).error().to_string();
  if (!**r) return "absent";
  return std::string((**r)->begin(), (**r)->end());
}

// Opens a cache of 1 MiB in total, 64 KiB of it in memory. A failure throws because the fatal
// gtest assertions can only be used in functions returning void.
std::shared_ptr<CachedPeerStorage> cached(const TempDir& dir, std::shared_ptr<PeerStorage> inner) {
  auto cache = SegmentCache::open({dir / "cache", 1 << 20, 1 << 16});
  if (!cache) throw std::runtime_error(cache.error().to_string());
  return std::make_shared<CachedPeerStorage>(std::move(*cache), std::move(inner));
}

// The directory is declared first so that it is destroyed last, after the layers that keep files
// in it.
struct Stack {
  TempDir dir;
  std::shared_ptr<FakeStorage> fake = std::make_shared<FakeStorage>();
  std::shared_ptr<CachedPeerStorage> cache;
  std::shared_ptr<EncryptedPeerStorage> encrypted;

  Stack() {
    cache = cached(dir, fake);
    // Keys exist for epochs 1 and 2 only; the layer table relies on epoch 7 having none.
    std::map<std::uint32_t, vornix_crypt::SecretKey> keys;
    keys.emplace(1, test_key(1));
    keys.emplace(2, test_key(2));
    encrypted = std::make_shared<EncryptedPeerStorage>(cache, std::move(keys));
  }
};

TEST(PeerStorage, DiscoveredForwardsToTheStore) {
  auto store = std::make_shared<vornix_store::MemoryStore>();
  const StorageBytes blob = bytes("segment");
  BlobId id = *vornix_runtime::block_on(store->put(blob)).value();
  (void)vornix_runtime::block_on(store->cas_root("db:orders", std::nullopt, bytes("root")));
  DiscoveredPeerStorage storage(store);
  EXPECT_EQ(outcome(storage.get_blob(id)), "segment");
  // A well-formed id whose bytes were never put, so the store answers "absent" instead of failing.
  EXPECT_EQ(outcome(storage.get_blob(id_of(bytes("other")))), "absent");
  EXPECT_EQ(outcome(storage.get_peer_root("db:orders")), "root");
  EXPECT_EQ(outcome(storage.get_peer_root("db:other")), "absent");
}

TEST(PeerStorage, LayerTable) {
  const StorageBytes plain = bytes("plain segment bytes");
  const StorageBytes sealed1 = make_blob(test_key(1), 1, plain);
  const StorageBytes sealed7 = make_blob(test_key(7), 7, plain);
  // One bit of the last byte is flipped after sealing. The case below takes its id from the
  // damaged bytes, so the digest check passes and the fault has to be found while decrypting.
  const StorageBytes damaged = [&] {
    StorageBytes b = sealed1;
    b.back() ^= 1;
    return b;
  }();
  struct Case {
    std::string name;
    std::string id;       // the id asked for
    StorageBytes stored;  // what the store holds under that id (empty: nothing)
    std::string cached;   // through the cache alone
    std::string decrypted;  // through the cache and the encrypted layer
  };
  const std::string p(plain.begin(), plain.end());
  // The digest is checked before decryption, so a mismatch gives the same text in both columns.
  // Where the digest matches, the cache returns the stored bytes even if they cannot be decrypted,
  // and only the last column fails: for the missing epoch, the plain blob and the damaged one.
  const std::vector<Case> cases = {
      {"absent through every layer", id_of(bytes("nothing")).text(), {}, "absent", "absent"},
      {"encrypted blob", id_of(sealed1).text(), sealed1, std::string(sealed1.begin(), sealed1.end()), p},
      {"bytes that do not hash to the id", id_of(plain).text(), sealed1,
       "blob content did not match digest " + id_of(plain).text(),
       "blob content did not match digest " + id_of(plain).text()},
      {"an upper-case id never matches", upper(id_of(sealed1)).text(), sealed1,
       "blob content did not match digest " + upper(id_of(sealed1)).text(),
       "blob content did not match digest " + upper(id_of(sealed1)).text()},
      {"an epoch without a key is named", id_of(sealed7).text(), sealed7, std::string(sealed7.begin(), sealed7.end()),
       "encrypted blob requires unavailable storage-key epoch 7"},
      {"a plain blob under the encrypted layer", id_of(plain).text(), plain, p,
       "encrypted blob failed: invalid encrypted blob header"},
      {"a damaged blob whose id matches its bytes", id_of(damaged).text(), damaged,
       std::string(damaged.begin(), damaged.end()), "encrypted blob failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stack for each case, since several cases store the same sealed bytes and a blob
    // admitted earlier could answer for the fake.
    Stack s;
    if (!c.stored.empty()) s.fake->blobs[c.id] = c.stored;
    const BlobId id = *BlobId::from_hex(c.id);
    EXPECT_EQ(outcome(s.cache->get_blob(id)), c.cached);
    const std::string got = outcome(s.encrypted->get_blob(id));
    // An expected text ending in ": " stands for a prefix, as the detail after it is not pinned
    // here.
    if (c.decrypted.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.decrypted)) << got;
    } else {
      EXPECT_EQ(got, c.decrypted);
    }
  }
}

TEST(PeerStorage, AMismatchIsNotAdmittedAndIsReadAgain) {
  Stack s;
  const StorageBytes good = bytes("good");
  const BlobId id = id_of(good);
  s.fake->blobs[id.text()] = bytes("bad");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outcome(s.cache->get_blob(id)), "blob content did not match digest " + id.text());
  }
  // Both failed reads reached the fake; a cached mismatch would have left the count at 1.
  EXPECT_EQ(s.fake->blob_reads.load(), 2);
  // Once storage holds the right bytes they are read, admitted, then served from the cache.
  s.fake->blobs[id.text()] = good;
  EXPECT_EQ(outcome(s.cache->get_blob(id)), "good");
  EXPECT_EQ(outcome(s.cache->get_blob(id)), "good");
  // Two mismatches and the first good read make 3; the second good read adds nothing. The single
  // admission below is that of the good bytes.
  EXPECT_EQ(s.fake->blob_reads.load(), 3);
  EXPECT_EQ(s.cache->cache()->metrics()->admissions.load(), 1u);
}

TEST(PeerStorage, TheCacheHoldsOnlyTheStoredCiphertext) {
  Stack s;
  const StorageBytes plain = bytes("secret plaintext of a segment");
  const StorageBytes sealed = make_blob(test_key(2), 2, plain);
  const BlobId id = id_of(sealed);
  s.fake->blobs[id.text()] = sealed;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(outcome(s.encrypted->get_blob(id)), std::string(plain.begin(), plain.end()));
  // The second read came from the cache and still gave the plaintext, so decryption happens above
  // the cache on each read.
  EXPECT_EQ(s.fake->blob_reads.load(), 1);
  // Every file the cache wrote holds the ciphertext, never the plaintext.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(s.dir / "cache")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(std::string(plain.begin(), plain.end())), std::string::npos) << e.path();
    // Counts files that are the ciphertext and nothing else. The cache may write other files too,
    // which are searched for the plaintext but not counted.
    if (content == std::string(sealed.begin(), sealed.end())) ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(PeerStorage, RootsPassEveryLayerAndAreNeverCached) {
  Stack s;
  s.fake->roots["db:orders"] = bytes("root record");
  // Plain pointers are enough here because the stack owns the layers for the whole test.
  for (PeerStorage* layer : std::vector<PeerStorage*>{s.fake.get(), s.cache.get(), s.encrypted.get()}) {
    EXPECT_EQ(outcome(layer->get_peer_root("db:orders")), "root record");
    EXPECT_EQ(outcome(layer->get_peer_root("db:none")), "absent");
  }
  // The loop above has already read roots, so the count is taken here and two repeated reads
  // through the cache must raise it by exactly 2.
  const int before = s.fake->root_reads.load();
  EXPECT_EQ(outcome(s.cache->get_peer_root("db:orders")), "root record");
  EXPECT_EQ(outcome(s.cache->get_peer_root("db:orders")), "root record");
  EXPECT_EQ(s.fake->root_reads.load(), before + 2);
}

TEST(PeerStorage, StorageBuilders) {
  TempDir dir;
  auto a = std::make_shared<FakeStorage>();
  auto b = std::make_shared<FakeStorage>();
  // Only b has this root, so reading it through the configuration proves that the cache wraps b
  // although a was set first.
  b->roots["r"] = bytes("from b");

  // The cache stacks over the storage it is given, not over the storage already set.
  auto c = ConnectConfig("http://127.0.0.1:1", "orders").with_storage(a).with_storage_cache(b, {dir / "c", 4096, 1024});
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  ASSERT_TRUE(c->cache_metrics.has_value());
  EXPECT_EQ(c->cache_metrics->capacity_bytes, 4096u);
  EXPECT_EQ(c->cache_metrics->memory_bytes, 1024u);
  EXPECT_NE(c->cache_metrics->metrics, nullptr);
  EXPECT_EQ(outcome(c->storage->get_peer_root("r")), "from b");

  // The directory is owned while the configuration holds the cache.
  auto second = ConnectConfig("http://127.0.0.1:1", "orders").with_storage_cache(a, {dir / "c", 4096, 1024});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().to_string().starts_with("segment cache directory is already owned: "))
      << second.error().to_string();

  // with_storage replaces the cached storage, clears the record and lets the directory go.
  ConnectConfig plain = std::move(*c).with_storage(a);
  EXPECT_FALSE(plain.cache_metrics.has_value());
  EXPECT_EQ(plain.storage, a);
  // Opens the directory that was refused above, which works only if nothing holds the first cache
  // any more: c was moved from and plain now has a.
  EXPECT_TRUE(ConnectConfig("x", "orders").with_storage_cache(a, {dir / "c", 4096, 1024}).has_value());

  struct Bad {
    SegmentCacheConfig config;
    std::string error;
  };
  // The memory part counts within the total, so 11 bytes of memory do not fit a capacity of 10. A
  // capacity of 0 is refused even with no memory part.
  for (const auto& bad : std::vector<Bad>{{{dir / "z", 0, 0}, "cache capacity must be non-zero"},
                                          {{dir / "z", 10, 11}, "memory cache exceeds total capacity"}}) {
    auto r = ConnectConfig("x", "orders").with_storage_cache(a, bad.config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), bad.error);
  }
}

}  // namespace
}  // namespace vornix_test
