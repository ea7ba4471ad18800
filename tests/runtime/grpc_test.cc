#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "echo_server.h"
#include "runtime/grpc_stream.h"
#include "runtime/grpc_unary.h"
#include "runtime/spawn.h"
#include "wait_until.h"

namespace vornix_runtime {
namespace {

using namespace std::chrono_literals;
using vornix_test::EchoServer;
using testing::wait_until;
using vornix::test::EchoReply;
using vornix::test::EchoRequest;

EchoRequest request(std::string text, std::uint32_t count = 0, std::uint32_t delay_ms = 0,
                    bool hang = false, std::uint32_t fail_code = 0) {
  EchoRequest r;
  r.set_text(std::move(text));
  r.set_count(count);
  r.set_delay_ms(delay_ms);
  r.set_hang(hang);
  r.set_fail_code(fail_code);
  return r;
}

Task<std::expected<EchoReply, grpc::Status>> unary(vornix::test::Echo::Stub* stub, EchoRequest req) {
  auto start = [stub](grpc::ClientContext* c, const EchoRequest* rq, EchoReply* rp,
                      std::function<void(grpc::Status)> done) {
    stub->async()->Unary(c, rq, rp, std::move(done));
  };
  co_return co_await unary_call<EchoReply>(std::make_unique<grpc::ClientContext>(), std::move(req),
                                           std::move(start));
}

StreamReader<EchoReply> open_stream(vornix::test::Echo::Stub* stub, EchoRequest req) {
  return StreamReader<EchoReply>::open(
      std::make_unique<grpc::ClientContext>(), std::move(req),
      [stub](grpc::ClientContext* c, const EchoRequest* rq, grpc::ClientReadReactor<EchoReply>* re) {
        stub->async()->Stream(c, rq, re);
      });
}

// Reads to the end: the texts received, then "end" or the status code and message.
Task<std::vector<std::string>> read_all(StreamReader<EchoReply> reader,
                                        std::optional<std::chrono::milliseconds> limit) {
  std::vector<std::string> seen;
  for (;;) {
    auto r = co_await reader.read(limit);
    if (!r) {
      seen.push_back(std::to_string(r.error().error_code()) + " " + r.error().error_message());
      co_return seen;
    }
    if (!*r) {
      seen.push_back("end");
      co_return seen;
    }
    seen.push_back((*r)->text() + std::to_string((*r)->index()));
  }
}

TEST(GrpcUnary, RepliesAndStatuses) {
  EchoServer server;
  auto ok = block_on(unary(server.stub(), request("hi")));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->text(), "hi");
  auto failed = block_on(unary(server.stub(), request("x", 0, 0, false, grpc::FAILED_PRECONDITION)));
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().error_code(), grpc::FAILED_PRECONDITION);
  EXPECT_EQ(failed->error().error_message(), "echo failure");
}

TEST(GrpcUnary, CancellingTheTaskCancelsTheCallOnTheServer) {
  EchoServer server;
  auto h = spawn(unary(server.stub(), request("wait", 0, 0, true)));
  ASSERT_TRUE(wait_until([&] { return server.service().started.load() == 1; }));
  h.cancel();
  auto r = h.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(wait_until([&] { return server.service().cancelled.load() == 1; }));
}

TEST(GrpcStream, ReadsMessagesThenTheEndOrTheStatus) {
  EchoServer server;
  struct Case {
    EchoRequest req;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {request("a", 3), {"a0", "a1", "a2", "end"}},
      {request("b", 0), {"end"}},
      {request("c", 2, 0, false, grpc::UNAVAILABLE), {"c0", "c1", "14 echo failure"}},
  };
  for (const auto& c : cases) {
    auto got = block_on(read_all(open_stream(server.stub(), c.req), std::nullopt));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.req.text();
  }
}

// A read that outlives its limit yields the time-out, cancels the call (the server sees it) and
// leaves the reader answering with the same time-out.
// The first message is read without a limit, so that only the read under test can time out: the
// server hangs after it for good.
TEST(GrpcStream, AReadDeadlineTimesOutAndCancels) {
  EchoServer server;
  auto got = block_on([](StreamReader<EchoReply> reader) -> Task<std::vector<std::string>> {
    auto first = co_await reader.read(std::nullopt);
    std::vector<std::string> seen{first && *first ? (*first)->text() + std::to_string((*first)->index()) : "no message"};
    for (int i = 0; i < 2; ++i) {
      auto r = co_await reader.read(200ms);
      seen.push_back(r ? "a message" : std::to_string(r.error().error_code()) + " " + r.error().error_message());
    }
    co_return seen;
  }(open_stream(server.stub(), request("t", 1, 0, true))));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"t0", "4 stream read timed out", "4 stream read timed out"}));
  EXPECT_TRUE(wait_until([&] { return server.service().cancelled.load() == 1; }));
}

// The wait for the response headers has its own limit: a server that sends them is accepted
// whatever the limit; one that never does times out like a read, and the call is cancelled.
TEST(GrpcStream, TheWaitForTheHeadersTimesOutAndCancels) {
  EchoServer server;
  auto accept = [](StreamReader<EchoReply> reader) -> Task<std::vector<std::string>> {
    auto accepted = co_await reader.accepted(200ms);
    if (!accepted) co_return std::vector<std::string>{std::to_string(accepted.error().error_code()) + " " +
                                                      accepted.error().error_message()};
    auto seen = co_await read_all(std::move(reader), std::nullopt);
    co_return seen;
  };
  auto answered = block_on(accept(open_stream(server.stub(), request("h", 2))));
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, (std::vector<std::string>{"h0", "h1", "end"}));
  auto silent = block_on(accept(open_stream(server.stub(), request("s", 0, 0, true))));
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, (std::vector<std::string>{"4 stream read timed out"}));
  EXPECT_TRUE(wait_until([&] { return server.service().cancelled.load() == 1; }));
}

TEST(GrpcStream, CancellingAReaderCancelsTheCallOnTheServer) {
  EchoServer server;
  auto h = spawn(read_all(open_stream(server.stub(), request("s", 1, 0, true)), std::nullopt));
  ASSERT_TRUE(wait_until([&] { return server.service().started.load() == 1; }));
  h.cancel();
  auto r = h.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(wait_until([&] { return server.service().cancelled.load() == 1; }));
}

// Calls abandoned at every stage (before the server sees them, while it works, as it replies)
// must leave nothing behind that gRPC later touches; the sanitizer build checks the memory.
TEST(GrpcAdapters, AbandonedCallsCompletingLaterAreClean) {
  EchoServer server;
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    auto u = spawn(unary(server.stub(), request("u", 0, i % 4)));
    auto s = spawn(read_all(open_stream(server.stub(), request("s", 3, i % 3)), 1ms * (i % 5 + 1)));
    { auto dropped = open_stream(server.stub(), request("d", 2, i % 2)); }
    if (i % 3) std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
    u.cancel();
    s.cancel();
    u.wait();
    s.wait();
  }
  // Calls cancelled early may never reach the server; every one that did must end there too.
  EXPECT_TRUE(wait_until([&] { return server.service().finished.load() == server.service().started.load(); }));
  EXPECT_GT(server.service().started.load(), 0);
}

}  // namespace
}  // namespace vornix_runtime
