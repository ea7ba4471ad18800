/*
 * Tests the peer and database handles without a network, by putting them over a fake peer whose
 * backend echoes what it was asked. A call goes from the handle to the fake and comes back as a
 * value or database handle, so the tests can see which view, arguments and forms arrived. Much of
 * it concerns closing: a peer's state lists the database handles made from it, and closing the
 * peer must reach each live one. The rest covers argument checks, the codec at the boundary and
 * TLS options.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffi/handles.h"
#include "protocol/codec.h"
#include "runtime/spawn.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_ffi {
namespace {

using vornix_client::ClientResult;
using vornix_client::ClientView;
using vornix_query::Edn;
using vornix_runtime::Task;

// Answers every read with what it was asked: the view tag and the values it received.
class EchoBackend final : public vornix_client::DbBackend {
 public:
  std::string_view db_name() const override { return "echo"; }
  Task<ClientResult<vornix_client::QueryAnswer>> query(ClientView view, Edn query, std::vector<Edn> args,
                                                       std::optional<std::uint64_t>) override {
    // The answer is a vector of the view's variant index, the query and then the arguments in
    // order. A default view has index 0, so query q with argument a comes back as [0 q a].
    Edn::Items items{Edn::make_long(static_cast<std::int64_t>(view.index())), std::move(query)};
    for (auto& a : args) items.push_back(std::move(a));
    co_return vornix_client::QueryAnswer{Edn::make_vector(std::move(items)), vornix_client::QueryShape::Tuple};
  }
  Task<ClientResult<Edn>> pull(ClientView, Edn pattern, Edn) override { co_return pattern; }
  Task<ClientResult<std::vector<vornix_client::DatomRow>>> datoms(ClientView, std::uint8_t, std::vector<Edn>,
                                                                  std::uint64_t) override {
    co_return std::vector<vornix_client::DatomRow>{};
  }
  Task<ClientResult<vornix_client::ClientDbStats>> stats(ClientView view) override {
    // The view's index travels in the basis_t field, which is how the view tests learn which view
    // reached the backend.
    co_return vornix_client::ClientDbStats{view.index(), 0, 0, 0};
  }
};

class FakePeer final : public vornix_client::Peer {
 public:
  std::string_view db_name() const override { return "fake"; }
  Task<ClientResult<vornix_client::Db>> db() override {
    // Runs before the database is handed out, so a test can close the peer while the call is still
    // under way.
    if (during_call) during_call();
    co_return vornix_client::Db(ClientView{}, backend);
  }
  Task<ClientResult<vornix_client::ClientTxReport>> transact(std::vector<Edn> forms) override {
    // Only the number of forms is kept; an entry also proves that the call got past the handle's
    // own checks.
    transacted.push_back(forms.size());
    co_return vornix_client::ClientTxReport{vornix_client::Db(ClientView{}, backend), 1, 2, 3,
                                            {{"b", vornix_core::EntityId(7)}, {"a", vornix_core::EntityId(9)}}};
  }
  Task<ClientResult<vornix_client::Db>> sync() override { co_return vornix_client::Db(ClientView{}, backend); }

  // Each database made here shares this pointer, so its use count shows whether closed handles
  // have let go of the backend.
  std::shared_ptr<EchoBackend> backend = std::make_shared<EchoBackend>();
  std::function<void()> during_call;
  std::vector<std::size_t> transacted;
};

template <class T>
T run(Task<T> task) {
  auto r = vornix_runtime::block_on(std::move(task));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Passes the value through its encoded bytes, the same way a foreign caller's value comes in. The
// result is dereferenced unchecked because the bytes come straight from the encoder.
CompositeValue value(const Edn& e) { return *CompositeValue::from_bytes(vornix_protocol::encode_edn(e)); }

TEST(Handles, ClosingClosesEveryDatabaseHandleButKeepsTheNames) {
  auto fake = std::make_shared<FakePeer>();
  PeerHandle peer(fake);
  auto db = run(peer.db());
  ASSERT_TRUE(db);
  auto as_of = db->as_of(5);
  ASSERT_TRUE(as_of);
  // The read works before the close, so the failures below can only come from closing.
  ASSERT_TRUE(run(as_of->stats()));

  peer.close();
  peer.close();  // nothing more to do
  EXPECT_EQ(peer.database_name(), "fake");
  EXPECT_EQ(db->database_name(), "fake");
  EXPECT_EQ(as_of->database_name(), "fake");
  // Checks the handle that came from the peer and the one derived from it, since each is
  // registered and closed on its own.
  for (const DbHandle* h : {&*db, &*as_of}) {
    auto stats = run(h->stats());
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error(), FfiError::closed());
  }
  // A closed handle cannot be used to derive a new one either.
  EXPECT_EQ(db->since(1).error(), FfiError::closed());
  EXPECT_EQ(db->history().error(), FfiError::closed());
  EXPECT_EQ(run(peer.db()).error(), FfiError::closed());
  EXPECT_EQ(run(peer.sync()).error(), FfiError::closed());
  // The facade held the last references to the backend.
  EXPECT_EQ(fake->backend.use_count(), 1);
}

TEST(Handles, ViewsReplaceTheHandlesView) {
  PeerHandle peer(std::make_shared<FakePeer>());
  auto db = run(peer.db());
  ASSERT_TRUE(db);
  struct Case {
    std::string name;
    FfiResult<DbHandle> handle;
    std::uint64_t tag;
  };
  // The tag is the index of the view that reached the backend. Views do not combine: since(3)
  // followed by as_of(5) arrives as a plain as-of, tag 1, and the reverse order as a since, tag 2.
  const std::vector<Case> cases = {
      {"as of", db->as_of(1), 1},
      {"since then as of", db->since(3)->as_of(5), 1},
      {"as of then since", db->as_of(5)->since(3), 2},
      {"history", db->as_of(5)->history(), 3},
      {"as of instant", db->as_of_instant(-1), 4},
      {"since instant", db->history()->since_instant(1), 5},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.handle) << c.name;
    EXPECT_EQ(run(c.handle->stats())->basis_t, c.tag) << c.name;
  }
}

TEST(Handles, ACallThatEndsAfterCloseGivesAClosedHandle) {
  auto fake = std::make_shared<FakePeer>();
  PeerHandle peer(fake);
  // The close lands inside db(), after the call was accepted and before its result becomes a
  // handle.
  fake->during_call = [&] { peer.close(); };
  auto db = run(peer.db());
  ASSERT_TRUE(db);
  // The call itself succeeds, but the handle must be born closed; an open one would escape the
  // close that has already run.
  EXPECT_EQ(run(db->stats()).error(), FfiError::closed());
  // A handle made after the close must not be added to the list, as no later close would clear it.
  EXPECT_TRUE(peer.state()->dbs.empty());
}

TEST(Handles, DeadHandlesArePrunedOnceTheListHasDoubled) {
  PeerHandle peer(std::make_shared<FakePeer>());
  auto db = run(peer.db());
  ASSERT_TRUE(db);
  std::vector<DbHandle> live;
  std::size_t largest = 0;
  for (int i = 0; i < 5000; ++i) {
    auto made = db->as_of(static_cast<std::uint64_t>(i));
    ASSERT_TRUE(made);
    // Keeps i = 0, 50, ..., 4950, which is 100 handles, plus db itself. The other 4900 die at the
    // end of their iteration and leave dead entries for pruning to remove.
    if (i % 50 == 0) live.push_back(std::move(*made));
    // Taken after each insertion, since the limit applies to the peak and not just to the final
    // size.
    largest = std::max(largest, peer.state()->dbs.size());
  }
  // 101 live handles: the list never holds more than twice them plus the first threshold, and
  // every live handle is still registered (closing the peer reaches it).
  EXPECT_LE(largest, 2 * (live.size() + 1) + PeerState::kFirstDbsPrune);
  peer.close();
  for (const auto& h : live) EXPECT_EQ(run(h.stats()).error(), FfiError::closed());
}

TEST(Handles, TransactionDataMustBeAVectorEvenOnAClosedPeer) {
  auto fake = std::make_shared<FakePeer>();
  PeerHandle peer(fake);
  const FfiError not_a_vector{"transaction data must be a vector of forms", std::nullopt, FfiErrorKind::Decode};
  EXPECT_EQ(run(peer.transact(value(Edn::make_map({})))).error(), not_a_vector);
  // A list is refused as well, although it is also a sequence of forms.
  EXPECT_EQ(run(peer.transact(value(Edn::make_list({})))).error(), not_a_vector);

  auto report = run(peer.transact(value(Edn::make_vector({}))));
  ASSERT_TRUE(report);
  // A single entry shows that the map and the list were stopped before the peer, while an empty
  // vector is valid and is passed on as zero forms.
  EXPECT_EQ(fake->transacted, std::vector<std::size_t>{0});
  EXPECT_EQ(report->basis_before, 1u);
  EXPECT_EQ(report->basis_t, 2u);
  EXPECT_EQ(report->tx_instant, 3);
  // The fake returns "b" before "a"; the report holds them in a map ordered by name.
  EXPECT_EQ(report->tempids, (std::map<std::string, std::uint64_t>{{"a", 9}, {"b", 7}}));
  EXPECT_TRUE(run(report->db_after.stats()));

  peer.close();
  // The shape is checked before the closed state, so bad data gets the same error whether or not
  // the peer is open.
  EXPECT_EQ(run(peer.transact(value(Edn::make_map({})))).error(), not_a_vector);
  EXPECT_EQ(run(peer.transact(value(Edn::make_vector({})))).error(), FfiError::closed());
  // The database inside a transaction report is registered with the peer like any other and closes
  // with it.
  EXPECT_EQ(run(report->db_after.stats()).error(), FfiError::closed());
}

TEST(Handles, BoundaryValuesPassThroughTheCodec) {
  PeerHandle peer(std::make_shared<FakePeer>());
  auto db = run(peer.db());
  ASSERT_TRUE(db);
  // The keys are out of order and the set below repeats 2, so the expected text shows the codec's
  // canonical form: sorted keys, and sorted elements without duplicates.
  const Edn unsorted = Edn::make_map({{Edn::keyword("b"), Edn::make_long(2)}, {Edn::keyword("a"), Edn::make_long(1)}});
  const Edn repeated = Edn::make_set({Edn::make_long(2), Edn::make_long(1), Edn::make_long(2)});
  auto r = run(db->query(value(unsorted), {value(repeated)}, std::nullopt));
  ASSERT_TRUE(r);
  // Shapes cross the boundary as numbers; the backend answered with Tuple, which is 2.
  EXPECT_EQ(r->shape, 2);
  EXPECT_EQ(r->value.decode().to_string(), "[0 {:a 1, :b 2} #{1 2}]");
  EXPECT_EQ(*CompositeValue::from_bytes(r->value.to_bytes())->decode().to_string().data(), '[');

  // A lone 0xFF is not a valid encoding, so it is refused when the value is built and not later at
  // decode().
  auto bad = CompositeValue::from_bytes(std::vector<std::uint8_t>{0xFF});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, FfiErrorKind::Decode);
  EXPECT_FALSE(bad.error().grpc_code);
}

TEST(Handles, TlsOptionsSetOnlyWhatIsGiven) {
  auto domain_only = ClientTlsOptions{std::nullopt, "db.example"}.into_config();
  // An option that was not given stays unset in the config instead of becoming an empty string.
  EXPECT_FALSE(domain_only.ca_certificate);
  EXPECT_EQ(domain_only.domain_name, "db.example");
  auto both = ClientTlsOptions{std::vector<std::uint8_t>{'P', 'E', 'M'}, std::nullopt}.into_config();
  EXPECT_EQ(both.ca_certificate, "PEM");
  EXPECT_FALSE(both.domain_name);
}

TEST(Handles, ConnectLocalNeedsAnEndpoint) {
  auto r = run(PeerHandle::connect_local({}, "db", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (FfiError{"at least one transactor endpoint is required", std::nullopt,
                                 FfiErrorKind::ConnectionFailed}));
  // Asking for direct storage must not change the outcome: the endpoint check comes before any
  // storage is requested.
  auto with_storage = run(PeerHandle::connect_local({}, "db", std::nullopt, std::nullopt, DirectStorage{}));
  ASSERT_FALSE(with_storage);
  EXPECT_EQ(with_storage.error().message, "at least one transactor endpoint is required");
}

}  // namespace
}  // namespace vornix_ffi
