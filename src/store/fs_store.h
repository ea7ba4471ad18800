// Blobs and roots as plain files under one root directory, shareable by several stores in this and
// other processes: blobs appear only by rename and never change, and each root's compare-and-set
// runs under an exclusive lock on a lock file beside it. Nothing is flushed to stable storage.
#pragma once

#include <memory>
#include <string>

#include "store/blob_store.h"
#include "store/root_lock.h"

namespace vornix_store {

class FsStore final : public FullStore {
 public:
  // Creates R/blobs and R/roots with their missing parents (an existing directory is no error;
  // nothing created is removed on failure). The path is kept as given: a relative path is resolved
  // at each operation. Synchronous.
  static StoreResult<std::shared_ptr<FsStore>> open(std::string root);

  const std::string& root() const noexcept { return root_; }
  // R/roots/NAME, or InvalidRootName.
  StoreResult<std::string> root_path(std::string_view name) const;
  // The exclusive lock of the root's lock file, waiting for it as long as it takes.
  StoreResult<RootLock> root_lock(std::string_view name) const;

  vornix_runtime::Task<StoreResult<BlobId>> put(ByteView bytes) override;
  vornix_runtime::Task<StoreResult<std::optional<Bytes>>> get(const BlobId& id) override;
  // Whether R/blobs/ID is a regular file (after following links); never an I/O error.
  vornix_runtime::Task<StoreResult<bool>> contains(const BlobId& id) override;
  vornix_runtime::Task<StoreResult<void>> delete_blob(const BlobId& id) override;
  // Streamed through a channel of 64 items filled by a background task.
  vornix_runtime::Task<StoreResult<BlobListing>> list() override;
  vornix_runtime::Task<StoreResult<std::optional<TimeStamp>>> modified_at(const BlobId& id) override;

  vornix_runtime::Task<StoreResult<std::optional<Bytes>>> get_root(std::string_view name) override;
  vornix_runtime::Task<StoreResult<void>> cas_root(std::string_view name, std::optional<ByteView> expected,
                                                   ByteView value) override;
  vornix_runtime::Task<StoreResult<void>> delete_root(std::string_view name) override;
  vornix_runtime::Task<StoreResult<std::vector<std::string>>> list_roots(std::string_view prefix) override;

  std::any as_any() override { return this; }

  explicit FsStore(std::string root) : root_(std::move(root)) {}

 private:
  std::string root_;
};

}  // namespace vornix_store
