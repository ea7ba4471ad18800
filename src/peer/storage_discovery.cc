/*
 * Finds a database's storage by asking transactors in turn, then turns the protobuf answer into
 * the storage component's own types. Each attempt opens a channel, lets the token interceptor act
 * on the call context and makes one unary call; its channel failures and refused statuses all come
 * back as a PeerError. The loop keeps just the latest such error and stops at the first endpoint
 * that answers. The conversion is a separate step without I/O, left to the caller.
 */
#include "peer/storage_discovery.h"

#include <grpcpp/client_context.h>

#include <functional>
#include <memory>
#include <utility>

#include "peer/transactor_channel.h"
#include "protocol/auth.h"
#include "runtime/grpc_unary.h"

namespace vornix_peer {

namespace {

using vornix_runtime::Task;

// One endpoint's attempt: everything it makes is released when it returns.
Task<std::expected<pb::GetStorageInfoResponse, PeerError>> ask(std::string endpoint, std::string database,
                                                               std::optional<std::string> token,
                                                               std::optional<TlsConfig> tls) {
  auto channel = co_await open_channel(std::move(endpoint), std::move(tls));
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  std::shared_ptr<pb::CatalogClient> stub = pb::Catalog::NewStub(*channel);
  auto ctx = std::make_unique<grpc::ClientContext>();
  vornix_protocol::TokenInterceptor interceptor{std::move(token)};
  // The interceptor must run on the context before the context is moved into the call; if it
  // refuses, the request is never sent and its status counts as this endpoint's failure.
  grpc::Status refused = interceptor.call(*ctx);
  if (!refused.ok()) co_return std::unexpected(PeerError::status(std::move(refused)));
  pb::GetStorageInfoRequest request;
  request.set_database(std::move(database));
  // The callable holds its own share of the stub, so the client stays alive for as long as the
  // callable does.
  auto start = [stub](grpc::ClientContext* c, const pb::GetStorageInfoRequest* rq, pb::GetStorageInfoResponse* rp,
                      std::function<void(grpc::Status)> done) {
    stub->async()->GetStorageInfo(c, rq, rp, std::move(done));
  };
  auto response = co_await vornix_runtime::unary_call<pb::GetStorageInfoResponse>(std::move(ctx), std::move(request),
                                                                                  std::move(start));
  if (!response) co_return std::unexpected(PeerError::status(std::move(response.error())));
  co_return std::move(*response);
}

}  // namespace

Task<std::expected<pb::StorageConnection, StorageInfoFailure>> fetch_storage_connection(
    std::vector<std::string> endpoints, std::string database, std::optional<std::string> token,
    std::optional<TlsConfig> tls) {
  StorageInfoFailure pending;
  for (auto& endpoint : endpoints) {
    // The endpoint is used once and can be moved; database, token and TLS settings are copied
    // because a later attempt may need them again.
    auto answer = co_await ask(std::move(endpoint), database, token, tls);
    if (!answer) {
      pending.last = std::move(answer.error());
      continue;
    }
    // A fresh failure is returned, not the pending one, so earlier errors are dropped: if the
    // first endpoint is unreachable and the second answers without storage, the caller gets {true,
    // nullopt}.
    if (!answer->has_storage()) co_return std::unexpected(StorageInfoFailure{true, std::nullopt});
    co_return std::move(*answer->mutable_storage());
  }
  co_return std::unexpected(std::move(pending));
}

vornix_store::discovery::StorageConnection to_storage_connection(const pb::StorageConnection& c) {
  namespace d = vornix_store::discovery;
  switch (c.backend_case()) {
    case pb::StorageConnection::kMemory:
      return d::MemoryStorage{};
    case pb::StorageConnection::kFilesystem:
      return d::FilesystemStorage{c.filesystem().data_dir()};
    case pb::StorageConnection::kPostgresql:
      return d::PostgreSqlStorage{c.postgresql().connection_string()};
    case pb::StorageConnection::kTurso:
      return d::TursoStorage{c.turso().path()};
    case pb::StorageConnection::kS3: {
      const auto& s = c.s3();
      // Values are matched by position, so this order must follow the member order of S3Storage.
      return d::S3Storage{s.bucket(),  s.prefix(), s.access_key_id(), s.secret_access_key(), s.session_token(),
                          s.region(),  s.endpoint_url(), s.expires_unix_seconds()};
    }
    case pb::StorageConnection::kPlugin:
      return d::PluginStorage{c.plugin().kind(), c.plugin().config_json()};
    // Storage can be present with no backend set, which passes the has_storage check above; a
    // backend unknown to this build's schema also parses as unset.
    case pb::StorageConnection::BACKEND_NOT_SET:
      break;
  }
  return std::monostate{};
}

}  // namespace vornix_peer
