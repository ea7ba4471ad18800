// The client of the transactor service: the generated stub over a channel, with the bearer token
// added to every call. Cheap to copy; copies share the channel. Each call is a task that owns its
// request; cancelling the task cancels the call.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "protocol/auth.h"
#include "protocol/pb.h"
#include "runtime/grpc_stream.h"
#include "runtime/task.h"

namespace vornix_peer {

namespace pb = vornix_protocol::pb;

class TransactorClient {
 public:
  TransactorClient(std::shared_ptr<grpc::Channel> channel, vornix_protocol::TokenInterceptor interceptor);

  using Subscription = vornix_runtime::StreamReader<pb::SubscribeItem>;

  vornix_runtime::Task<std::expected<pb::SyncResponse, grpc::Status>> sync(pb::SyncRequest request) const;
  // A call still unanswered at `deadline` ends with the status DEADLINE_EXCEEDED.
  vornix_runtime::Task<std::expected<pb::TransactResponse, grpc::Status>> transact(
      pb::TransactRequest request, std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt) const;
  // Opens the subscription and waits until the transactor has accepted it (its response headers
  // arrived) or refused it (the status), for at most `limit` when one is given: then the status
  // DEADLINE_EXCEEDED of a read time-out.
  vornix_runtime::Task<std::expected<Subscription, grpc::Status>> subscribe(
      pb::SubscribeRequest request, std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) const;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<pb::TransactorClient> stub_;
  vornix_protocol::TokenInterceptor interceptor_;
};

}  // namespace vornix_peer
