/*
 * Each open builds its own MemoryStore, so two opens share no blobs or roots, and open_existing
 * fails without looking for anything.
 */
#include "store/registry/memory_backend.h"

#include "store/memory_store.h"

namespace vornix_store::registry {

vornix_runtime::Task<StoreResult<std::shared_ptr<FullStore>>> MemoryBackend::open(const StorageConfig&) {
  co_return std::make_shared<MemoryStore>();
}

vornix_runtime::Task<StoreResult<std::shared_ptr<ReadStore>>> MemoryBackend::open_existing(const StorageConfig&) {
  co_return std::unexpected(StoreError::BackendUnavailable{"memory"});
}

}  // namespace vornix_store::registry
