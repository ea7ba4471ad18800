/*
 * Connects a peer handle to a remote peer server, first with endpoints that must be refused and
 * then over TLS to a server running in the test. The refusals cover the three stages an endpoint
 * passes through: the blank check, parsing and the connection itself. The TLS test follows one
 * handle from connect to database to read, and checks the token the server received and how a
 * failed status comes back.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ffi/handles.h"
#include "runtime/spawn.h"
#include "test_certificates.h"
#include "test_peer_server.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_ffi {
namespace {

using vornix_runtime::Task;

template <class T>
T run(Task<T> task) {
  // Two results are nested here. The outer one tells whether the task itself ran, and its failure
  // is thrown so that the test fails at once; the inner FfiResult is returned for the test to
  // inspect.
  auto r = vornix_runtime::block_on(std::move(task));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

using vornix_test::closed_port;

TEST(ConnectRemote, RefusesBlankBadAndUnreachableEndpoints) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string endpoint;
    FfiErrorKind kind;
    std::string message;  // a prefix of the message
  };
  // Blank means Unicode white space too: the third row mixes a tab and a newline with U+3000 and
  // U+00A0. Trimming serves only that check, so padding around a good address still makes it a bad
  // one.
  const Case cases[] = {
      {"", FfiErrorKind::ConnectionFailed, "a peer-server endpoint is required"},
      {"   ", FfiErrorKind::ConnectionFailed, "a peer-server endpoint is required"},
      {"\t\u3000\u00a0\n", FfiErrorKind::ConnectionFailed, "a peer-server endpoint is required"},
      // The untrimmed text is parsed.
      {" " + refused + " ", FfiErrorKind::Protocol, "bad endpoint: "},
      {"peer-server:8998", FfiErrorKind::Protocol, "bad endpoint: "},
      {refused, FfiErrorKind::ConnectionFailed, "transport error"},
  };
  for (const auto& c : cases) {
    auto r = run(PeerHandle::connect_remote(c.endpoint, "orders", std::nullopt, std::nullopt));
    ASSERT_FALSE(r) << c.endpoint;
    EXPECT_EQ(r.error().kind, c.kind) << c.endpoint;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.endpoint << ": " << r.error().message;
    // None of these failures comes from a gRPC status, so there is no code to report.
    EXPECT_EQ(r.error().grpc_code, std::nullopt) << c.endpoint;
  }
}

TEST(ConnectRemote, OpensAPeerWhoseReadsAndStatusesGoThroughTheFacade) {
  vornix_test::Certificates certs;
  ASSERT_TRUE(certs.ok()) << "openssl failed";
  vornix_test::TestPeerServer server(vornix_db::Db::make({}),
                                     vornix_test::TlsFiles{certs.read("server.pem"), certs.read("server.key")});
  auto ca = certs.read("ca.pem");
  // The test certificate is signed by a CA made for this run, so the client has to be given that
  // CA and the name "vornix.test" to check against.
  auto peer = run(PeerHandle::connect_remote(server.endpoint(), "orders", "tok",
                                             ClientTlsOptions{std::vector<std::uint8_t>(ca.begin(), ca.end()), "vornix.test"}));
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_EQ(peer->database_name(), "orders");
  auto db = run(peer->db());
  ASSERT_TRUE(db);
  // The read makes the server record a call, whose authorization shows the bare "tok" sent with
  // the "Bearer " scheme in front.
  auto stats = run(db->as_of(0)->stats());
  ASSERT_TRUE(stats);
  EXPECT_EQ(server.calls().back().authorization, "Bearer tok");

  // The queued reply answers the next DbStats call, so the same read that just worked now fails
  // with status 16.
  server.queue("DbStats", vornix_test::CannedReply{{}, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "who")});
  auto refused = run(db->stats());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FfiErrorKind::Authentication);
  EXPECT_EQ(refused.error().grpc_code, 16);

  // TLS is still on, but neither the CA nor the name is given, so the connect itself must fail.
  auto without_ca = run(PeerHandle::connect_remote(server.endpoint(), "orders", std::nullopt, ClientTlsOptions{}));
  ASSERT_FALSE(without_ca);
  EXPECT_EQ(without_ca.error().kind, FfiErrorKind::ConnectionFailed);
}

}  // namespace
}  // namespace vornix_ffi
