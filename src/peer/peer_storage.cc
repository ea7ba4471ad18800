/*
 * Passes reads down the stack of storage layers and adds each layer's own work on the way back up:
 * the cache hands out a copy of its entry, the decrypting layer turns a stored blob into
 * plaintext. The function at the end opens a segment cache, puts it in front of a given storage
 * and records both in the connect configuration.
 */
#include "peer/peer_storage.h"

#include "peer/connect_config.h"

#include "crypt/blob.h"
#include "store/digest.h"

// See connect.cc: asio's coroutine frames and g++ 12's inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_peer {

using vornix_store::BlobId;
using vornix_store::StoreError;

StorageRead DiscoveredPeerStorage::get_blob(const BlobId& id) { return store_->get(id); }

StorageRead DiscoveredPeerStorage::get_peer_root(const std::string& name) { return store_->get_root(name); }

StorageRead CachedPeerStorage::get_blob(const BlobId& id) {
  // On a miss the cache calls read_segment on this object, which must therefore ask inner_;
  // calling get_blob from there would enter the cache again.
  auto found = co_await cache_->get_or_load(id, *this);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::nullopt;
  // The stars pass the expected, the optional and the cache's handle. The bytes are copied because
  // callers may move from their vector while the cache keeps its entry.
  const auto& kept = ***found;
  co_return StorageBytes(kept.begin(), kept.end());
}

StorageRead CachedPeerStorage::get_peer_root(const std::string& name) { return inner_->get_peer_root(name); }

StorageRead CachedPeerStorage::read_segment(const BlobId& id) { return inner_->get_blob(id); }

StorageRead EncryptedPeerStorage::get_blob(const BlobId& id) {
  auto stored = co_await inner_->get_blob(id);
  if (!stored || !*stored) co_return stored;
  const StorageBytes& bytes = **stored;
  if (vornix_store::digest(bytes).text() != id.text()) co_return std::unexpected(StoreError::DigestMismatch{id});
  auto header = vornix_crypt::parse_blob_header(bytes);
  if (!header) co_return std::unexpected(StoreError::Crypt{std::move(header.error())});
  // The key is chosen per blob from its header, so blobs of different epochs can stand side by
  // side.
  auto key = keys_.find(header->epoch);
  if (key == keys_.end()) co_return std::unexpected(StoreError::KeyEpochUnavailable{header->epoch});
  auto plain = vornix_crypt::decrypt_blob(key->second, bytes);
  if (!plain) co_return std::unexpected(StoreError::Crypt{std::move(plain.error())});
  co_return std::move(*plain);
}

StorageRead EncryptedPeerStorage::get_peer_root(const std::string& name) { return inner_->get_peer_root(name); }

}  // namespace vornix_peer

namespace vornix_peer {

std::expected<ConnectConfig, vornix_store::IoError> ConnectConfig::with_storage_cache(
    std::shared_ptr<PeerStorage> s, const vornix_store::segment_cache::SegmentCacheConfig& cache_config) && {
  // The call consumes the configuration even when opening the cache then fails.
  ConnectConfig self = std::move(*this);
  auto cache = vornix_store::segment_cache::SegmentCache::open(cache_config);
  if (!cache) return std::unexpected(std::move(cache.error()));
  // Taken before the next statement moves the cache away.
  self.cache_metrics = CacheMetrics{(*cache)->metrics(), cache_config.capacity_bytes, cache_config.memory_bytes};
  self.storage = std::make_shared<CachedPeerStorage>(std::move(*cache), std::move(s));
  return self;
}

}  // namespace vornix_peer
