// From a transactor's storage description to the opened storage a local peer loads its published
// snapshot from.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi/ffi_error.h"
#include "ffi/tls_options.h"
#include "peer/peer_storage.h"
#include "protocol/pb.h"
#include "runtime/task.h"

namespace vornix_ffi {

// Copies of what discovery needs, so the connection configuration keeps its own.
struct StorageDiscovery {
  std::vector<std::string> endpoints;
  std::string database;
  std::optional<std::string> token;
  std::optional<ClientTlsOptions> tls;
};

using StorageResult = std::expected<std::shared_ptr<vornix_peer::PeerStorage>, FfiError>;

// fetch_storage_connection, then open_discovered_storage; the discovery's failure unchanged.
vornix_runtime::Task<StorageResult> discover_storage(StorageDiscovery discovery);

// Maps the description to a registered back end and opens its existing store, read through a
// DiscoveredPeerStorage. Every refusal, and every store failure, is a storage error with its own
// text.
vornix_runtime::Task<StorageResult> open_discovered_storage(StorageDiscovery discovery,
                                                            vornix_protocol::pb::StorageConnection connection);

}  // namespace vornix_ffi
