// An asynchronous stream of blob ids, each item an id or an error; it ends after its last item.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "store/blob_id.h"
#include "store/store_error.h"

namespace vornix_store {

class BlobListing {
 public:
  // What produces the items; a store supplies its own.
  class Source {
   public:
    virtual ~Source() = default;
    // The next item, or nothing once the listing is complete (and on every later call).
    virtual vornix_runtime::Task<std::optional<StoreResult<BlobId>>> next() = 0;
  };

  explicit BlobListing(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // A listing of ids taken beforehand, yielded in the given order.
  static BlobListing of(std::vector<BlobId> ids);
  // A listing fed through a channel by a producer task; it ends when the producer lets go.
  static BlobListing from_channel(vornix_runtime::Receiver<StoreResult<BlobId>> rx);

  // REQUIRES: the listing outlives the returned task.
  vornix_runtime::Task<std::optional<StoreResult<BlobId>>> next() { return source_->next(); }

 private:
  std::unique_ptr<Source> source_;
};

}  // namespace vornix_store
