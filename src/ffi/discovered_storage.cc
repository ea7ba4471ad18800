#include "ffi/discovered_storage.h"

#include <utility>

#include "ffi/storage_discovery.h"
#include "peer/storage_discovery.h"
#include "store/discovery/discovered_store.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_ffi {

using vornix_runtime::Task;

Task<StorageResult> discover_storage(StorageDiscovery discovery) {
  auto connection = co_await fetch_storage_connection(discovery.endpoints, discovery.database, discovery.token,
                                                      discovery.tls);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await open_discovered_storage(std::move(discovery), std::move(*connection));
}

Task<StorageResult> open_discovered_storage(StorageDiscovery discovery,
                                            vornix_protocol::pb::StorageConnection connection) {
  register_static_storage_backends();
  auto spec = vornix_store::discovery::DiscoveredStoreSpec::from_connection(
      vornix_peer::to_storage_connection(connection));
  if (!spec) co_return std::unexpected(storage_error(spec.error()));
  auto store = co_await spec->open_existing();
  if (!store) co_return std::unexpected(storage_error(store.error()));
  // Only the storage's own description is needed from here on.
  discovery = {};
  co_return std::make_shared<vornix_peer::DiscoveredPeerStorage>(std::move(*store));
}

}  // namespace vornix_ffi
