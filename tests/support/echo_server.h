// An in-process server of the test Echo service on 127.0.0.1 that counts what it saw, for the
// gRPC adapter tests and benchmarks.
#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "echo.grpc.pb.h"

namespace vornix_test {

// Both calls run through serve(), which turns the request's fields into delays, messages, a stall
// and a final status; the overrides differ in what they send. The counters are atomic because gRPC
// runs handlers on its own threads while a test reads them. EchoServer hosts one instance together
// with a client for it.
class EchoService final : public vornix::test::Echo::Service {
 public:
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};  // calls that saw the client cancel
  std::atomic<int> finished{0};   // calls that returned, however they ended

  grpc::Status Unary(grpc::ServerContext* ctx, const vornix::test::EchoRequest* req,
                     vornix::test::EchoReply* reply) override {
    started++;
    auto s = serve(ctx, *req, [&](std::uint32_t) { return true; });
    reply->set_text(req->text());
    finished++;
    return s;
  }

  grpc::Status Stream(grpc::ServerContext* ctx, const vornix::test::EchoRequest* req,
                      grpc::ServerWriter<vornix::test::EchoReply>* writer) override {
    started++;
    auto s = serve(ctx, *req, [&](std::uint32_t i) {
      vornix::test::EchoReply r;
      r.set_text(req->text());
      r.set_index(i);
      return writer->Write(r);
    });
    finished++;
    return s;
  }

 private:
  // Waits delay_ms before each message, or once when count is 0, which sends nothing: count 3 with
  // delay_ms 2 makes six 1 ms sleeps and calls send(0) to send(2). Every increment of cancelled is
  // followed by a return, so a call adds at most one.
  template <class Send>
  grpc::Status serve(grpc::ServerContext* ctx, const vornix::test::EchoRequest& req, Send send) {
    auto gone = [&] {
      if (!ctx->IsCancelled()) return false;
      cancelled++;
      return true;
    };
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(req.count(), 1); ++i) {
      for (std::uint32_t ms = 0; ms < req.delay_ms(); ++ms) {
        if (gone()) return grpc::Status::CANCELLED;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (req.count() > 0 && !send(i)) {
        cancelled++;
        return grpc::Status::CANCELLED;
      }
    }
    // The 1 ms steps let a cancelled call leave early; otherwise the stall ends after 30 seconds
    // and fail_code still decides the status.
    if (req.hang()) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < end) {
        if (gone()) return grpc::Status::CANCELLED;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (req.fail_code() != 0)
      return grpc::Status(static_cast<grpc::StatusCode>(req.fail_code()), "echo failure");
    return grpc::Status::OK;
  }
};

class EchoServer {
 public:
  EchoServer() {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port. BuildAndStart() stores it in port_, so the
    // channel has to be created after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    stub_ = vornix::test::Echo::NewStub(channel_);
  }
  // Calls still running after 5 seconds are cancelled, which ends a hanging serve() before its 30
  // seconds are up.
  ~EchoServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5)); }

  EchoService& service() { return service_; }
  vornix::test::Echo::Stub* stub() { return stub_.get(); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  // Declared before server_ so that it is destroyed later: the server keeps only a pointer to it.
  EchoService service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<vornix::test::Echo::Stub> stub_;
};

}  // namespace vornix_test
