// A plug-in's store as the host's FullStore: each operation hands owned copies of its arguments to
// the plug-in, awaits the plug-in's future and reports its failures as StoreError::Backend with
// the back end's kind.
#pragma once

#include <memory>
#include <string>

#include "store/blob_store.h"
#include "store_abi/store_abi.h"

namespace vornix_store_plugin {

// The size of each cursor batch and the capacity of a listing's channel.
inline constexpr std::size_t kListBatch = 64;

class AbiStore final : public vornix_store::FullStore {
 public:
  // Takes ownership of `store`, released with the AbiStore.
  AbiStore(std::string kind, vx_store store) : kind_(std::move(kind)), store_(store) {}
  ~AbiStore() override;
  AbiStore(const AbiStore&) = delete;
  AbiStore& operator=(const AbiStore&) = delete;

  const std::string& kind() const { return kind_; }

  // The id text the plug-in answers must be a blob id; it is not compared with the bytes' digest.
  vornix_runtime::Task<vornix_store::StoreResult<vornix_store::BlobId>> put(vornix_store::ByteView bytes) override;
  // The bytes as the plug-in answers them, not checked against the id.
  vornix_runtime::Task<vornix_store::StoreResult<std::optional<vornix_store::Bytes>>> get(
      const vornix_store::BlobId& id) override;
  vornix_runtime::Task<vornix_store::StoreResult<bool>> contains(const vornix_store::BlobId& id) override;
  vornix_runtime::Task<vornix_store::StoreResult<void>> delete_blob(const vornix_store::BlobId& id) override;
  // A task on the runtime pulls batches from the plug-in's cursor into a channel of kListBatch
  // items; it ends at an empty batch, after a failed one, or once the listing is dropped.
  vornix_runtime::Task<vornix_store::StoreResult<vornix_store::BlobListing>> list() override;
  // Milliseconds since the Unix epoch; a count past the clock's range is absent.
  vornix_runtime::Task<vornix_store::StoreResult<std::optional<vornix_store::TimeStamp>>> modified_at(
      const vornix_store::BlobId& id) override;
  vornix_runtime::Task<vornix_store::StoreResult<std::optional<vornix_store::Bytes>>> get_root(
      std::string_view name) override;
  // A failed comparison is the plug-in's error text as StoreError::Backend, never RootConflict.
  vornix_runtime::Task<vornix_store::StoreResult<void>> cas_root(std::string_view name,
                                                                 std::optional<vornix_store::ByteView> expected,
                                                                 vornix_store::ByteView value) override;
  vornix_runtime::Task<vornix_store::StoreResult<void>> delete_root(std::string_view name) override;
  // In the plug-in's order, not sorted here.
  vornix_runtime::Task<vornix_store::StoreResult<std::vector<std::string>>> list_roots(std::string_view prefix) override;
  std::any as_any() override { return this; }

 private:
  std::string kind_;
  vx_store store_;
};

}  // namespace vornix_store_plugin
