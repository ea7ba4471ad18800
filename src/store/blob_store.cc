/*
 * Builds the optional blob operations on get and put, so a back end may override only those it can
 * do better.
 */
#include "store/blob_store.h"

#include "store/digest.h"

namespace vornix_store {

vornix_runtime::Task<StoreResult<bool>> BlobStore::contains(const BlobId& id) {
  auto got = co_await get(id);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return got->has_value();
}

vornix_runtime::Task<StoreResult<BlobId>> BlobStore::put_if_absent(ByteView bytes) {
  BlobId id = digest(bytes);
  // Another writer may store the blob between this check and the put, which then returns the same
  // id.
  auto present = co_await contains(id);
  if (!present) co_return std::unexpected(std::move(present.error()));
  if (*present) co_return id;
  co_return co_await put(bytes);
}

vornix_runtime::Task<StoreResult<std::optional<TimeStamp>>> BlobStore::modified_at(const BlobId&) {
  co_return std::optional<TimeStamp>();
}

}  // namespace vornix_store
