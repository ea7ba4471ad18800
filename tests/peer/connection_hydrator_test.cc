/*
 * Checks how a Connection builds its hydrator and shares it between calls, on a replica put
 * together by hand instead of by a handshake. A test makes a keyring with keyring_for, hands it
 * with a list of key ids to connection_with_classes, then runs hydrator() and compares the result
 * with the number of class keys the keyring was asked for. That counter lives in the keyring, so
 * the test keeps its own pointer to it next to the one the connection holds.
 */
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer/connection.h"
#include "peer/peer_fixture.h"
#include "peer/transactor_channel.h"
#include "runtime/spawn.h"
#include "support/test_keyring.h"

namespace vornix_test {
namespace {

using vornix_peer::Connection;
using vornix_peer::ConnectConfig;
using vornix_peer::Inner;
using vornix_peer::PeerState;

// A connection whose replica is installed over a schema with these protection classes (key ids),
// classes 300, 301, ... at epoch 2; no run loop.
std::shared_ptr<Connection> connection_with_classes(const std::vector<std::string>& key_ids,
                                                    std::shared_ptr<TestKeyring> keyring) {
  vornix_core::Schema schema = peer_schema();
  for (std::size_t i = 0; i < key_ids.size(); ++i) {
    vornix_core::ProtectionClass c;
    c.id = sys(300 + i);
    c.key_id = key_ids[i];
    c.current_epoch = 2;
    // The classes go in before the Db is made from the schema below, so the database and st.schema
    // describe the same classes.
    schema.classes.emplace(c.id, c);
  }
  PeerState st;
  st.db = vornix_db::Db::make(schema);
  st.schema = schema;
  ConnectConfig cfg("http://127.0.0.1:1", "orders");
  cfg.keyring = std::move(keyring);
  // A gRPC channel connects lazily, so creating one to an address where nothing listens does not
  // fail here.
  auto inner = std::make_shared<Inner>(
      std::move(cfg), std::move(st), 0,
      vornix_peer::make_client(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()), std::nullopt), 0);
  return std::make_shared<Connection>(std::move(inner), vornix_runtime::JoinHandle<void>());
}

// Gives each id a key for epochs 1 and 2, with a new seed each time: "k0" gets seeds 1 and 2, "k1"
// gets 3 and 4. Epoch 1 is filled on purpose: a hydrator without that key then shows that it was
// left out, not that the keyring lacked it.
std::shared_ptr<TestKeyring> keyring_for(const std::vector<std::string>& ids) {
  auto k = std::make_shared<TestKeyring>();
  std::uint8_t seed = 1;
  for (const auto& id : ids) {
    k->add(id, 1, key_bytes(seed++));
    k->add(id, 2, key_bytes(seed++));
  }
  return k;
}

TEST(ConnectionHydrator, KeysOfTheCurrentEpochOfEachClassTheKeyringGives) {
  struct Case {
    std::string name;
    bool keyring;
    std::vector<std::string> refused;
    std::size_t keys;
    // Requests made to the keyring, refused ones included: with "k1" refused there are 3 calls but
    // 2 keys, and the build still succeeds.
    int calls;
  };
  const std::vector<Case> cases = {
      {"no keyring", false, {}, 0, 0},
      {"every class", true, {}, 3, 3},
      {"one class refused", true, {"k1"}, 2, 3},
  };
  const std::vector<std::string> ids = {"k0", "k1", "k2"};
  for (const auto& c : cases) {
    // Made even for the case without a keyring, where the connection gets a null pointer and this
    // counter has to stay at 0.
    auto keyring = keyring_for(ids);
    for (const auto& r : c.refused) keyring->refuse(r);
    auto conn = connection_with_classes(ids, c.keyring ? keyring : nullptr);
    auto h = vornix_runtime::block_on(conn->hydrator());
    // The outer result tells whether the task ran to its end, the inner one whether the hydrator
    // was built.
    ASSERT_TRUE(h.has_value() && h->has_value()) << c.name;
    EXPECT_EQ((**h)->keys().size(), c.keys) << c.name;
    EXPECT_EQ(keyring->class_key_calls(), c.calls) << c.name;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const bool refused = std::find(c.refused.begin(), c.refused.end(), ids[i]) != c.refused.end();
      EXPECT_EQ((**h)->has_key(sys(300 + i), 2), c.keyring && !refused) << c.name << " " << ids[i];
      EXPECT_FALSE((**h)->has_key(sys(300 + i), 1)) << c.name << ": only the current epoch";
    }
    // Built once: a later call asks nothing more and gets the same hydrator.
    auto again = vornix_runtime::block_on(conn->hydrator());
    // Both sides are shared pointers, so equality means the same object, not merely equal keys.
    EXPECT_EQ(again->value(), h->value()) << c.name;
    EXPECT_EQ(keyring->class_key_calls(), c.calls) << c.name;
  }
}

TEST(ConnectionHydrator, ConcurrentFirstCallsShareOneBuild) {
  const std::vector<std::string> ids = {"k0", "k1", "k2"};
  auto keyring = keyring_for(ids);
  auto conn = connection_with_classes(ids, keyring);
  std::vector<vornix_runtime::JoinHandle<std::expected<std::shared_ptr<const vornix_db::protect::Hydrator>, vornix_peer::PeerError>>> calls;
  // All eight calls are spawned before the first wait, so they can overlap while the hydrator is
  // not built yet.
  for (int i = 0; i < 8; ++i) calls.push_back(vornix_runtime::spawn(conn->hydrator()));
  std::shared_ptr<const vornix_db::protect::Hydrator> first;
  for (auto& c : calls) {
    auto r = c.wait();
    ASSERT_TRUE(r.has_value() && r->has_value());
    if (!first) first = **r;
    EXPECT_EQ(**r, first);
  }
  // One request for each of the three classes; eight separate builds would have made 24.
  EXPECT_EQ(keyring->class_key_calls(), 3);
}

TEST(ConnectionHydrator, EmptyKeyIdFailsEveryCallAndNothingIsKept) {
  auto keyring = keyring_for({"k0"});
  auto conn = connection_with_classes({"k0", ""}, keyring);
  // The second round shows that a failed build is tried again and fails with the same text.
  for (int i = 0; i < 2; ++i) {
    auto r = vornix_runtime::block_on(conn->hydrator());
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().to_string(), "protocol error: key identity must not be empty");
  }
  // The valid class "k0" comes with the empty one, yet no partly filled hydrator is stored.
  EXPECT_EQ(conn->inner()->hydrator.get(), nullptr);
  // Without a keyring the classes are not looked at.
  auto plain = connection_with_classes({""}, nullptr);
  EXPECT_TRUE(vornix_runtime::block_on(plain->hydrator())->has_value());
}

}  // namespace
}  // namespace vornix_test
