// The read-only storage through which a local peer loads its database's published snapshot, and
// its three layers, each holding the one below through the same interface:
//   DiscoveredPeerStorage  the store opened from the transactor's storage description;
//   CachedPeerStorage      the segment cache in front of the layer below;
//   EncryptedPeerStorage   checks and decrypts every blob it passes up.
// Stacked in this order the cache holds blobs exactly as stored (encrypted when the database is),
// so plaintext is never cached. Roots pass every layer unchanged and are never cached. No layer
// writes to the store, retries or remembers a failure.
//
// Implementations are shared between tasks on any worker thread. REQUIRES of each operation: the
// storage and the argument stay valid until the returned task completes; dropping the task
// cancels the read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypt/secret_key.h"
#include "runtime/task.h"
#include "store/blob_id.h"
#include "store/blob_store.h"
#include "store/segment_cache/segment_cache.h"
#include "store/store_error.h"

namespace vornix_peer {

using StorageBytes = std::vector<std::uint8_t>;
// Absent when no blob or root has the name.
using StorageRead = vornix_runtime::Task<vornix_store::StoreResult<std::optional<StorageBytes>>>;

class PeerStorage {
 public:
  virtual ~PeerStorage() = default;
  virtual StorageRead get_blob(const vornix_store::BlobId& id) = 0;
  virtual StorageRead get_peer_root(const std::string& name) = 0;
};

class DiscoveredPeerStorage final : public PeerStorage {
 public:
  explicit DiscoveredPeerStorage(std::shared_ptr<vornix_store::ReadStore> store) : store_(std::move(store)) {}
  StorageRead get_blob(const vornix_store::BlobId& id) override;
  StorageRead get_peer_root(const std::string& name) override;

 private:
  std::shared_ptr<vornix_store::ReadStore> store_;
};

// Also the cache's reader of what it misses: read_segment asks the layer below and checks nothing,
// since the cache verifies the digest of what it reads before admitting it.
class CachedPeerStorage final : public PeerStorage, public vornix_store::segment_cache::SegmentReader {
 public:
  CachedPeerStorage(std::shared_ptr<vornix_store::segment_cache::SegmentCache> cache,
                    std::shared_ptr<PeerStorage> inner)
      : cache_(std::move(cache)), inner_(std::move(inner)) {}
  StorageRead get_blob(const vornix_store::BlobId& id) override;
  StorageRead get_peer_root(const std::string& name) override;
  StorageRead read_segment(const vornix_store::BlobId& id) override;

  const std::shared_ptr<vornix_store::segment_cache::SegmentCache>& cache() const { return cache_; }

 private:
  // The only owner in normal use: dropping this layer closes the cache and frees its directory.
  std::shared_ptr<vornix_store::segment_cache::SegmentCache> cache_;
  std::shared_ptr<PeerStorage> inner_;
};

class EncryptedPeerStorage final : public PeerStorage {
 public:
  // `keys`: the database's storage keys by epoch, only read afterwards.
  EncryptedPeerStorage(std::shared_ptr<PeerStorage> inner, std::map<std::uint32_t, vornix_crypt::SecretKey> keys)
      : inner_(std::move(inner)), keys_(std::move(keys)) {}
  // Absent passes up unchecked; otherwise the digest of the stored bytes must equal the id's text
  // exactly (before the header is looked at, so damage never reaches the cipher), the header's
  // epoch must have a key, and the blob must decrypt.
  StorageRead get_blob(const vornix_store::BlobId& id) override;
  StorageRead get_peer_root(const std::string& name) override;

 private:
  std::shared_ptr<PeerStorage> inner_;
  std::map<std::uint32_t, vornix_crypt::SecretKey> keys_;
};

}  // namespace vornix_peer
