#include "peer/transactor_client.h"

#include <gtest/gtest.h>

#include "peer/transactor_channel.h"
#include "runtime/spawn.h"
#include "test_transactor.h"

namespace vornix_peer {
namespace {

using vornix_runtime::block_on;
using vornix_runtime::Task;
using Items = std::vector<std::string>;

// Subscribes from `resume` and reads `n` items, described as "handshake@basis", "report@t",
// "heartbeat", or the final "end"/status code.
Task<Items> subscribe_and_read(std::string endpoint, std::uint64_t resume, int n) {
  auto channel = co_await open_channel(std::move(endpoint), std::nullopt);
  if (!channel) co_return Items{channel.error().to_string()};
  auto client = make_client(*channel, "tok");
  pb::SubscribeRequest req;
  req.set_database("orders");
  req.set_protocol_revision(pb::kProtocolRevision);
  req.set_resume_basis_t(resume);
  auto stream = co_await client.subscribe(std::move(req));
  if (!stream) co_return Items{"refused " + std::to_string(stream.error().error_code())};
  Items seen;
  for (int i = 0; i < n; ++i) {
    auto item = co_await stream->read();
    if (!item) {
      seen.push_back("status " + std::to_string(item.error().error_code()));
      break;
    }
    if (!*item) {
      seen.push_back("end");
      break;
    }
    const auto& it = **item;
    if (it.has_handshake()) seen.push_back("handshake@" + std::to_string(it.handshake().basis_t()));
    if (it.has_tx_report()) seen.push_back("report@" + std::to_string(it.tx_report().t()));
    if (it.has_heartbeat()) seen.push_back("heartbeat");
  }
  co_return seen;
}

// The subscription as the connection will see it: accepted or refused at the call, then the
// handshake, the backfill above the resume basis, live reports, and a break as a status.
TEST(TransactorClient, SubscriptionAgainstTheTestTransactor) {
  vornix_test::TestTransactor tx;
  tx.publish_report(1, 10, {});
  tx.publish_report(2, 20, {});

  auto backfill = block_on(subscribe_and_read(tx.endpoint(), 1, 2));
  ASSERT_TRUE(backfill);
  EXPECT_EQ(*backfill, (Items{"handshake@2", "report@2"}));

  tx.queue_subscribe_fault({.refuse = grpc::Status(grpc::StatusCode::UNAVAILABLE, "standby")});
  auto refused = block_on(subscribe_and_read(tx.endpoint(), 0, 1));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Items{"refused 14"}));

  tx.queue_subscribe_fault({.end_after_backfill = true});
  auto ended = block_on(subscribe_and_read(tx.endpoint(), 2, 3));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (Items{"handshake@2", "end"}));

  // The earlier subscriptions end on the server side first, so that one live subscription is
  // this one, whose handshake is then fixed.
  ASSERT_TRUE(tx.wait_for([&](const auto&) { return tx.live_subscriptions() == 0; }));
  auto live = vornix_runtime::spawn(subscribe_and_read(tx.endpoint(), 2, 4));
  ASSERT_TRUE(tx.wait_for([&](const auto&) { return tx.live_subscriptions() == 1; }));
  tx.publish_report(3, 30, {});
  tx.break_subscriptions();
  auto got = live.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Items{"handshake@2", "report@3", "status 14"}));

  auto log = tx.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].resume_basis_t, 1u);
  EXPECT_EQ(log[0].protocol_revision, 3u);
  EXPECT_EQ(log[0].authorization, "Bearer tok");
}

}  // namespace
}  // namespace vornix_peer
