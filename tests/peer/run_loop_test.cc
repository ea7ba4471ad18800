#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "peer/apply_item.h"
#include "peer/run_loop.h"
#include "peer/transactor_channel.h"
#include "peer/transactor_fixture.h"
#include "runtime/sleep.h"

namespace vornix_test {
namespace {

using Clock = std::chrono::steady_clock;
using vornix_peer::Inner;

// Waits until `tx` has received `n` Subscribe calls.
void wait_for_subscribes(const TestTransactor& tx, std::size_t n) {
  EXPECT_TRUE(tx.wait_for([n](const auto& log) {
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(),
                                                  [](const auto& r) { return r.method == "Subscribe"; })) >= n;
  })) << "subscribe " << n;
}

// A fake clock for the run loop's waits: records the waits asked for, in order, and ends each one
// when the test lets it (at once, by default), so that a busy machine changes when the attempts come
// but never what the waits were or in which order the endpoints were tried.
struct Waits {
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> asked;
  std::atomic<std::size_t> let_through{SIZE_MAX};

  std::vector<std::chrono::milliseconds> first(std::size_t n) {
    std::lock_guard lock(mutex);
    return {asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(std::min(n, asked.size()))};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
};

vornix_runtime::Task<void> record_wait(std::shared_ptr<Waits> waits, Clock::duration d) {
  std::size_t number = 0;
  {
    std::lock_guard lock(waits->mutex);
    waits->asked.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    number = waits->asked.size();
  }
  do {
    co_await vornix_runtime::sleep(1ms);
  } while (waits->let_through.load() < number);
}

// `held`: each wait lasts until the test raises `let_through` to its number.
std::shared_ptr<Waits> record_waits(ConnectConfig& cfg, bool held = false) {
  auto waits = std::make_shared<Waits>();
  if (held) waits->let_through = 0;
  cfg.backoff_sleep = [waits](Clock::duration d) { return record_wait(waits, d); };
  return waits;
}

using Ms = std::vector<std::chrono::milliseconds>;

TEST(RunLoop, BrokenStreamResubscribesToTheSameEndpointFromTheCurrentBasis) {
  TestTransactor tx;
  tx.set_schema(peer_wire_schema());
  publish_names(tx, 1, 4);
  auto conn = connect(fast_config({tx.endpoint()}));
  ASSERT_TRUE(conn.has_value());
  publish_names(tx, 5, 6);
  ASSERT_TRUE(eventually([&] { return (*conn)->db().basis_t == 6; }));
  tx.break_subscriptions();
  ASSERT_TRUE(tx.wait_for([](const auto& log) { return log.size() == 2; }));
  EXPECT_EQ(tx.requests()[1].resume_basis_t, 6u);
  publish_names(tx, 7, 7);
  EXPECT_TRUE(eventually([&] { return (*conn)->db().basis_t == 7; }));
}

// A, B, C: the stream on A breaks; A and B refuse, C accepts; the stream on C breaks and C is tried
// again first. The waits double from the initial one and start over once a stream was read.
TEST(RunLoop, FailoverOrderResumeBasisAndBackoff) {
  TestTransactor a, b, c;
  for (TestTransactor* t : {&a, &b, &c}) {
    t->set_schema(peer_wire_schema());
    publish_names(*t, 1, 3);
  }
  auto cfg = fast_config({a.endpoint(), b.endpoint(), c.endpoint()});
  cfg.initial_backoff = 50ms;
  cfg.max_backoff = 150ms;
  auto waits = record_waits(cfg, true);
  auto conn = connect(std::move(cfg));
  ASSERT_TRUE(conn.has_value());
  const auto refused = grpc::Status(grpc::StatusCode::UNAVAILABLE, "standby");
  a.queue_subscribe_fault({.refuse = refused});
  b.queue_subscribe_fault({.refuse = refused});
  auto counts = [&] {
    return std::vector<std::size_t>{a.count("Subscribe"), b.count("Subscribe"), c.count("Subscribe")};
  };
  using Counts = std::vector<std::size_t>;

  a.break_subscriptions();
  ASSERT_TRUE(eventually([&] { return waits->count() == 1; }));
  EXPECT_EQ(counts(), (Counts{1, 0, 0}));
  waits->let_through = 1;
  ASSERT_TRUE(eventually([&] { return waits->count() == 2; }));
  EXPECT_EQ(counts(), (Counts{2, 0, 0})) << "the same endpoint first";
  waits->let_through = 2;
  ASSERT_TRUE(eventually([&] { return waits->count() == 3; }));
  EXPECT_EQ(counts(), (Counts{2, 1, 0}));
  waits->let_through = 3;
  ASSERT_TRUE(eventually([&] { return (*conn)->inner()->endpoint_index.load() == 2; }));
  EXPECT_EQ(counts(), (Counts{2, 1, 1}));
  EXPECT_EQ(c.requests()[0].resume_basis_t, 3u);
  EXPECT_EQ(waits->first(3), (Ms{50ms, 100ms, 150ms})) << "200 ms capped at 150";

  publish_names(c, 4, 4);
  ASSERT_TRUE(eventually([&] { return (*conn)->db().basis_t == 4; }));
  c.break_subscriptions();
  ASSERT_TRUE(eventually([&] { return waits->count() == 4; }));
  waits->let_through = SIZE_MAX;
  wait_for_subscribes(c, 2);
  EXPECT_EQ(waits->first(4), (Ms{50ms, 100ms, 150ms, 50ms})) << "the wait starts over after a stream was read";
  EXPECT_EQ(c.requests()[1].resume_basis_t, 4u);
  EXPECT_EQ(a.count("Subscribe"), 2u);
  EXPECT_EQ(b.count("Subscribe"), 1u);
}

// The interval leaves a heartbeat two intervals of slack on a busy machine; a stream that must stay
// is watched for well past its read time-out.
TEST(RunLoop, ReadTimeOutIsThreeHeartbeatsAndNoneForIntervalZero) {
  struct Case {
    std::uint64_t interval_ms;
    bool heartbeats;
    bool resubscribes;
  };
  const Case cases[] = {{500, false, true}, {500, true, false}, {0, false, false}};
  for (const auto& k : cases) {
    TestTransactor tx;
    tx.set_schema(peer_wire_schema());
    tx.set_heartbeat_interval_ms(k.interval_ms);
    tx.set_auto_heartbeats(k.heartbeats);
    auto conn = connect(fast_config({tx.endpoint()}));
    ASSERT_TRUE(conn.has_value());
    bool again = tx.wait_for([](const auto& log) { return log.size() >= 2; }, k.resubscribes ? 10s : 2500ms);
    EXPECT_EQ(again, k.resubscribes) << k.interval_ms << " heartbeats " << k.heartbeats;
  }
}

// A resubscription that is accepted and then not answered (no headers, no handshake, or a
// backfill that stops short of the handshake's basis) must not hold the loop, with heartbeats off
// and with heartbeats that keep the stream alive: the wait ends at the connect time-out and the
// next endpoint is tried.
TEST(RunLoop, SilentResubscriptionFailsOverWhateverTheHeartbeats) {
  for (const auto& c : silent_subscriptions()) {
    SCOPED_TRACE(c.name);
    TestTransactor a, b;
    for (TestTransactor* t : {&a, &b}) {
      t->set_schema(peer_wire_schema());
      t->set_heartbeat_interval_ms(c.heartbeat_ms);
      publish_names(*t, 1, 2);
    }
    auto cfg = fast_config({a.endpoint(), b.endpoint()});
    cfg.connect_timeout = 2s;
    auto conn = connect(std::move(cfg));
    ASSERT_TRUE(conn.has_value());
    a.queue_subscribe_fault(c.fault);
    a.break_subscriptions();
    ASSERT_TRUE(a.wait_for([](const auto& log) { return log.size() == 2; }));
    ASSERT_TRUE(b.wait_for([](const auto& log) { return !log.empty(); }, 30s));
    ASSERT_TRUE(eventually([&] { return (*conn)->inner()->endpoint_index.load() == 1; }, 30s));
    EXPECT_EQ(b.requests()[0].resume_basis_t, 2u);
    publish_names(b, 3, 3);
    EXPECT_TRUE(eventually([&] { return (*conn)->db().basis_t == 3; }, 30s));
  }
}

// A report that cannot be applied drops the stream without resetting the wait: the resubscriptions
// that fetch it again come at growing intervals.
TEST(RunLoop, ReportThatFailsToApplyKeepsTheBackoffGrowing) {
  TestTransactor tx;
  tx.set_schema(peer_wire_schema());
  auto cfg = fast_config({tx.endpoint()});
  cfg.initial_backoff = 20ms;
  cfg.max_backoff = 2s;
  auto waits = record_waits(cfg);
  auto conn = connect(std::move(cfg));
  ASSERT_TRUE(conn.has_value());
  tx.publish_report(1, 1, Bytes{0x01, 0x01});
  wait_for_subscribes(tx, 5);
  EXPECT_EQ(waits->first(4), (Ms{20ms, 40ms, 80ms, 160ms}));
  EXPECT_EQ((*conn)->db().basis_t, 0u);
}

TEST(RunLoop, SyncAfterAReconnectGoesToTheNewEndpoint) {
  TestTransactor a, b;
  for (TestTransactor* t : {&a, &b}) {
    t->set_schema(peer_wire_schema());
    publish_names(*t, 1, 2);
  }
  auto conn = connect(fast_config({a.endpoint(), b.endpoint()}));
  ASSERT_TRUE(conn.has_value());
  auto before = block((*conn)->sync()).value();
  EXPECT_EQ(before.basis_t, 2u);
  EXPECT_EQ(a.count("Sync"), 1u);
  a.shutdown();
  ASSERT_TRUE(eventually([&] { return (*conn)->inner()->endpoint_index.load() == 1; }));
  publish_names(b, 3, 3);
  auto after = block((*conn)->sync()).value();
  EXPECT_GE(after.basis_t, 3u);
  EXPECT_EQ(b.count("Sync"), 1u);
}

TEST(RunLoop, SyncToReturnsAtOnceAtOrBelowTheBasisAndWaitsForALaterOne) {
  TestTransactor tx;
  tx.set_schema(peer_wire_schema());
  publish_names(tx, 1, 3);
  auto conn = connect(fast_config({tx.endpoint()}));
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(block((*conn)->sync_to(2)).value().basis_t, 3u);
  auto waiting = vornix_runtime::spawn((*conn)->sync_to(5));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(waiting.is_finished());
  publish_names(tx, 4, 6);
  auto r = waiting.wait();
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_GE((*r)->basis_t, 5u);
}

TEST(RunLoop, DroppingTheLastConnectionCancelsTheStreamAtTheServer) {
  TestTransactor tx;
  tx.set_schema(peer_wire_schema());
  auto conn = connect(fast_config({tx.endpoint()}));
  ASSERT_TRUE(conn.has_value());
  std::weak_ptr<Inner> inner = (*conn)->inner();
  ASSERT_EQ(tx.live_subscriptions(), 1);
  conn->reset();
  EXPECT_TRUE(eventually([&] { return tx.live_subscriptions() == 0; }));
  EXPECT_TRUE(eventually([&] { return inner.expired(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tx.count("Subscribe"), 1u);
}

// Whoever sees basis t on the watch reads a value at or above t.
TEST(RunLoop, ReadersSeeingABasisReadAValueAtOrAboveIt) {
  TestTransactor tx;
  tx.set_schema(peer_wire_schema());
  auto conn = connect(fast_config({tx.endpoint()}));
  ASSERT_TRUE(conn.has_value());
  const std::uint64_t last = 300;
  std::atomic<int> behind{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, c = *conn] {
      for (;;) {
        std::uint64_t seen = c->inner()->basis.get();
        if (c->db().basis_t < seen) ++behind;
        if (seen >= last) return;
      }
    });
  }
  publish_names(tx, 1, last);
  for (auto& r : readers) r.join();
  EXPECT_EQ(behind.load(), 0);
  EXPECT_EQ((*conn)->db().values(user(last), kName), std::vector<Value>{str("n" + std::to_string(last))});
}

// apply_item on a state as the handshake left it.
TEST(ApplyItem, ItemKinds) {
  ConnectConfig cfg("http://127.0.0.1:1", "orders");
  Inner inner(std::move(cfg), std::nullopt, 0,
              vornix_peer::make_client(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()), std::nullopt), 0);
  pb::SubscribeItem report;
  report.mutable_tx_report()->set_t(1);
  const Bytes r1 = name_report(1);
  report.mutable_tx_report()->set_datoms(std::string(r1.begin(), r1.end()));
  auto before = vornix_peer::apply_item(inner, report);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().to_string(), "protocol error: report before handshake");

