/*
 * Runs the three transactor calls as coroutines over the callback API of one shared stub. Each
 * call first gets a new context from context_for, which lets the interceptor add the token, and
 * returns the error status at once if that fails. sync and transact then hand context, request and
 * a starter lambda to unary_call and await the one response. subscribe opens a stream reader
 * instead and returns it only after the stream has been accepted.
 */
#include "peer/transactor_client.h"

#include <grpcpp/client_context.h>

#include <functional>
#include <utility>

#include "runtime/grpc_unary.h"

namespace vornix_peer {

using vornix_runtime::Task;

// The channel is copied because both the member and the stub need it. NewStub returns a
// unique_ptr, which becomes shared here so that each call can hold the stub too.
TransactorClient::TransactorClient(std::shared_ptr<grpc::Channel> channel,
                                   vornix_protocol::TokenInterceptor interceptor)
    : channel_(channel), stub_(pb::Transactor::NewStub(channel)), interceptor_(std::move(interceptor)) {}

namespace {

// A fresh context carrying the token, or the status that refuses the call before it is sent.
std::expected<std::unique_ptr<grpc::ClientContext>, grpc::Status> context_for(
    const vornix_protocol::TokenInterceptor& interceptor) {
  // A gRPC context serves one call only, so each call builds its own; it lives on the heap so that
  // ownership can pass to the running call.
  auto ctx = std::make_unique<grpc::ClientContext>();
  grpc::Status s = interceptor.call(*ctx);
  if (!s.ok()) return std::unexpected(s);
  return ctx;
}

}  // namespace

Task<std::expected<pb::SyncResponse, grpc::Status>> TransactorClient::sync(pb::SyncRequest request) const {
  // The starter lambda captures this copy, so it shares ownership of the stub and does not reach
  // it through the client object.
  auto stub = stub_;
  auto ctx = context_for(interceptor_);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto start = [stub](grpc::ClientContext* c, const pb::SyncRequest* rq, pb::SyncResponse* rp,
                      std::function<void(grpc::Status)> done) { stub->async()->Sync(c, rq, rp, std::move(done)); };
  co_return co_await vornix_runtime::unary_call<pb::SyncResponse>(std::move(*ctx), std::move(request),
                                                                  std::move(start));
}

Task<std::expected<pb::TransactResponse, grpc::Status>> TransactorClient::transact(
    pb::TransactRequest request, std::optional<std::chrono::system_clock::time_point> deadline) const {
  auto stub = stub_;
  auto ctx = context_for(interceptor_);
  if (!ctx) co_return std::unexpected(ctx.error());
  // Must come before the call starts, because gRPC reads the deadline from the context at that
  // point. Without one the context keeps gRPC's default, which is no deadline.
  if (deadline) (*ctx)->set_deadline(*deadline);
  auto start = [stub](grpc::ClientContext* c, const pb::TransactRequest* rq, pb::TransactResponse* rp,
                      std::function<void(grpc::Status)> done) {
    stub->async()->Transact(c, rq, rp, std::move(done));
  };
  co_return co_await vornix_runtime::unary_call<pb::TransactResponse>(std::move(*ctx), std::move(request),
                                                                      std::move(start));
}

Task<std::expected<TransactorClient::Subscription, grpc::Status>> TransactorClient::subscribe(
    pb::SubscribeRequest request, std::optional<std::chrono::steady_clock::duration> limit) const {
  auto stub = stub_;
  auto ctx = context_for(interceptor_);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto stream = Subscription::open(std::move(*ctx), std::move(request),
                                   [stub](grpc::ClientContext* c, const pb::SubscribeRequest* rq,
                                          grpc::ClientReadReactor<pb::SubscribeItem>* reactor) {
                                     stub->async()->Subscribe(c, rq, reactor);
                                   });
  // Opening alone does not tell whether the server took the subscription, so a refusal is turned
  // into an error here and the caller never receives a refused stream.
  auto accepted = co_await stream.accepted(limit);
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return std::move(stream);
}

}  // namespace vornix_peer
