// Unary gRPC calls as tasks, over gRPC's callback API. The call starts when the task is first
// awaited; its completion, which gRPC reports on one of its own threads, only wakes the task, which
// resumes on its own executor. Cancelling the task cancels the call (ClientContext::TryCancel) and
// returns at once; the call's context, request and response stay alive until gRPC reports the end.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include "runtime/grpc_connect.h"
#include "runtime/task.h"
#include "runtime/waiter.h"

namespace vornix_runtime {

namespace detail {

template <class Request, class Response>
struct UnaryCall {
  UnaryCall(std::unique_ptr<grpc::ClientContext> c, Request r) : ctx(std::move(c)), request(std::move(r)) {}
  std::unique_ptr<grpc::ClientContext> ctx;
  Request request;
  Response response;
  grpc::Status status;
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
};

}  // namespace detail

// `start(context, request, response, done)` begins the call, typically
//   stub->async()->Method(context, request, response, std::move(done)).
template <class Response, class Request, class Start>
Task<std::expected<Response, grpc::Status>> unary_call(std::unique_ptr<grpc::ClientContext> ctx,
                                                       Request request, Start start) {
  detail::pin_callback_queue();
  auto call = std::make_shared<detail::UnaryCall<Request, Response>>(std::move(ctx), std::move(request));
  call->waiter->set_on_cancel([weak = std::weak_ptr(call)] {
    if (auto c = weak.lock()) c->ctx->TryCancel();
  });
  std::function<void(grpc::Status)> done = [call](grpc::Status s) {
    call->status = std::move(s);
    call->waiter->wake();
  };
  start(call->ctx.get(), &call->request, &call->response, std::move(done));
  co_await detail::park(call->waiter);
  if (!call->status.ok()) co_return std::unexpected(call->status);
  co_return std::move(call->response);
}

}  // namespace vornix_runtime
