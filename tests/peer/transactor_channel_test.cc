#include "peer/transactor_channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "runtime/spawn.h"
#include "test_certificates.h"
#include "test_transactor.h"

namespace vornix_peer {
namespace {

using namespace std::chrono_literals;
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
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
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
      // gRPC sees the target as a C string: a NUL byte anywhere must not shorten it.
      {"http://host\0.evil:1"sv, "invalid character in host", false},
      {"http://[::1\0]:1"sv, "invalid IPv6 address", false},
      {"http://[::1]\0:1"sv, "invalid authority", false},
      {"http://host:1\0"sv, "invalid port number", false},
      {"http://host:1/\0"sv, "an endpoint has no path, query or fragment", false},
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
  for (auto tls : {TlsConfig{std::string("pem\0cut", 7), std::nullopt},
                   TlsConfig{std::nullopt, std::string("tx.example\0.evil", 16)}}) {
    auto cut = block_on(open_channel(closed.endpoint(), tls));
    ASSERT_TRUE(cut && !*cut);
    EXPECT_EQ(transport_cause(*cut), "TLS settings refused") << "a NUL byte in a TLS setting";
  }
  auto refused = block_on(open_channel(closed.endpoint(), std::nullopt));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().to_string(), "transport error");
  EXPECT_EQ(transport_cause(*refused), "connection to 127.0.0.1:" + std::to_string(closed.number) + " failed");
}

// A domain a certificate cannot carry is refused before any channel exists; gRPC would hand it
// to TLS, which cannot send an empty name or one over 255 bytes.
TEST(OpenChannel, RefusesATlsDomainThatIsNoHostName) {
  Port closed(false);
  const std::string label(63, 'a');
  std::string dots;
  for (int i = 0; i < 128; ++i) dots += "a.";
  struct Case {
    std::string domain;
    bool refused;
  };
  const Case cases[] = {
      {"", true},
      {std::string(256, 'a'), true},
      {dots, true},
      {std::string(255, 'a'), true},
      {std::string(64, 'a') + ".test", true},
      {label + "." + label + "." + label + "." + std::string(62, 'a'), true},  // 254 characters
      {"a..test", true},
      {".", true},
      {"*.vornix.test", true},
      {"caf\xC3\xA9.test", true},
      {"vornix test", true},
      {"vornix.test:443", true},
      {"vornix.test", false},
      {"vornix.test.", false},
      {"tx-1_b.vornix.test", false},
      {label + "." + label + "." + label + "." + std::string(61, 'a'), false},  // 253 characters
      {"127.0.0.1", false},
      {"::1", false},
  };
  for (const auto& c : cases) {
    auto r = block_on(open_channel(closed.endpoint(), TlsConfig{std::nullopt, c.domain}));
    ASSERT_TRUE(r && !*r) << c.domain;
    EXPECT_EQ(transport_cause(*r) == "TLS settings refused", c.refused) << c.domain << ": " << transport_cause(*r);
  }
}

// gRPC's own attempt and the wait for it end at the same limit: either may report first.
TEST(OpenChannel, ASilentListenerFailsAtTheConnectLimit) {
  Port silent(true);
  auto r = block_on(open_channel(silent.endpoint(), std::nullopt, FrameworkRetries::On, 1s));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().to_string(), "transport error");
  const std::string target = "127.0.0.1:" + std::to_string(silent.number);
  EXPECT_TRUE(transport_cause(*r) == "no connection to " + target + " within the limit" ||
              transport_cause(*r) == "connection to " + target + " failed")
      << transport_cause(*r);
}

// An established channel whose server is replaced by one that accepts connections and never
// answers: gRPC's own reconnect gives up at the channel's connect limit, not at its default of 20 s.
TEST(OpenChannel, AnEstablishedChannelsReconnectKeepsTheConnectLimit) {
  auto server = std::make_unique<vornix_test::TestTransactor>();
  const int port = server->port();
  auto opened = block_on(open_channel(server->endpoint(), std::nullopt, FrameworkRetries::Off, 1s));
  ASSERT_TRUE(opened && *opened);
  std::shared_ptr<grpc::Channel> channel = **opened;
  ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
  server.reset();
  ASSERT_TRUE(channel->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 30s));

  // The same port, listening, never answering.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << port;
  ASSERT_EQ(::listen(fd, 16), 0);

  // An attempt under way may have begun before the listener was there: time the next one.
  auto next_state = [&](grpc_connectivity_state from) {
    channel->WaitForStateChange(from, std::chrono::system_clock::now() + 60s);
    return channel->GetState(true);
  };
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  auto state = channel->GetState(true);
  while (state == GRPC_CHANNEL_CONNECTING && std::chrono::steady_clock::now() < give_up) state = next_state(state);
  while (state != GRPC_CHANNEL_CONNECTING && std::chrono::steady_clock::now() < give_up) state = next_state(state);
  ASSERT_EQ(state, GRPC_CHANNEL_CONNECTING);
  const auto began = std::chrono::steady_clock::now();
  state = next_state(state);
  const auto took = std::chrono::steady_clock::now() - began;
  ::close(fd);
  EXPECT_EQ(state, GRPC_CHANNEL_TRANSIENT_FAILURE);
  EXPECT_LT(took, 15s) << "gRPC's default connect limit is 20 s";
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
