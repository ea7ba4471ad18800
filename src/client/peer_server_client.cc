#include "client/peer_server_client.h"

#include <grpcpp/client_context.h>

#include <chrono>
#include <functional>
#include <utility>

#include "peer/peer_error.h"
#include "runtime/grpc_connect.h"
#include "runtime/grpc_unary.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_client::remote {

namespace {

// How long one wait for a state change lasts before the state is read again; bounds how long gRPC
// keeps a channel for a wait that was abandoned.
constexpr std::chrono::seconds kStatePoll{10};

std::expected<std::unique_ptr<grpc::ClientContext>, grpc::Status> context_for(
    const vornix_protocol::TokenInterceptor& interceptor) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  grpc::Status s = interceptor.call(*ctx);
  if (!s.ok()) return std::unexpected(s);
  return ctx;
}

// Waits until the channel can take a call, then a fresh context carrying the token; or the status
// that fails the call before it is sent.
Task<std::expected<std::unique_ptr<grpc::ClientContext>, grpc::Status>> prepare(
    std::shared_ptr<grpc::Channel> channel, vornix_protocol::TokenInterceptor interceptor) {
  if (auto not_ready = co_await wait_until_ready(std::move(channel))) co_return std::unexpected(std::move(*not_ready));
  co_return context_for(interceptor);
}

}  // namespace

Task<std::optional<grpc::Status>> wait_until_ready(std::shared_ptr<grpc::Channel> channel) {
  for (;;) {
    auto state = channel->GetState(true);
    switch (state) {
      case GRPC_CHANNEL_READY:
        co_return std::nullopt;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN:
        // The next call should not wait out gRPC's back-off to find a server that came back.
        grpc::experimental::ChannelResetConnectionBackoff(channel.get());
        co_return grpc::Status(grpc::StatusCode::UNKNOWN,
                               kNotReadyPrefix + vornix_peer::TransportError{}.to_string());
      default:
        break;
    }
    co_await vornix_runtime::wait_for_state_change(channel, state, std::chrono::system_clock::now() + kStatePoll);
  }
}

PeerServerClient::PeerServerClient(std::shared_ptr<grpc::Channel> channel,
                                   vornix_protocol::TokenInterceptor interceptor)
    : channel_(channel), stub_(pb::PeerServer::NewStub(channel)), interceptor_(std::move(interceptor)) {}

Task<std::expected<pb::PullResponse, grpc::Status>> PeerServerClient::pull(pb::PullRequest request) const {
  auto stub = stub_;
  auto ctx = co_await prepare(channel_, interceptor_);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto start = [stub](grpc::ClientContext* c, const pb::PullRequest* rq, pb::PullResponse* rp,
                      std::function<void(grpc::Status)> done) { stub->async()->Pull(c, rq, rp, std::move(done)); };
  co_return co_await vornix_runtime::unary_call<pb::PullResponse>(std::move(*ctx), std::move(request), std::move(start));
}

Task<std::expected<pb::DbStatsResponse, grpc::Status>> PeerServerClient::stats(pb::DbStatsRequest request) const {
  auto stub = stub_;
  auto ctx = co_await prepare(channel_, interceptor_);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto start = [stub](grpc::ClientContext* c, const pb::DbStatsRequest* rq, pb::DbStatsResponse* rp,
                      std::function<void(grpc::Status)> done) { stub->async()->DbStats(c, rq, rp, std::move(done)); };
  co_return co_await vornix_runtime::unary_call<pb::DbStatsResponse>(std::move(*ctx), std::move(request), std::move(start));
}

Task<std::expected<pb::TransactResponse, grpc::Status>> PeerServerClient::transact(pb::TransactRequest request) const {
  auto stub = stub_;
  auto ctx = co_await prepare(channel_, interceptor_);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto start = [stub](grpc::ClientContext* c, const pb::TransactRequest* rq, pb::TransactResponse* rp,
                      std::function<void(grpc::Status)> done) { stub->async()->Transact(c, rq, rp, std::move(done)); };
  co_return co_await vornix_runtime::unary_call<pb::TransactResponse>(std::move(*ctx), std::move(request), std::move(start));
}

Task<std::expected<vornix_runtime::StreamReader<pb::QueryResultChunk>, grpc::Status>> PeerServerClient::query(
    pb::QueryRequest request) const {
  auto stub = stub_;
  auto ctx = co_await prepare(channel_, interceptor_);
  if (!ctx) co_return std::unexpected(ctx.error());
  co_return vornix_runtime::StreamReader<pb::QueryResultChunk>::open(
      std::move(*ctx), std::move(request),
      [stub](grpc::ClientContext* c, const pb::QueryRequest* rq, grpc::ClientReadReactor<pb::QueryResultChunk>* r) {
        stub->async()->Query(c, rq, r);
      });
}

Task<std::expected<vornix_runtime::StreamReader<pb::DatomChunk>, grpc::Status>> PeerServerClient::datoms(
    pb::DatomsRequest request) const {
  auto stub = stub_;
  auto ctx = co_await prepare(channel_, interceptor_);
  if (!ctx) co_return std::unexpected(ctx.error());
  co_return vornix_runtime::StreamReader<pb::DatomChunk>::open(
      std::move(*ctx), std::move(request),
      [stub](grpc::ClientContext* c, const pb::DatomsRequest* rq, grpc::ClientReadReactor<pb::DatomChunk>* r) {
        stub->async()->Datoms(c, rq, r);
      });
}

}  // namespace vornix_client::remote
