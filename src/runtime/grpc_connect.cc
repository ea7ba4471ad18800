#include "runtime/grpc_connect.h"

#include <grpcpp/completion_queue.h>

#include <thread>

#include "runtime/waiter.h"

namespace vornix_runtime {
namespace {

struct StateWatch {
  std::shared_ptr<grpc::Channel> channel;  // held until gRPC reports back
  std::shared_ptr<detail::Waiter> waiter = std::make_shared<detail::Waiter>();
  bool changed = false;
};

grpc::CompletionQueue& state_queue() {
  // Leaked with its thread, like the worker pool.
  static grpc::CompletionQueue* cq = [] {
    auto* q = new grpc::CompletionQueue();
    std::thread([q] {
      void* tag = nullptr;
      bool ok = false;
      while (q->Next(&tag, &ok)) {
        std::unique_ptr<std::shared_ptr<StateWatch>> watch(static_cast<std::shared_ptr<StateWatch>*>(tag));
        (*watch)->changed = ok;
        (*watch)->waiter->wake();
      }
    }).detach();
    return q;
  }();
  return *cq;
}

}  // namespace

Task<bool> wait_for_state_change(std::shared_ptr<grpc::Channel> channel, grpc_connectivity_state last,
                                 std::chrono::system_clock::time_point deadline) {
  auto watch = std::make_shared<StateWatch>();
  watch->channel = channel;
  // The tag is a second owner, released by the queue thread after it has written `changed`.
  channel->NotifyOnStateChange(last, deadline, &state_queue(), new std::shared_ptr<StateWatch>(watch));
  co_await detail::park(watch->waiter);
  co_return watch->changed;
}

}  // namespace vornix_runtime
