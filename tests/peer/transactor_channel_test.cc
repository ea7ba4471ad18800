#include "peer/transactor_channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/spawn.h"
#include "test_certificates.h"
#include "test_transactor.h"

namespace vornix_peer {
namespace {

using vornix_runtime::block_on;
using vornix_runtime::Task;

using ChannelResult = std::expected<std::shared_ptr<grpc::Channel>, PeerError>;

ChannelResult open(std::string endpoint, std::optional<TlsConfig> tls = std::nullopt) {
  auto r = block_on(open_channel(std::move(endpoint), std::move(tls)));
  if (!r) ADD_FAILURE() << r.error().to_string();
  return r ? std::move(*r) : ChannelResult(std::unexpected(PeerError::Closed{}));
}

// The transport error's hidden cause tells a failed attempt from a time-out.
std::string transport_cause(const ChannelResult& r) {
  if (r) return "connected";
  auto* t = r.error().get_if<PeerError::Transport>();
  return t ? t->error.cause : r.error().to_string();
}

// A TCP port on 127.0.0.1 with a socket bound to it: listening (the kernel completes connections
// that nobody ever answers) or not (nothing listens, connections are refused).
struct Port {
  int fd = -1;
  int number = 0;
  explicit Port(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    number = ntohs(a.sin_port);
    if (listening) ::listen(fd, 16);
  }
  ~Port() { ::close(fd); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(number); }
};

TEST(ParseEndpoint, AcceptsSchemeHostAndPortOnly) {
  struct Case {
    const char* text;
    const char* target;  // or the error text
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4334", "127.0.0.1:4334", true},
      {"https://tx.example:443/", "tx.example:443", true},
      {"HTTP://localhost", "localhost:80", true},
      {"https://[::1]:9000", "[::1]:9000", true},
      {"not a uri", "relative URI without a scheme", false},
      {"127.0.0.1:4334", "relative URI without a scheme", false},
      {"ftp://host:1", "unsupported scheme ftp", false},
      {"http://:4334", "empty host", false},
      {"http://host:99999", "invalid port number", false},
      {"http://host:12ab", "invalid port number", false},
      {"http://host:1/path", "an endpoint has no path, query or fragment", false},
      {"http://bad host:1", "invalid character in host", false},
  };
  for (const auto& c : cases) {
    auto r = parse_endpoint(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    EXPECT_EQ(r ? r->target() : r.error(), c.target) << c.text;
  }
}

TEST(OpenChannel, FailuresBeforeAndWhileConnecting) {
  auto bad = block_on(open_channel("not a uri", std::nullopt));
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error().to_string(), "protocol error: bad endpoint: relative URI without a scheme");

  // Nothing listens: the refusal is seen in the channel's state, not by waiting out the limit.
  Port closed(false);
  auto refused = block_on(open_channel(closed.endpoint(), std::nullopt));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().to_string(), "transport error");
  EXPECT_EQ(transport_cause(*refused), "connection to 127.0.0.1:" + std::to_string(closed.number) + " failed");
}

TEST(OpenChannel, ASilentListenerFailsAtTheConnectLimit) {
  Port silent(true);
  auto r = block_on(open_channel(silent.endpoint(), std::nullopt));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().to_string(), "transport error");
  EXPECT_EQ(transport_cause(*r), "no connection to 127.0.0.1:" + std::to_string(silent.number) + " within the limit");
}

TEST(MakeClient, SendsTheTokenAndRefusesUnsendableOnes) {
  vornix_test::TestTransactor tx;
  auto sync = [](TransactorClient client) -> Task<std::expected<pb::SyncResponse, grpc::Status>> {
    pb::SyncRequest req;
    req.set_database("orders");
    co_return co_await client.sync(std::move(req));
  };
  auto channel = open(tx.endpoint());
  ASSERT_TRUE(channel);
  auto with = block_on(sync(make_client(*channel, "s3cret")));
  ASSERT_TRUE(with && *with);
  auto without = block_on(sync(make_client(*channel, std::nullopt)));
  ASSERT_TRUE(without && *without);
  auto refused = block_on(sync(make_client(*channel, "line\nfeed")));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(refused->error().error_message(), "token is not valid metadata");

  auto log = tx.requests();
  ASSERT_EQ(log.size(), 2u);  // the refused call never left the client
  EXPECT_EQ(log[0].authorization, "Bearer s3cret");
  EXPECT_EQ(log[1].authorization, std::nullopt);
  EXPECT_EQ(log[0].database, "orders");
}

TEST(OpenChannel, TlsWithTheCallersCaAndDomain) {
  vornix_test::Certificates certs;
  ASSERT_TRUE(certs.ok()) << "openssl failed";
  vornix_test::TestTransactor tx(vornix_test::TlsFiles{certs.read("server.pem"), certs.read("server.key")});
  struct Case {
    const char* ca;
    const char* domain;
    bool connects;
  };
  const Case cases[] = {
      {"ca.pem", "vornix.test", true},
      {"ca.pem", "wrong.test", false},
      {"other.pem", "vornix.test", false},
  };
  for (const auto& c : cases) {
    auto r = block_on(open_channel(tx.endpoint(), TlsConfig{certs.read(c.ca), c.domain}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.connects) << c.ca << " " << c.domain;
    if (!*r) {
      EXPECT_EQ(r->error().to_string(), "transport error");
    }
  }
}

}  // namespace
}  // namespace vornix_peer
