// A plug-in's back end as the host's StorageBackend.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "store/registry/storage_backend.h"
#include "store_abi/store_abi.h"

namespace vornix_store_plugin {

class AbiBackend final : public vornix_store::registry::StorageBackend {
 public:
  // Takes ownership of `backend` (released on failure too) and reads its kind once. A back end
  // whose table lacks kind or capabilities is refused with a text naming the operation.
  static std::expected<std::shared_ptr<AbiBackend>, std::string> wrap(vx_backend backend);
  ~AbiBackend() override;
  AbiBackend(const AbiBackend&) = delete;
  AbiBackend& operator=(const AbiBackend&) = delete;

  std::string kind() const override { return kind_; }
  // The plug-in's answer, passed through unchanged.
  vornix_store::registry::BackendCapabilities capabilities() const override;
  // Both hand the configuration to the plug-in as compact JSON text, with a log sink of this kind.
  vornix_runtime::Task<vornix_store::StoreResult<std::shared_ptr<vornix_store::FullStore>>> open(
      const vornix_store::registry::StorageConfig& config) override;
  vornix_runtime::Task<vornix_store::StoreResult<std::shared_ptr<vornix_store::ReadStore>>> open_existing(
      const vornix_store::registry::StorageConfig& config) override;

 private:
  AbiBackend(std::string kind, vx_backend backend) : kind_(std::move(kind)), backend_(backend) {}
  vornix_runtime::Task<vornix_store::StoreResult<std::shared_ptr<class AbiStore>>> open_with(
      int op, const vornix_store::registry::StorageConfig& config);

  std::string kind_;
  vx_backend backend_;
};

}  // namespace vornix_store_plugin
