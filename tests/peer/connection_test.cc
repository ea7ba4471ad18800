/*
 * Checks the defaults of ConnectConfig and the read deadline that Inner derives from its
 * configuration and the heartbeat interval, without a server.
 */
#include "peer/connection.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <limits>

#include "peer/transactor_channel.h"

namespace vornix_peer {
namespace {

using namespace std::chrono_literals;

TEST(ConnectConfig, Defaults) {
  ConnectConfig c("http://127.0.0.1:4334", "orders");
  EXPECT_EQ(c.endpoints, std::vector<std::string>{"http://127.0.0.1:4334"});
  EXPECT_EQ(c.db_name, "orders");
  EXPECT_EQ(c.initial_backoff, 100ms);
  EXPECT_EQ(c.max_backoff, 5s);
  EXPECT_EQ(c.tx_deadline, 30s);
  EXPECT_EQ(c.connect_timeout, 10s);
  // The optional settings start unset, so a configuration made from an endpoint and a name has no
  // storage and no keyring.
  EXPECT_FALSE(c.token || c.tls || c.heartbeat_timeout || c.storage || c.keyring);
}

TEST(Inner, HeartbeatDeadline) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::chrono::milliseconds> override_;
    std::uint64_t interval_ms;
    std::optional<std::uint64_t> want_ms;
  };
  // A configured time-out wins, even over interval 0. Without one, interval 0 means no deadline
  // and any other interval is tripled, so 1500 gives 4500. The product must saturate: kMax is
  // divisible by 3, so kMax / 3 still fits exactly, while one more would wrap round to 2 instead
  // of staying at kMax.
  const Case cases[] = {
      {2s, 0, 2000},
      {2s, 1500, 2000},
      {std::nullopt, 0, std::nullopt},
      {std::nullopt, 1500, 4500},
      {std::nullopt, kMax / 3, kMax / 3 * 3},
      {std::nullopt, kMax / 3 + 1, kMax},
      {std::nullopt, kMax, kMax},
  };
  for (const auto& c : cases) {
    ConnectConfig cfg("http://127.0.0.1:1", "orders");
    cfg.heartbeat_timeout = c.override_;
    Inner inner(std::move(cfg), std::nullopt, 0, make_client(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()), std::nullopt), 0);
    inner.heartbeat_interval_ms.store(c.interval_ms);
    auto got = inner.heartbeat_deadline();
    ASSERT_EQ(got.has_value(), c.want_ms.has_value()) << c.interval_ms;
    if (got) {
      EXPECT_EQ(got->count(), *c.want_ms) << c.interval_ms;
    }
  }
}

}  // namespace
}  // namespace vornix_peer
