// Opening a local peer from endpoint texts.
#include <utility>

#include "client/local_peer.h"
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
  if (tls) config.tls = std::move(*tls).into_config();
  if (direct_storage) {
    // Reading the published snapshot from storage comes with storage discovery.
    co_return std::unexpected(
        FfiError{"direct storage is not available in this build", std::nullopt, FfiErrorKind::Storage});
  }
  auto peer = co_await vornix_client::local::LocalPeer::connect(std::move(config));
  if (!peer) co_return std::unexpected(FfiError::from_client(std::move(peer.error())));
  co_return PeerHandle(std::move(*peer));
}

}  // namespace vornix_ffi
