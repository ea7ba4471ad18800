// A connection's tests against the scripted test transactor: the schema it announces, reports in
// wire form, and blocking helpers for the test thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer/connection.h"
#include "peer/peer_fixture.h"
#include "runtime/spawn.h"
#include "test_transactor.h"

namespace vornix_test {

using namespace std::chrono_literals;
using vornix_peer::Connection;
using vornix_peer::ConnectConfig;
using vornix_peer::PeerError;

// peer_schema() as a handshake carries it, with the names of its attributes.
inline Bytes peer_wire_schema() {
  WireSchema s;
  s.attributes = {{kName.value, 6, 0, 0, 0}, {kAge.value, 1, 0, 0, 0}, {kColor.value, 5, 0, 0, 0}};
  s.idents = {{Keyword::parse("person/name"), kName.value},
              {Keyword::parse("person/age"), kAge.value},
              {Keyword::parse("person/color"), kColor.value}};
  return write_schema(s);
}

// Report t: one name datom for user(t), so every report adds exactly one datom of its own.
inline Bytes name_report(std::uint64_t t) {
  return write_datoms(std::vector<Datom>{add(user(t), kName, str("n" + std::to_string(t)), t)});
}

inline void publish_names(TestTransactor& tx, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t t = from; t <= to; ++t) tx.publish_report(t, static_cast<std::int64_t>(t), name_report(t));
}

// A configuration with short waits: what the tests measure must not take seconds.
inline ConnectConfig fast_config(std::vector<std::string> endpoints) {
  ConnectConfig c(endpoints.empty() ? std::string() : endpoints[0], "orders");
  c.endpoints = std::move(endpoints);
  c.initial_backoff = 20ms;
  c.max_backoff = 80ms;
  return c;
}

inline std::expected<std::shared_ptr<Connection>, PeerError> connect(ConnectConfig c) {
  auto r = vornix_runtime::block_on(Connection::connect(std::move(c)));
  if (!r) ADD_FAILURE() << r.error().to_string();
  return std::move(*r);
}

template <class T>
T block(vornix_runtime::Task<T> task) {
  auto r = vornix_runtime::block_on(std::move(task));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Polls `pred` until it holds, for at most `bound`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 10s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The ways an endpoint accepts a subscription and then leaves it unanswered, with the heartbeat
// interval it announces.
struct SilentSubscription {
  const char* name;
  SubscribeFault fault;
  std::uint64_t heartbeat_ms = 0;
};
inline std::vector<SilentSubscription> silent_subscriptions() {
  return {
      {"no response headers", {.unanswered = true}},
      {"no handshake", {.silent = true}},
      {"backfill stops short of the handshake's basis", {.handshake_basis = 9}},
      {"backfill stops short while heartbeats go on", {.handshake_basis = 9}, 500},
  };
}

// A refused port: a transactor that was started and stopped again.
inline std::string dead_endpoint() {
  TestTransactor gone;
  std::string ep = gone.endpoint();
  gone.shutdown();
  return ep;
}

}  // namespace vornix_test
