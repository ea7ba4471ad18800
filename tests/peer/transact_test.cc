// Transactions through a live connection against the test transactor: the retry rule, the reply's
// temporary ids, sealing before anything is sent, and the wait for the transaction's own report.

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "form_applier.h"
#include "freezable_proxy.h"
#include "peer/transact.h"
#include "peer/transactor_fixture.h"
#include "protocol/codec.h"
#include "support/test_keyring.h"


namespace vornix_test {
namespace {

using vornix_peer::TempIds;
using vornix_peer::TxResult;
using vornix_query::Edn;
using Code = grpc::StatusCode;

Edn add_form(Edn e, std::string_view attribute, Edn v) {
  return Edn::make_vector({Edn::keyword("db/add"), std::move(e), Edn::keyword(attribute), std::move(v)});
}
Edn name_form(std::string tempid, std::string name) {
  return add_form(Edn::make_str(std::move(tempid)), "person/name", Edn::make_str(std::move(name)));
}

Bytes encoded(const std::vector<Edn>& forms) { return vornix_protocol::encode_edn(Edn::make_vector(forms)); }

std::vector<Bytes> sent_forms(const TestTransactor& tx) {
  std::vector<Bytes> out;
  for (const auto& r : tx.requests())
    if (r.method == "Transact") out.push_back(r.forms);
  return out;
}

// The transactor announces the schema and commits the forms it is sent over it.
void commit_forms(TestTransactor& tx, const Bytes& schema) {
  tx.set_schema(schema);
  auto applier = std::make_shared<FormApplier>(*FormApplier::over_schema(schema));
  tx.set_forms_applier([applier](const Bytes& forms, std::uint64_t t,
                                 std::int64_t instant) -> std::expected<AppliedForms, std::string> {
    auto applied = applier->apply(forms, t, instant);
    if (!applied) return std::unexpected(applied.error());
    return AppliedForms{std::move(applied->datoms), std::move(applied->tempids)};
  });
}

// The operation's own result; a task that did not end normally fails the test.
template <class T>
std::expected<T, PeerError> run(vornix_runtime::Task<std::expected<T, PeerError>> task) {
  auto r = vornix_runtime::block_on(std::move(task));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

std::vector<vornix_core::Value> names_of(const vornix_db::Db& db, vornix_core::EntityId e) { return db.values(e, kName); }

TEST(RetryIsSafe, TransportAndTheTransactorsOwnRetryableStatusesOnly) {
  struct Case {
    PeerError error;
    bool safe;
  };
  auto status = [](Code code, std::string message) { return PeerError::status(grpc::Status(code, std::move(message))); };
  const Case cases[] = {
      {PeerError::Transport{vornix_peer::TransportError{}}, true},
      {status(Code::FAILED_PRECONDITION, "transactor is on standby"), true},
      {status(Code::FAILED_PRECONDITION, "deposed by a newer leader"), true},
      {status(Code::FAILED_PRECONDITION, "Standby"), false},
      {status(Code::FAILED_PRECONDITION, "DEPOSED"), false},
      {status(Code::FAILED_PRECONDITION, ""), false},
      {status(Code::UNAVAILABLE, "failed to connect to all addresses"), true},
      {status(Code::UNAVAILABLE, "reconnecting"), true},
      {status(Code::UNAVAILABLE, "Connect refused"), false},
      {status(Code::UNAVAILABLE, "transactor restarting"), false},
      {status(Code::INVALID_ARGUMENT, "standby connect"), false},
      {status(Code::ABORTED, "standby connect"), false},
      {status(Code::UNKNOWN, "connect"), false},
      {status(Code::DEADLINE_EXCEEDED, "connect"), false},
      {PeerError::protocol("standby"), false},
      {PeerError::Closed{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(vornix_peer::retry_is_safe(c.error), c.safe) << c.error.to_string();
}

TEST(DecodeTempids, MapsOfTextToIdsAndEveryRefusal) {
  auto map = [](Edn::Pairs pairs) { return vornix_protocol::encode_edn(Edn::make_map(std::move(pairs))); };
  struct Case {
    std::string what;
    Bytes bytes;
    std::string result;  // "text=id ..." or the error's text
  };
  const Case cases[] = {
      {"empty map", map({}), ""},
      {"two ids", map({{Edn::make_str("b"), Edn::make_long(7)}, {Edn::make_str("a"), Edn::make_long(0)}}), "a=0 b=7 "},
      {"a later equal key wins", map({{Edn::make_str("a"), Edn::make_long(1)}, {Edn::make_str("a"), Edn::make_long(2)}}),
       "a=2 "},
      {"keyword key", map({{Edn::keyword("a"), Edn::make_long(1)}}), "protocol error: bad tempid entry"},
      {"string value", map({{Edn::make_str("a"), Edn::make_str("1")}}), "protocol error: bad tempid entry"},
      {"negative id", map({{Edn::make_str("a"), Edn::make_long(-1)}}), "protocol error: bad entity id"},
      {"vector", vornix_protocol::encode_edn(Edn::make_vector({})), "protocol error: tempids must be a map"},
  };
  for (const Case& c : cases) {
    auto out = vornix_peer::decode_tempids(c.bytes);
    std::string shown;
    if (out) {
      for (const auto& [text, id] : *out) shown += text + "=" + std::to_string(id.value) + " ";
    } else {
      shown = out.error().to_string();
    }
    EXPECT_EQ(shown, c.result) << c.what;
  }
  auto none = vornix_peer::decode_tempids({});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<PeerError::Codec>()) << none.error().to_string();
}

class TransactTest : public ::testing::Test {
 protected:
  void SetUp() override { commit_forms(tx, peer_wire_schema()); }

  std::shared_ptr<Connection> open(std::chrono::milliseconds deadline = 10s) {
    ConnectConfig c = fast_config({tx.endpoint()});
    c.tx_deadline = deadline;
    return *vornix_test::connect(std::move(c));
  }

  TestTransactor tx;
};

TEST_F(TransactTest, ResultHoldsTheTransactionItsIdsAndTheTransactorsFigures) {
  auto conn = open();
  const std::vector<Edn> forms = {
      name_form("ann", "Ann"),
      Edn::make_map({{Edn::keyword("db/id"), Edn::make_str("bob")}, {Edn::keyword("person/name"), Edn::make_str("Bob")}}),
      add_form(Edn::keyword("db/current-tx"), "person/age", Edn::make_long(3)),
  };
  auto done = run(conn->transact(forms));
  ASSERT_TRUE(done) << done.error().to_string();
  TxResult& r = *done;
  const vornix_core::EntityId own = vornix_core::EntityId::tx_entity(1);
  EXPECT_EQ(r.basis_before, 0u);
  EXPECT_EQ(r.basis_t, 1u);
  EXPECT_GE(r.db.basis_t, r.basis_t);
  EXPECT_GT(r.tx_instant, 0);
  EXPECT_EQ(r.db.values(own, vornix_db::bootstrap::kTxInstant), std::vector{instant(r.tx_instant)});
  ASSERT_EQ(r.tempids.size(), 2u);
  EXPECT_EQ(names_of(r.db, r.tempids.at("ann")), std::vector{str("Ann")});
  EXPECT_EQ(names_of(r.db, r.tempids.at("bob")), std::vector{str("Bob")});
  EXPECT_EQ(r.db.values(own, kAge), std::vector{lng(3)});
  // One request: the configured database, revision 3, the forms encoded once as one vector.
  auto requests = tx.requests();
  ASSERT_EQ(sent_forms(tx).size(), 1u);
  EXPECT_EQ(sent_forms(tx)[0], encoded(forms));
  for (const auto& q : requests) {
    if (q.method != "Transact") continue;
    EXPECT_EQ(q.database, "orders");
    EXPECT_EQ(q.protocol_revision, 3u);
  }
}

// Each status once, then a commit: a retry sends the same bytes again; anything else is returned
// unchanged after the first attempt.
TEST_F(TransactTest, RetryMatrix) {
  struct Case {
    Code code;
    std::string message;
    bool retried;
  };
  const Case cases[] = {
      {Code::FAILED_PRECONDITION, "transactor is standby", true},
      {Code::FAILED_PRECONDITION, "leader deposed", true},
      {Code::FAILED_PRECONDITION, "transactor is Standby", false},
      {Code::UNAVAILABLE, "failed to connect to all addresses", true},
      {Code::UNAVAILABLE, "transactor restarting", false},
      {Code::INVALID_ARGUMENT, "standby", false},
      {Code::ABORTED, "connect", false},
      {Code::UNKNOWN, "connect", false},
  };
  auto conn = open();
  std::size_t sent = 0;
  for (const Case& c : cases) {
    const std::string label = std::to_string(static_cast<int>(c.code)) + " " + c.message;
    tx.queue_transact({.status = grpc::Status(c.code, c.message)});
    const std::vector<Edn> forms = {name_form("p", label)};
    auto r = run(conn->transact(forms));
    auto all = sent_forms(tx);
    ASSERT_EQ(all.size(), sent + (c.retried ? 2 : 1)) << label;
    for (std::size_t i = sent; i < all.size(); ++i) EXPECT_EQ(all[i], encoded(forms)) << label;
    sent = all.size();
    if (c.retried) {
      ASSERT_TRUE(r) << label << ": " << r.error().to_string();
      EXPECT_EQ(names_of(r->db, r->tempids.at("p")), std::vector{str(label)});
    } else {
      ASSERT_FALSE(r) << label;
      // Unavailable that is no failure to connect: the connection broke under the call.
      const auto* doubt = r.error().get_if<PeerError::InDoubt>();
      EXPECT_EQ(doubt != nullptr, c.code == Code::UNAVAILABLE) << label;
      const auto* s = r.error().get_if<PeerError::Status>();
      const grpc::Status* status = doubt ? &doubt->status : s ? &s->status : nullptr;
      ASSERT_NE(status, nullptr) << label;
      EXPECT_EQ(status->error_code(), c.code) << label;
      EXPECT_EQ(status->error_message(), c.message) << label;
    }
  }
}

// A transactor that never answers: the deadline ends the attempt in flight, which is not retried,
// since its request may have reached the transactor.
TEST_F(TransactTest, TheDeadlineEndsAnUnansweredAttemptInDoubt) {
  tx.queue_transact({.unanswered = true});
  auto conn = open(300ms);
  auto r = run(conn->transact({name_form("p", "x")}));
  ASSERT_FALSE(r);
  const auto* doubt = r.error().get_if<PeerError::InDoubt>();
  ASSERT_NE(doubt, nullptr) << r.error().to_string();
  EXPECT_EQ(doubt->status.error_code(), Code::DEADLINE_EXCEEDED);
  EXPECT_TRUE(r.error().to_string().ends_with("; the transaction may have been committed")) << r.error().to_string();
  EXPECT_EQ(sent_forms(tx).size(), 1u);
}

// A transactor on standby for good: attempts go on, one initial wait apart, until one fails after
// the deadline; that attempt's status is the result.
TEST_F(TransactTest, StandbyUntilThePastDeadlineGivesTheLastAttemptsStatus) {
  constexpr int kQueued = 200;
  for (int i = 1; i <= kQueued; ++i) {
    tx.queue_transact({.status = grpc::Status(Code::FAILED_PRECONDITION, "standby " + std::to_string(i))});
  }
  auto conn = open(200ms);
  auto r = run(conn->transact({name_form("p", "never")}));
  ASSERT_FALSE(r);
  const std::size_t attempts = sent_forms(tx).size();
  EXPECT_GE(attempts, 2u);
  EXPECT_LT(attempts, static_cast<std::size_t>(kQueued));
  // On a busy machine the deadline may come while the last attempt is in flight, and end it.
  if (const auto* doubt = r.error().get_if<PeerError::InDoubt>()) {
    EXPECT_EQ(doubt->status.error_code(), Code::DEADLINE_EXCEEDED);
    return;
  }
  const auto* s = r.error().get_if<PeerError::Status>();
  ASSERT_NE(s, nullptr) << r.error().to_string();
  EXPECT_EQ(s->status.error_code(), Code::FAILED_PRECONDITION);
  EXPECT_EQ(s->status.error_message(), "standby " + std::to_string(attempts));
}

// A schema with protection: values of the protected age leave sealed, other forms leave as given,
// and a key the peer does not hold stops the transaction before any call.
TEST_F(TransactTest, SealingBeforeSendingAndNothingSentWithoutTheKey) {
  WireSchema s;
  s.version = 2;
  s.attributes = {{kName.value, 6, 0, 0, 0}, {kAge.value, 1, 0, 0, 0}};
  s.idents = {{Keyword::parse("person/name"), kName.value}, {Keyword::parse("person/age"), kAge.value}};
  s.classes = {{.id = 300, .key_id = "k0", .epoch = 1}};
  s.timelines = {{kAge.value, {{0, 300}}}};
  commit_forms(tx, write_schema(s));
  auto keyring = std::make_shared<TestKeyring>();
  keyring->add("k0", 1, key_bytes(9));
  for (bool held : {false, true}) {
    ConnectConfig c = fast_config({tx.endpoint()});
    if (held) c.keyring = keyring;
    auto conn = *vornix_test::connect(std::move(c));
    const std::size_t before = sent_forms(tx).size();

    const std::vector<Edn> plain = {name_form("p", "plain")};
    auto r = run(conn->transact(plain));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(sent_forms(tx).size(), before + 1);
    EXPECT_EQ(sent_forms(tx).back(), encoded(plain));

    const std::vector<Edn> secret = {add_form(Edn::make_str("p"), "person/age", Edn::make_long(42))};
    auto sealed = run(conn->transact(secret));
    if (!held) {
      ASSERT_FALSE(sealed);
      EXPECT_EQ(sealed.error().to_string(), "cannot seal for protection class 300: this peer holds no key for it");
      EXPECT_EQ(sent_forms(tx).size(), before + 1);
      continue;
    }
    ASSERT_TRUE(sealed) << sealed.error().to_string();
    const Bytes sent = sent_forms(tx).back();
    auto decoded = vornix_protocol::decode_edn(sent);
    ASSERT_TRUE(decoded);
    const Edn& value = decoded->items()[0].items()[3];
    ASSERT_TRUE(value.is(Edn::Kind::Tagged)) << decoded->to_string();
    EXPECT_EQ(value.tag(), "vornix/sealed");
    auto stored = sealed->db.values(sealed->tempids.at("p"), kAge);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<vornix_core::Sealed>(stored[0].data));
  }
}

// The reply comes before the report: transact waits for the report, and cancelling the wait leaves
// the connection working.
TEST_F(TransactTest, ReturnsOnlyOnceItsOwnReportIsAppliedAndCancellingTheWaitIsHarmless) {
  auto conn = open();
  for (bool cancel : {false, true}) {
    const std::uint64_t t = tx.basis() + 1;
    tx.queue_transact({.publish = false});
    auto handle = vornix_runtime::spawn(conn->transact({name_form("p", "late " + std::to_string(t))}));
    ASSERT_TRUE(tx.wait_for([&](const auto& log) {
      return std::count_if(log.begin(), log.end(), [](const auto& q) { return q.method == "Transact"; }) ==
             static_cast<long>(t);
    }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(handle.is_finished());
    EXPECT_LT(conn->db().basis_t, t);
    if (cancel) handle.cancel();
    pb::SubscribeItem item;
    item.mutable_tx_report()->set_t(t);
    item.mutable_tx_report()->set_tx_instant(0);
    item.mutable_tx_report()->set_datoms(std::string(1, '\0'));
    tx.publish_item(item);
    auto ended = handle.wait();
    if (cancel) {
      ASSERT_FALSE(ended);
      EXPECT_TRUE(ended.error().is_cancelled());
    } else {
      ASSERT_TRUE(ended && *ended) << "transact failed";
      EXPECT_GE((*ended)->db.basis_t, t);
    }
  }
  auto after = run(conn->transact({name_form("q", "after")}));
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(names_of(after->db, after->tempids.at("q")), std::vector{str("after")});
  auto synced = run(conn->sync());
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->basis_t, tx.basis());
}

TEST_F(TransactTest, ConcurrentTransactsEachSeeTheirOwnReport) {
  constexpr int kTasks = 8;
  auto conn = open();
  std::vector<vornix_runtime::JoinHandle<std::expected<TxResult, PeerError>>> handles;
  for (int i = 0; i < kTasks; ++i) handles.push_back(vornix_runtime::spawn(conn->transact({name_form("me", "task " + std::to_string(i))})));
  std::set<std::uint64_t> bases;
  for (int i = 0; i < kTasks; ++i) {
    auto r = handles[static_cast<std::size_t>(i)].wait();
    ASSERT_TRUE(r && *r) << i;
    const TxResult& res = **r;
    bases.insert(res.basis_t);
    EXPECT_GE(res.db.basis_t, res.basis_t);
    EXPECT_EQ(names_of(res.db, res.tempids.at("me")), std::vector{str("task " + std::to_string(i))});
  }
  EXPECT_EQ(bases.size(), static_cast<std::size_t>(kTasks));
}

// The transactor accepted the transaction, so the subscription still brings it; the caller learns
// only that the reply was unreadable.
TEST_F(TransactTest, UnreadableTempidsAfterTheTransactorAccepted) {
  auto conn = open();
  tx.queue_transact({.datoms = name_report(1), .tempids = Bytes{}});
  auto r = run(conn->transact({name_form("p", "x")}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<PeerError::Codec>()) << r.error().to_string();
  EXPECT_TRUE(eventually([&] { return conn->db().basis_t >= 1; }));
  EXPECT_EQ(names_of(conn->db(), user(1)), std::vector{str("n1")});
}

TEST_F(TransactTest, FailedSyncIsReturnedAtOnceAndNotRetried) {
  auto conn = open();
  tx.queue_sync_status(grpc::Status(Code::UNAVAILABLE, "failed to connect"));
  auto r = run(conn->sync());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "code: 'The service is currently unavailable', message: \"failed to connect\"");
  EXPECT_EQ(tx.count("Sync"), 1u);
}

TEST_F(TransactTest, FormsTheTransactorRefusesComeBackAsItsStatus) {
  auto conn = open();
  auto r = run(conn->transact({add_form(Edn::make_str("p"), "person/unknown", Edn::make_long(1))}));
  ASSERT_FALSE(r);
  const auto* s = r.error().get_if<PeerError::Status>();
  ASSERT_NE(s, nullptr) << r.error().to_string();
  EXPECT_EQ(s->status.error_code(), Code::INVALID_ARGUMENT);
  EXPECT_EQ(sent_forms(tx).size(), 1u);
}

// A transactor that stops answering with its connection up: the pings find it, and the calls in
// flight end, sync with Unavailable and the transaction in doubt. The deadline is far off, so
// only the pings can end the transaction.
TEST(FrozenTransactor, PingsEndTheCallsInFlight) {
  TestTransactor tx;
  FreezableProxy link(tx.port());
  ConnectConfig c = fast_config({link.endpoint()});
  c.keepalive = {200ms, 200ms};
  c.tx_deadline = 300s;
  auto conn = *connect(std::move(c));
  link.freeze();
  auto sync = vornix_runtime::spawn(conn->sync());
  auto transact = vornix_runtime::spawn(conn->transact({}));
  auto synced = sync.wait();
  auto done = transact.wait();
  ASSERT_TRUE(synced && done);
  ASSERT_FALSE(*synced);
  const auto* s = synced->error().get_if<PeerError::Status>();
  ASSERT_NE(s, nullptr) << synced->error().to_string();
  EXPECT_EQ(s->status.error_code(), Code::UNAVAILABLE);
  ASSERT_FALSE(*done);
  const auto* doubt = done->error().get_if<PeerError::InDoubt>();
  ASSERT_NE(doubt, nullptr) << done->error().to_string();
  EXPECT_EQ(doubt->status.error_code(), Code::UNAVAILABLE);
}

// A transactor restarted without its history commits the next transaction under a t this peer
// already holds. The run loop refuses that transactor's handshake, but the transact call's channel
// reaches it on its own: the value under that t is not the transaction's, and transact says so.
TEST(TransactorBehind, ACommitUnderATThePeerAlreadyHoldsIsAnError) {
  auto first = std::make_unique<TestTransactor>();
  commit_forms(*first, peer_wire_schema());
  const int port = first->port();
  auto conn = *vornix_test::connect(fast_config({first->endpoint()}));
  for (const char* name : {"a", "b", "c"}) {
    auto kept = run(conn->transact({name_form("p", name)}));
    ASSERT_TRUE(kept) << kept.error().to_string();
  }
  first.reset();
  TestTransactor rewound(std::nullopt, port);
  commit_forms(rewound, peer_wire_schema());

  auto r = run(conn->transact({name_form("p", "lost")}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<PeerError::TransactorBehind>());
  EXPECT_EQ(r.error().to_string(),
            "transactor basis 0 is behind peer basis 3: transaction 1 is not in the peer's value");
  EXPECT_EQ(rewound.count("Transact"), 1u);
  const auto value = conn->db();
  EXPECT_EQ(value.basis_t, 3u);
  EXPECT_FALSE(value.lookup(kName, str("lost")).has_value());
  EXPECT_TRUE(value.lookup(kName, str("a")).has_value());
}

}  // namespace
}  // namespace vornix_test
