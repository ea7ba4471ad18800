/*
 * Supplies two sources for a listing: one walks a vector it owns, the other passes each call on to
 * a channel receiver.
 */
#include "store/blob_listing.h"

namespace vornix_store {
namespace {

class FixedSource final : public BlobListing::Source {
 public:
  explicit FixedSource(std::vector<BlobId> ids) : ids_(std::move(ids)) {}

  vornix_runtime::Task<std::optional<StoreResult<BlobId>>> next() override {
    // The position stays at the size once it gets there, so after two ids the third and every
    // later call report the end.
    if (pos_ == ids_.size()) co_return std::nullopt;
    // Moving the id out is fine because no position is visited twice.
    co_return StoreResult<BlobId>(std::move(ids_[pos_++]));
  }

 private:
  std::vector<BlobId> ids_;
  std::size_t pos_ = 0;
};

class ChannelSource final : public BlobListing::Source {
 public:
  explicit ChannelSource(vornix_runtime::Receiver<StoreResult<BlobId>> rx) : rx_(std::move(rx)) {}
  vornix_runtime::Task<std::optional<StoreResult<BlobId>>> next() override { return rx_.recv(); }

 private:
  vornix_runtime::Receiver<StoreResult<BlobId>> rx_;
};

}  // namespace

BlobListing BlobListing::from_channel(vornix_runtime::Receiver<StoreResult<BlobId>> rx) {
  return BlobListing(std::make_unique<ChannelSource>(std::move(rx)));
}

BlobListing BlobListing::of(std::vector<BlobId> ids) {
  return BlobListing(std::make_unique<FixedSource>(std::move(ids)));
}

}  // namespace vornix_store
