#include "runtime/grpc_connect.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/thread_start_error.h"
#include "runtime/waiter.h"

namespace vornix_runtime {
namespace {

struct StateWatch {
  std::shared_ptr<grpc::Channel> channel;  // held until gRPC reports back
  std::shared_ptr<detail::Waiter> waiter = std::make_shared<detail::Waiter>();
  bool changed = false;
};

// The queue of channel state notifications and the thread that drains it. Never destroyed, like
// the worker pool; the runtime's shutdown shuts the queue down and joins the thread.
struct StateQueue {
  grpc::CompletionQueue queue;
  std::mutex mutex;
  std::condition_variable drained;
  bool done = false;
  std::thread thread;

  void drain() {
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
      std::unique_ptr<std::shared_ptr<StateWatch>> watch(static_cast<std::shared_ptr<StateWatch>*>(tag));
      (*watch)->changed = ok;
      (*watch)->waiter->wake();
    }
    std::lock_guard lock(mutex);
    done = true;
    drained.notify_all();
  }

  // Notifications still pending end at their deadlines; one that outlasts the grace leaves the
  // thread running rather than let exit hang.
  void stop() {
    queue.Shutdown();
    std::unique_lock lock(mutex);
    bool ended = drained.wait_for(lock, kShutdownGrace, [&] { return done; });
    lock.unlock();
    if (ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }
};

grpc::CompletionQueue& state_queue() {
  static StateQueue* q = new StateQueue();
  // A thread the system refuses is told as such, and the next call tries again.
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      q->thread = std::thread([] { q->drain(); });
    } catch (const std::system_error& refused) {
      throw_thread_start_failure(refused.code());
    }
    at_shutdown([] { q->stop(); });
  });
  return q->queue;
}

}  // namespace

namespace detail {

void pin_callback_queue() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A channel that has made one callback call holds the shared callback queue; leaked, it
    // keeps that queue from being shut down and rebuilt as other channels come and go, which
    // gRPC 1.51 does not survive (a completion-queue reference count assertion aborts).
    // Held from a static so leak checkers see it as reachable, which it is meant to be.
    static auto* channel = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
    struct Pin {
      grpc::ClientContext ctx;
      grpc::ByteBuffer request;
      grpc::ByteBuffer response;
    };
    auto* pin = new Pin;
    grpc::Slice empty("");
    pin->request = grpc::ByteBuffer(&empty, 1);  // a default ByteBuffer is not a valid message
    pin->ctx.set_deadline(std::chrono::system_clock::now());
    grpc::GenericStub stub(*channel);
    stub.UnaryCall(&pin->ctx, "/vornix.runtime/Pin", grpc::StubOptions(), &pin->request, &pin->response,
                   [pin](grpc::Status) { delete pin; });
  });
}

}  // namespace detail

void prepare_channels() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Registers the library's exit handler now if nothing has yet, so that ours comes after it.
    OPENSSL_init_ssl(0, nullptr);
    stop_at_exit();
  });
}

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
