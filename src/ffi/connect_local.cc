// Opening a local peer from endpoint texts, with the published snapshot read from storage when asked.
#include <utility>

#include "client/local_peer.h"
#include "ffi/discovered_storage.h"
#include "ffi/handles.h"
#include "peer/connect_config.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_ffi {

Task<FfiResult<PeerHandle>> PeerHandle::connect_local(std::vector<std::string> endpoints, std::string database,
                                                      std::optional<std::string> token,
                                                      std::optional<ClientTlsOptions> tls,
                                                      std::optional<DirectStorage> direct_storage) {
  if (endpoints.empty()) {
    co_return std::unexpected(FfiError{"at least one transactor endpoint is required", std::nullopt,
                                       FfiErrorKind::ConnectionFailed});
  }
  vornix_peer::ConnectConfig config(endpoints.front(), database);
  config.endpoints = endpoints;
  config.token = token;
  if (tls) config.tls = ClientTlsOptions(*tls).into_config();
  if (direct_storage) {
    // Named: g++ 12 destroys a braced temporary in a co_await expression twice.
    StorageDiscovery discovery{endpoints, database, token, tls};
    auto storage = co_await discover_storage(std::move(discovery));
    if (!storage) co_return std::unexpected(std::move(storage.error()));
    if (direct_storage->cache) {
      auto cached = std::move(config).with_storage_cache(std::move(*storage), *direct_storage->cache);
      if (!cached) co_return std::unexpected(storage_error(cached.error()));
      config = std::move(*cached);
    } else {
      config = std::move(config).with_storage(std::move(*storage));
    }
  }
  auto peer = co_await vornix_client::local::LocalPeer::connect(std::move(config));
  if (!peer) co_return std::unexpected(FfiError::from_client(std::move(peer.error())));
  co_return PeerHandle(std::move(*peer));
}

}  // namespace vornix_ffi
