// Blobs and roots in process memory, behind one reader-writer lock. Root names are any text.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "store/blob_store.h"

namespace vornix_store {

// Seeded per process, so the iteration order of the blobs (and of a listing) varies between runs.
struct SeededBlobIdHash {
  std::size_t operator()(const BlobId& id) const noexcept;
};

struct MemoryInner {
  std::unordered_map<BlobId, Bytes, SeededBlobIdHash> blobs;
  std::map<std::string, Bytes> roots;  // std::string orders bytewise
};

class MemoryStore final : public FullStore {
 public:
  // The lock and the maps, shared by the store and every job still running on it. A job that
  // fails while it holds the lock poisons the state for every later job.
  struct Shared {
    std::shared_mutex lock;
    MemoryInner inner;
    std::atomic<bool> poisoned{false};
  };

  MemoryStore() : shared_(std::make_shared<Shared>()) {}

  vornix_runtime::Task<StoreResult<BlobId>> put(ByteView bytes) override;
  vornix_runtime::Task<StoreResult<std::optional<Bytes>>> get(const BlobId& id) override;
  vornix_runtime::Task<StoreResult<void>> delete_blob(const BlobId& id) override;
  // A snapshot of the ids at the call, in the hash map's order; never an error item.
  vornix_runtime::Task<StoreResult<BlobListing>> list() override;

  vornix_runtime::Task<StoreResult<std::optional<Bytes>>> get_root(std::string_view name) override;
  vornix_runtime::Task<StoreResult<void>> cas_root(std::string_view name, std::optional<ByteView> expected,
                                                   ByteView value) override;
  vornix_runtime::Task<StoreResult<void>> delete_root(std::string_view name) override;
  vornix_runtime::Task<StoreResult<std::vector<std::string>>> list_roots(std::string_view prefix) override;

  std::any as_any() override { return this; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vornix_store
