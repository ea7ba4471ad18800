/*
 * Asks transactor endpoints where a database is stored and turns the answer, or the failure, into
 * what a host can use. The fetch hands the work to the peer library and sorts its failures into
 * three kinds of error. Naming is a separate step that needs only the fetched description, and
 * discovery by name runs the two in sequence. The list of available back ends comes from the
 * registry and involves no endpoint.
 */
#include "ffi/storage_discovery.h"

#include <mutex>
#include <utility>

#include "peer/storage_discovery.h"
#include "store/discovery/discovered_store.h"
#include "store/registry/registry.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_ffi {

namespace pb = vornix_protocol::pb;
using vornix_runtime::Task;

namespace {

// Shared by the fetch and the naming step, so a host sees the same error whether the endpoint
// reported no storage or the description came back unset.
FfiError no_backend() { return storage_error(vornix_store::discovery::DiscoveryError(vornix_store::discovery::DiscoveryError::NoBackend{})); }

}  // namespace

Task<std::expected<pb::StorageConnection, FfiError>> fetch_storage_connection(std::vector<std::string> endpoints,
                                                                              std::string database,
                                                                              std::optional<std::string> token,
                                                                              std::optional<ClientTlsOptions> tls) {
  std::optional<vornix_peer::TlsConfig> config;
  // Missing options stay nullopt instead of becoming a default TlsConfig, which lets the callee
  // tell the two apart.
  if (tls) config = std::move(*tls).into_config();
  auto found = co_await vornix_peer::fetch_storage_connection(std::move(endpoints), std::move(database),
                                                              std::move(token), std::move(config));
  if (found) co_return std::move(*found);
  // Tested before `last`, so an answer saying there is no storage is reported as such even if an
  // endpoint failure is recorded as well.
  if (found.error().no_storage) co_return std::unexpected(no_backend());
  if (found.error().last) co_return std::unexpected(peer_error(std::move(*found.error().last)));
  // Reached when neither a refusal nor an endpoint failure was recorded, as with an empty endpoint
  // list.
  co_return std::unexpected(
      FfiError{"no transactor endpoint accepted storage discovery", std::nullopt, FfiErrorKind::ConnectionFailed});
}

std::expected<std::string, FfiError> storage_backend_name(const pb::StorageConnection& connection) {
  // There is no default label, so a compiler that checks enum switches can point out a back end
  // added to the protocol but not named here.
  switch (connection.backend_case()) {
    case pb::StorageConnection::kMemory:
      return "memory";
    case pb::StorageConnection::kFilesystem:
      return "filesystem";
    case pb::StorageConnection::kPostgresql:
      // The host-facing name is shorter than the protocol's: kPostgresql becomes "postgres".
      return "postgres";
    case pb::StorageConnection::kTurso:
      return "turso";
    case pb::StorageConnection::kS3:
      return "s3";
    case pb::StorageConnection::kPlugin:
      return connection.plugin().kind();
    // Protobuf also reports this case when the sender set a back end field that this build's
    // schema does not have.
    case pb::StorageConnection::BACKEND_NOT_SET:
      break;
  }
  return std::unexpected(no_backend());
}

Task<std::expected<std::string, FfiError>> discover_storage_backend(std::vector<std::string> endpoints,
                                                                     std::string database,
                                                                     std::optional<std::string> token,
                                                                     std::optional<ClientTlsOptions> tls) {
  auto connection = co_await fetch_storage_connection(std::move(endpoints), std::move(database), std::move(token),
                                                      std::move(tls));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // The naming step can still fail after a successful fetch, and its error is passed on unchanged.
  co_return storage_backend_name(*connection);
}

void register_static_storage_backends() {
  static std::once_flag once;
  std::call_once(once, [] {});
}

std::vector<std::string> available_storage_backends() {
  register_static_storage_backends();
  return vornix_store::registry::available_storage_backends();
}

}  // namespace vornix_ffi
