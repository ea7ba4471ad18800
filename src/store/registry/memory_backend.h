// The built-in "memory" back end: every open is a new, empty memory store of this process.
#pragma once

#include "store/registry/storage_backend.h"

namespace vornix_store::registry {

class MemoryBackend final : public StorageBackend {
 public:
  std::string kind() const override { return "memory"; }
  BackendCapabilities capabilities() const override { return {LogPlacement::Memory, false}; }
  // Ignores the configuration.
  vornix_runtime::Task<StoreResult<std::shared_ptr<FullStore>>> open(const StorageConfig& config) override;
  // Always BackendUnavailable: nothing of a memory store exists outside the process that made it.
  vornix_runtime::Task<StoreResult<std::shared_ptr<ReadStore>>> open_existing(const StorageConfig& config) override;
};

}  // namespace vornix_store::registry
