// The transactor is stopped and started again on the same port while it streams reports; the
// connection must end at the last basis holding every datom exactly once.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "peer/transactor_fixture.h"

namespace vornix_test {
namespace {

TEST(Kill, RestartsMidStreamLoseAndRepeatNothing) {
  constexpr std::uint64_t kReports = 10'000;
  constexpr std::uint64_t kRestarts = 10;
  // Reports of one or two datoms; every fifth retracts the name the report before it asserted, so a
  // report applied twice or skipped changes the indexes.
  auto report = [](std::uint64_t t) {
    std::vector<Datom> ds{add(user(t), kName, str("n" + std::to_string(t)), t)};
    if (t % 5 == 0) ds.push_back(retract(user(t - 1), kName, str("n" + std::to_string(t - 1)), t));
    return ds;
  };

  auto tx = std::make_unique<TestTransactor>();
  tx->set_schema(peer_wire_schema());
  const int port = tx->port();
  auto cfg = fast_config({tx->endpoint()});
  cfg.initial_backoff = 5ms;
  cfg.max_backoff = 40ms;
  auto conn = connect(std::move(cfg));
  ASSERT_TRUE(conn.has_value());

  std::size_t subscriptions = 0;
  for (std::uint64_t t = 1; t <= kReports; ++t) {
    tx->publish_report(t, static_cast<std::int64_t>(t), write_datoms(report(t)));
    if (t % (kReports / kRestarts) == kReports / kRestarts / 2) {
      // Stopped while the connection is part way through what was published.
      ASSERT_TRUE(eventually([&] { return (*conn)->db().basis_t + 200 >= t; }, 30s));
      subscriptions += tx->count("Subscribe");
      tx.reset();
      tx = std::make_unique<TestTransactor>(std::nullopt, port);
      tx->set_schema(peer_wire_schema());
      for (std::uint64_t s = 1; s <= t; ++s) tx->publish_report(s, static_cast<std::int64_t>(s), write_datoms(report(s)));
      ASSERT_TRUE(tx->wait_for([](const auto& log) { return !log.empty(); }, 30s));
    }
  }
  ASSERT_TRUE(eventually([&] { return (*conn)->db().basis_t == kReports; }, 60s));
  subscriptions += tx->count("Subscribe");
  EXPECT_GE(subscriptions, kRestarts + 1);

  vornix_db::Db direct = vornix_db::Db::make(peer_schema());
  for (std::uint64_t t = 1; t <= kReports; ++t) {
    auto ds = report(t);
    direct = direct.with_transaction_at(t, static_cast<std::int64_t>(t), ds);
  }
  const auto got = scan((*conn)->db(), vornix_core::Index::Eavt);
  const auto want = scan(direct, vornix_core::Index::Eavt);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace vornix_test
