// A local peer over a connection whose replica is installed directly (no transactor, no run loop):
// people with names, ages and friends in two transactions, and values under protection classes
// that a reader without keys sees hidden or cannot read.
#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <memory>

#include "client/local_peer.h"
#include "db/db_fixture.h"
#include "peer/connection.h"
#include "peer/transactor_channel.h"
#include "runtime/spawn.h"

namespace vornix_test {

using vornix_query::Edn;

inline const EntityId kHiddenClass = sys(300);
inline const EntityId kRefusedClass = sys(301);
inline const EntityId kSecret = sys(90);   // under kHiddenClass; sorts before the plain attributes
inline const EntityId kPin = sys(91);      // under kRefusedClass
inline const EntityId kAlice = user(1);
inline const EntityId kBob = user(2);
inline const EntityId kCarol = user(3);

inline Value sealed_under(EntityId cls) {
  return Value::make_sealed(vornix_core::Sealed{cls, 1, vornix_core::ValueType::Str, {}});
}

inline vornix_core::Schema client_schema() {
  using vornix_core::MissingKeyPolicy;
  vornix_core::Schema s = test_schema();
  vornix_core::ProtectionClass hidden;
  hidden.id = kHiddenClass;
  hidden.key_id = "hidden";
  hidden.current_epoch = 1;
  hidden.on_missing_key = MissingKeyPolicy::Hide;
  vornix_core::ProtectionClass refused = hidden;
  refused.id = kRefusedClass;
  refused.key_id = "refused";
  refused.on_missing_key = MissingKeyPolicy::Error;
  s.insert_class(hidden);
  s.insert_class(refused);
  s.insert({kSecret, vornix_core::ValueType::Str});
  s.set_protection(kSecret, {{{1, kHiddenClass}}});
  s.insert({kPin, vornix_core::ValueType::Str});
  s.set_protection(kPin, {{{1, kRefusedClass}}});
  return s;
}

// t1: alice (30, friend of bob, a hidden secret), bob (25); t2: carol (41, a refused pin), bob
// turns 26.
inline vornix_db::Db client_db() {
  vornix_db::Idents idents;
  idents.insert(Keyword::parse("person/name"), kName);
  idents.insert(Keyword::parse("person/age"), kAge);
  idents.insert(Keyword::parse("person/friend"), kFriend);
  idents.insert(Keyword::parse("person/secret"), kSecret);
  idents.insert(Keyword::parse("person/pin"), kPin);
  vornix_db::Db db = vornix_db::Db::make(client_schema()).with_naming(std::move(idents), KeywordInterner());
  db = db.with_transaction_at(1, 1000,
                              std::vector<Datom>{add(kAlice, kName, str("alice"), 1), add(kAlice, kAge, lng(30), 1),
                                                 add(kAlice, kFriend, ref(kBob), 1),
                                                 add(kAlice, kSecret, sealed_under(kHiddenClass), 1),
                                                 add(kBob, kName, str("bob"), 1), add(kBob, kAge, lng(25), 1)});
  db = db.with_transaction_at(2, 2000,
                              std::vector<Datom>{add(kCarol, kName, str("carol"), 2), add(kCarol, kAge, lng(41), 2),
                                                 add(kCarol, kPin, sealed_under(kRefusedClass), 2),
                                                 retract(kBob, kAge, lng(25), 2), add(kBob, kAge, lng(26), 2)});
  return db;
}

inline std::shared_ptr<vornix_peer::Connection> client_connection() {
  vornix_peer::PeerState st;
  st.db = client_db();
  st.schema = st.db.schema;
  auto inner = std::make_shared<vornix_peer::Inner>(
      vornix_peer::ConnectConfig("http://127.0.0.1:1", "people"), std::move(st), 2,
      vornix_peer::make_client(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()), std::nullopt),
      0);
  return std::make_shared<vornix_peer::Connection>(std::move(inner), vornix_runtime::JoinHandle<void>());
}

// The task's result; the test fails when the task itself does not end normally.
template <class T>
T run(vornix_runtime::Task<T> task) {
  auto r = vornix_runtime::block_on(std::move(task));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// EDN builders for queries.
inline Edn kw(std::string_view text) { return Edn::keyword(text); }
inline Edn sym(std::string text) { return Edn::make_symbol(std::move(text)); }
inline Edn vec(Edn::Items items) { return Edn::make_vector(std::move(items)); }
inline Edn s(std::string text) { return Edn::make_str(std::move(text)); }
inline Edn l(std::int64_t x) { return Edn::make_long(x); }

}  // namespace vornix_test
