// The interfaces of every storage back end: immutable content-addressed blobs, and small named
// roots changed only by compare-and-set.
//
// Every data operation is asynchronous. REQUIRES of each: the store and every argument passed by
// reference or view (ids, names, byte spans) stay valid until the returned task has completed.
// Implementations are safe to call from several threads at once and are held by shared pointers;
// a shared pointer forwards each operation unchanged through `->`.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "store/blob_id.h"
#include "store/blob_listing.h"
#include "store/store_error.h"

namespace vornix_store {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using TimeStamp = std::chrono::system_clock::time_point;

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // Stores the bytes under their digest; storing bytes already stored returns the same id.
  virtual vornix_runtime::Task<StoreResult<BlobId>> put(ByteView bytes) = 0;
  // The blob's bytes, or nothing when no blob has the id.
  virtual vornix_runtime::Task<StoreResult<std::optional<Bytes>>> get(const BlobId& id) = 0;
  // Default: whether `get` returns bytes.
  virtual vornix_runtime::Task<StoreResult<bool>> contains(const BlobId& id);
  // Default: `digest`, then `contains`, then `put` only when absent; the first error is returned.
  virtual vornix_runtime::Task<StoreResult<BlobId>> put_if_absent(ByteView bytes);
  // Removes the blob (the interface's `delete`); an absent blob is success.
  virtual vornix_runtime::Task<StoreResult<void>> delete_blob(const BlobId& id) = 0;
  // Every stored id in no fixed order; an error item may appear among them. The listing does not
  // refer to the store.
  virtual vornix_runtime::Task<StoreResult<BlobListing>> list() = 0;
  // Default: nothing for every id.
  virtual vornix_runtime::Task<StoreResult<std::optional<TimeStamp>>> modified_at(const BlobId& id);
};

class RootStore {
 public:
  virtual ~RootStore() = default;

  // The root's value, or nothing when it is absent.
  virtual vornix_runtime::Task<StoreResult<std::optional<Bytes>>> get_root(std::string_view name) = 0;
  // When the current value equals `expected` (absent equals nothing), replaces it with `value`,
  // creating the root; otherwise fails with RootConflict carrying both and changes nothing. Atomic
  // with respect to other cas_root and delete_root calls on the same root.
  virtual vornix_runtime::Task<StoreResult<void>> cas_root(std::string_view name,
                                                           std::optional<ByteView> expected,
                                                           ByteView value) = 0;
  // Removes the root whatever its value; an absent root is success.
  virtual vornix_runtime::Task<StoreResult<void>> delete_root(std::string_view name) = 0;
  // The names that begin with the prefix, ascending bytewise.
  virtual vornix_runtime::Task<StoreResult<std::vector<std::string>>> list_roots(std::string_view prefix) = 0;
};

// Both interfaces; converts to either alone.
class ReadStore : public BlobStore, public RootStore {};

// What a back end's `open` hands out.
class FullStore : public ReadStore {
 public:
  // A pointer to the concrete store (e.g. `FsStore*`), recoverable with std::any_cast.
  virtual std::any as_any() = 0;
};

// The view of an optional byte string that `cas_root` takes.
inline std::optional<ByteView> optional_view(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return ByteView(*bytes);
}

}  // namespace vornix_store
