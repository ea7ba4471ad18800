// The client of the peer-server service: the generated stub over one channel, with the bearer
// token added to every call. Cheap to copy; copies share the channel and its connection. Every
// call first waits until the channel can take it, then is made once: no deadline, no retry.
// Cancelling a call's task cancels the call.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <memory>
#include <optional>

#include "protocol/auth.h"
#include "protocol/pb.h"
#include "runtime/grpc_stream.h"
#include "runtime/task.h"

namespace vornix_client::remote {

namespace pb = vornix_protocol::pb;
using vornix_runtime::Task;

// The text of a channel that cannot become ready: the status Unknown "Service was not ready: {}".
inline constexpr const char* kNotReadyPrefix = "Service was not ready: ";

// Nothing once the channel is ready; the failing status when it has failed or shut down. A channel
// that is idle or connecting is waited for.
Task<std::optional<grpc::Status>> wait_until_ready(std::shared_ptr<grpc::Channel> channel);

class PeerServerClient {
 public:
  PeerServerClient(std::shared_ptr<grpc::Channel> channel, vornix_protocol::TokenInterceptor interceptor);

  Task<std::expected<pb::PullResponse, grpc::Status>> pull(pb::PullRequest request) const;
  Task<std::expected<pb::DbStatsResponse, grpc::Status>> stats(pb::DbStatsRequest request) const;
  Task<std::expected<pb::TransactResponse, grpc::Status>> transact(pb::TransactRequest request) const;
  // The streams are open when these return; their messages are read from the reader.
  Task<std::expected<vornix_runtime::StreamReader<pb::QueryResultChunk>, grpc::Status>> query(
      pb::QueryRequest request) const;
  Task<std::expected<vornix_runtime::StreamReader<pb::DatomChunk>, grpc::Status>> datoms(
      pb::DatomsRequest request) const;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<pb::PeerServerClient> stub_;
  vornix_protocol::TokenInterceptor interceptor_;
};

}  // namespace vornix_client::remote