  pb::SubscribeItem hs;
  const Bytes schema = peer_wire_schema();
  hs.mutable_handshake()->set_schema(std::string(schema.begin(), schema.end()));
  hs.mutable_handshake()->set_index_basis_t(9);
  ASSERT_TRUE(vornix_peer::accept_handshake(inner, hs).has_value());
  EXPECT_EQ(inner.index_basis.get(), 9u);

  ASSERT_TRUE(vornix_peer::apply_item(inner, report).has_value());
  EXPECT_EQ(inner.basis.get(), 1u);
  // The same report again, a heartbeat and an item without payload change nothing.
  pb::SubscribeItem heartbeat;
  heartbeat.mutable_heartbeat()->set_basis_t(40);
  for (const pb::SubscribeItem* item : {&report, &heartbeat, static_cast<pb::SubscribeItem*>(nullptr)}) {
    pb::SubscribeItem empty;
    ASSERT_TRUE(vornix_peer::apply_item(inner, item ? *item : empty).has_value());
  }
  EXPECT_EQ(inner.basis.get(), 1u);
  EXPECT_EQ(inner.state->db.basis_t, 1u);
  // A smaller index basis replaces a larger one.
  pb::SubscribeItem index;
  index.mutable_index_basis()->set_index_basis_t(4);
  ASSERT_TRUE(vornix_peer::apply_item(inner, index).has_value());
  EXPECT_EQ(inner.index_basis.get(), 4u);

  // A re-handshake below the local basis is refused; one above it only replaces schema and idents.
  hs.mutable_handshake()->set_basis_t(0);
  inner.basis.send(1);
  auto low = vornix_peer::accept_handshake(inner, hs);
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error().to_string(), "protocol error: published snapshot basis 1 is newer than transactor basis 0");
}

}  // namespace
}  // namespace vornix_test
