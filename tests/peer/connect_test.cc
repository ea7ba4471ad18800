/*
 * Opens connections against scripted test transactors and checks how connecting ends. A connection
 * tries its endpoints in order, subscribes, expects a handshake first and then reads reports until
 * it reaches the basis the handshake announced. Faults are queued on a transactor before the
 * connection is made, so they shape the subscription that follows. Failures are compared by their
 * error; successes by the chosen endpoint, the basis reached and the requests the transactor
 * logged.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "peer/transactor_fixture.h"

namespace vornix_test {
namespace {

// The basis of 0 gives the reader no progress, so a heartbeat cannot be mistaken for a report that
// completes the backfill.
pb::SubscribeItem heartbeat_item() {
  pb::SubscribeItem item;
  item.mutable_heartbeat()->set_basis_t(0);
  return item;
}

TEST(Connect, FailuresEndTheCallWithTheirError) {
  struct Case {
    std::string name;
    std::function<void(TestTransactor&)> script;
    // This is a function because the address is known only once the case's own transactor has been
    // started.
    std::function<std::vector<std::string>(const TestTransactor&)> endpoints;
    std::string error;
  };
  auto live = [](const TestTransactor& tx) { return std::vector<std::string>{tx.endpoint()}; };
  // An empty error text means that any codec error will do. Where no endpoint works, the error of
  // the last one is kept: the malformed address is reported, not the dead server before it.
  const std::vector<Case> cases = {
      {"no endpoints", [](TestTransactor&) {}, [](const TestTransactor&) { return std::vector<std::string>{}; },
       "protocol error: no endpoints configured"},
      {"all refuse: the last error", [](TestTransactor&) {},
       [](const TestTransactor&) { return std::vector<std::string>{dead_endpoint(), "not a uri"}; },
       "protocol error: bad endpoint: relative URI without a scheme"},
      {"subscribe refused", [](TestTransactor& tx) { tx.queue_subscribe_fault({.refuse = grpc::Status(grpc::StatusCode::NOT_FOUND, "no such db")}); },
       live, "no such db"},
      {"first item not a handshake", [](TestTransactor& tx) { tx.queue_subscribe_fault({.instead = heartbeat_item()}); },
       live, "protocol error: subscription must begin with a handshake"},
      {"message without an item first", [](TestTransactor& tx) { tx.queue_subscribe_fault({.instead = pb::SubscribeItem()}); },
       live, "protocol error: subscription ended before handshake"},
      {"stream ends during the backfill",
       [](TestTransactor& tx) {
         // Three reports are published but the handshake announces 5, so the stream ends two short
         // of the promised basis.
         publish_names(tx, 1, 3);
         tx.queue_subscribe_fault({.handshake_basis = 5, .end_after_backfill = true});
       },
       live, "protocol error: subscription ended during backfill"},
      {"undecodable schema", [](TestTransactor& tx) { tx.queue_subscribe_fault({.schema = Bytes{0x05}}); }, live, ""},
      {"undecodable backfilled report", [](TestTransactor& tx) { tx.publish_report(1, 1, Bytes{0x01, 0x01}); }, live, ""},
  };
  for (const auto& c : cases) {
    TestTransactor tx;
    tx.set_schema(peer_wire_schema());
    c.script(tx);
    SCOPED_TRACE(c.name);
    auto r = vornix_runtime::block_on(Connection::connect(fast_config(c.endpoints(tx))));
    ASSERT_TRUE(r.has_value()) << c.name;
    ASSERT_FALSE(r->has_value()) << c.name;
    const std::string text = r->error().to_string();
    if (c.error.empty()) {
      EXPECT_TRUE(r->error().is<PeerError::Codec>()) << c.name << ": " << text;
    } else {
      EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
    }
  }
}

TEST(Connect, SkipsRefusingEndpointsInOrderAndBackfillsToTheHandshakeBasis) {
  TestTransactor tx;
  tx.set_schema(peer_wire_schema());
  publish_names(tx, 1, 12);
  auto conn = connect(fast_config({dead_endpoint(), "not a uri", tx.endpoint()}));
  ASSERT_TRUE(conn.has_value());
  // The index counts from 0, so 2 is the third endpoint: the dead one and the malformed one were
  // passed over.
  EXPECT_EQ((*conn)->inner()->endpoint_index.load(), 2u);
  auto db = (*conn)->db();
  EXPECT_EQ(db.basis_t, 12u);
  EXPECT_EQ(db.values(user(12), kName), std::vector<Value>{str("n12")});
  EXPECT_EQ(db.idents->entid(Keyword::parse("person/name")), kName);
  auto req = tx.requests();
  // One subscription was enough, and it asked to resume from 0 because the replica held nothing
  // yet.
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].method, "Subscribe");
  EXPECT_EQ(req[0].database, "orders");
  EXPECT_EQ(req[0].protocol_revision, 3u);
  EXPECT_EQ(req[0].resume_basis_t, 0u);
}

TEST(Connect, HeartbeatsAndItemlessMessagesDuringTheBackfillAreSkipped) {
  TestTransactor tx;
  tx.set_schema(peer_wire_schema());
  publish_names(tx, 1, 2);
  // The handshake announces 3; the heartbeat and the empty item come before report 3.
  tx.queue_subscribe_fault({.handshake_basis = 3});
  // The thread waits until the subscription has been logged, so these items travel on the open
  // stream while the connection is still short of basis 3.
  std::thread later([&] {
    tx.wait_for([](const auto& log) { return !log.empty(); });
    std::this_thread::sleep_for(50ms);
    tx.publish_item(heartbeat_item());
    tx.publish_item(pb::SubscribeItem());
    tx.publish_report(3, 3, name_report(3));
  });
  auto conn = connect(fast_config({tx.endpoint()}));
  // The join has to come before the assertion: a failed one returns from the test, and destroying
  // a thread that is still joinable ends the process.
  later.join();
  ASSERT_TRUE(conn.has_value());
  EXPECT_GE((*conn)->db().basis_t, 3u);
}

// An endpoint that accepts the subscription and then does not answer it in time counts as failed:
// the next endpoint is tried, and the connection follows that one.
TEST(Connect, AnEndpointThatDoesNotAnswerInTimeIsPassedOver) {
  for (const auto& c : silent_subscriptions()) {
    SCOPED_TRACE(c.name);
    TestTransactor silent, good;
    for (TestTransactor* t : {&silent, &good}) {
      t->set_schema(peer_wire_schema());
      t->set_heartbeat_interval_ms(c.heartbeat_ms);
    }
    publish_names(silent, 1, 1);
    publish_names(good, 1, 3);
    silent.queue_subscribe_fault(c.fault);
    auto cfg = fast_config({silent.endpoint(), good.endpoint()});
    // This limits how long the silent endpoint can hold up the attempt before the next one is
    // tried.
    cfg.connect_timeout = 3s;
    auto conn = connect(std::move(cfg));
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ((*conn)->inner()->endpoint_index.load(), 1u);
    // The silent transactor published one report and the good one three, so a basis of 3 must come
    // from the good one.
    EXPECT_EQ((*conn)->db().basis_t, 3u);
    ASSERT_EQ(good.requests().size(), 1u);
    // What the silent endpoint's backfill brought stays.
    EXPECT_EQ(good.requests()[0].resume_basis_t, c.fault.handshake_basis ? 1u : 0u);
    // A report published after connecting shows that the connection still follows the good
    // endpoint; it arrives asynchronously, so the basis is polled.
    publish_names(good, 4, 4);
    EXPECT_TRUE(eventually([&] { return (*conn)->db().basis_t == 4; }, 30s));
  }

  // With no endpoint left to try, the time-out is the error.
  TestTransactor only;
  only.queue_subscribe_fault({.unanswered = true});
  auto cfg = fast_config({only.endpoint()});
  cfg.connect_timeout = 1s;
  auto r = vornix_runtime::block_on(Connection::connect(std::move(cfg)));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().to_string(),
            "code: 'Deadline expired before operation could complete', message: \"stream read timed out\"");
}

}  // namespace
}  // namespace vornix_test
