// A storage back end: a named factory of stores, given a configuration.
#pragma once

#include <memory>
#include <string>

#include "runtime/task.h"
#include "store/blob_store.h"
#include "store/registry/storage_config.h"

namespace vornix_store::registry {

enum class LogPlacement : std::uint8_t { Memory, Filesystem, RootStore };

struct BackendCapabilities {
  // Passed on unchanged; nothing here acts on it.
  LogPlacement log_placement = LogPlacement::Memory;
  // Whether a process other than the publisher can open the back end's stores itself.
  bool direct_access = false;
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  virtual std::string kind() const = 0;
  virtual BackendCapabilities capabilities() const = 0;
  // Opens a store, creating what it needs. REQUIRES: the back end and `config` outlive the task.
  virtual vornix_runtime::Task<StoreResult<std::shared_ptr<FullStore>>> open(const StorageConfig& config) = 0;
  // Opens a store that must already exist. REQUIRES: as for `open`.
  virtual vornix_runtime::Task<StoreResult<std::shared_ptr<ReadStore>>> open_existing(const StorageConfig& config) = 0;
};

}  // namespace vornix_store::registry
