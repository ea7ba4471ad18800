// The built-in "filesystem" back end: file-system stores under the configured root directory.
#pragma once

#include <string>

#include "store/registry/storage_backend.h"

namespace vornix_store::registry {

struct FilesystemConfig {
  std::string root;  // the store's root directory; the empty path is the working directory
};

class FilesystemBackend final : public StorageBackend {
 public:
  // The key "root" with a JSON string value; other keys are ignored. Otherwise InvalidConfig for
  // "filesystem" with "missing field `root`" or "invalid type: {found}, expected path string".
  static StoreResult<FilesystemConfig> config(const StorageConfig& config);

  std::string kind() const override { return "filesystem"; }
  BackendCapabilities capabilities() const override { return {LogPlacement::Filesystem, true}; }
  // Creates R/blobs and R/roots when missing.
  vornix_runtime::Task<StoreResult<std::shared_ptr<FullStore>>> open(const StorageConfig& config) override;
  // TransactorStorageUnreachable (creating nothing) unless R/blobs and R/roots are directories.
  vornix_runtime::Task<StoreResult<std::shared_ptr<ReadStore>>> open_existing(const StorageConfig& config) override;
};

}  // namespace vornix_store::registry
