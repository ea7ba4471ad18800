// Generated reads of the people-and-movies dataset, answered by a remote peer through the test
// peer server and by a local backend over the same value: both must give equal answers (or both
// fail), in every view.
#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "client/local_db.h"
#include "client/remote_peer.h"
#include "peer/connection.h"
#include "peer/transactor_channel.h"
#include "runtime/spawn.h"
#include "support/movie_data.h"
#include "test_peer_server.h"

// g++ 12 sees asio's coroutine frames, allocated with aligned_alloc and freed by the frame's own
// operator delete, as a mismatched pair once it inlines one coroutine's start into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_client {
namespace {

using vornix_core::EntityId;
using vornix_core::Value;
using vornix_test::MovieData;

// Two layers of failure meet here: a task that did not finish throws and ends the test, while a
// ClientError stays inside the returned value, so the test can still compare or inspect it.
template <class T>
T run(Task<T> task) {
  auto r = vornix_runtime::block_on(std::move(task));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

Edn kw(std::string_view text) { return Edn::keyword(text); }
Edn sym(std::string text) { return Edn::make_symbol(std::move(text)); }
Edn vec(Edn::Items items) { return Edn::make_vector(std::move(items)); }
Edn lng(std::int64_t x) { return Edn::make_long(x); }
Edn str(std::string s) { return Edn::make_str(std::move(s)); }
Edn lst(Edn::Items items) { return Edn::make_list(std::move(items)); }

// The dataset at basis 1, then a second transaction that moves some movies to other years and
// removes a few people's codes, so that the views differ.
vornix_db::Db two_transactions(const MovieData& data) {
  std::vector<vornix_core::Datom> changes;
  const EntityId tx = EntityId::tx_entity(2);
  for (std::size_t i = 0; i < data.movies.size(); i += 3) {
    const auto& m = data.movies[i];
    // A move is a retraction and an assertion in one transaction: a movie of 1999 gives (1999,
    // false) and (2000, true). The retraction must carry the exact old value from the data.
    changes.push_back({EntityId(m.id), MovieData::attr("movie/year"), Value::make_long(m.year), tx, false});
    changes.push_back({EntityId(m.id), MovieData::attr("movie/year"), Value::make_long(m.year + 1), tx, true});
  }
  for (std::size_t i = 0; i < data.people.size(); i += 4) {
    const auto& p = data.people[i];
    changes.push_back({EntityId(p.id), MovieData::attr("person/code"), Value::make_str(p.code), tx, false});
  }
  // The 2 must agree with EntityId::tx_entity(2) above, which every change already carries as its
  // transaction.
  return data.db.with_transaction_at(2, 5000, changes);
}

// Gives the local backend the connection it needs without a peer. A gRPC channel connects lazily,
// so creating one to this address succeeds with nobody listening, and the default JoinHandle
// stands for no background task.
std::shared_ptr<vornix_peer::Connection> connection_over(const vornix_db::Db& db) {
  vornix_peer::PeerState st;
  st.db = db;
  st.schema = db.schema;
  // The basis is read from db and not from st, which is moved from in this same argument list.
  auto inner = std::make_shared<vornix_peer::Inner>(
      vornix_peer::ConnectConfig("http://127.0.0.1:1", "movies"), std::move(st), db.basis_t,
      vornix_peer::make_client(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()), std::nullopt),
      0);
  return std::make_shared<vornix_peer::Connection>(std::move(inner), vornix_runtime::JoinHandle<void>());
}

// Rows of a relation or a collection in a fixed order; the order of a set is not part of it.
Edn normal(Edn e, QueryShape shape) {
  // A tuple is a vector too, but its positions carry meaning, so it must not be sorted. Sorting
  // keeps duplicates, so a row that came twice on one side only still shows as a difference.
  if ((shape == QueryShape::Relation || shape == QueryShape::Collection) && e.is(Edn::Kind::Vector))
    std::sort(e.items().begin(), e.items().end());
  return e;
}

// Draws views and reads from one seeded generator, so a run repeats exactly. Adding, removing or
// reordering a draw changes every read that follows it.
class Generator {
 public:
  Generator(const MovieData& data, std::uint64_t seed) : data_(data), rng_(seed) {}

  // Half of the draws fall to the current view, as 3, 4 and 5 all reach the default.
  ClientView view() {
    switch (below(6)) {
      // Bases 0, 1 and 2: before the dataset, before the second transaction, and after both.
      case 0: return vornix_protocol::ViewAsOf{below(3)};
      case 1: return vornix_protocol::ViewSince{below(2)};
      case 2: return vornix_protocol::ViewHistory{};
      default: return vornix_protocol::ViewCurrent{};
    }
  }

  struct Query {
    Edn query;
    // Values for the inputs that follow $ in the query, in their order.
    std::vector<Edn> args;
    std::optional<std::uint64_t> fuel;
  };

  // Six kinds of query, equally likely, which between them cover the four result shapes and a
  // certain failure.
  Query query() {
    const Edn title = vec({sym("?m"), kw("movie/title"), sym("?t")});
    const Edn year = vec({sym("?m"), kw("movie/year"), sym("?y")});
    switch (below(6)) {
      case 0:  // relation with a range input
        // The lower bound runs from 1900 to 2009.
        return {vec({kw("find"), sym("?n"), sym("?b"), kw("in"), sym("$"), sym("?lo"), kw("where"),
                     vec({sym("?p"), kw("person/born"), sym("?b")}), vec({lst({sym(">="), sym("?b"), sym("?lo")})}),
                     vec({sym("?p"), kw("person/name"), sym("?n")})}),
                {lng(1900 + static_cast<std::int64_t>(below(110)))}, std::nullopt};
      case 1:  // collection by genre
        return {vec({kw("find"), vec({sym("?t"), sym("...")}), kw("in"), sym("$"), sym("?g"), kw("where"),
                     vec({sym("?m"), kw("movie/genre"), sym("?g")}), title}),
                {Edn::make_keyword(vornix_core::Keyword::make("genre", genre()))}, std::nullopt};
      case 2:  // tuple of a movie, maybe of no movie
        // About one title in five matches no movie, so the empty tuple is compared as well.
        return {vec({kw("find"), vec({sym("?y"), sym("?r")}), kw("in"), sym("$"), sym("?t"), kw("where"), title, year,
                     vec({sym("?m"), kw("movie/rating"), sym("?r")})}),
                {str(movie_title())}, std::nullopt};
      case 3:  // scalar aggregate
        // The dot after the aggregate makes the result a scalar. The bound runs from 1950 to 2021.
        return {vec({kw("find"), lst({sym("count"), sym("?m")}), sym("."), kw("in"), sym("$"), sym("?bound"), kw("where"),
                     year, vec({lst({sym("<"), sym("?y"), sym("?bound")})})}),
                {lng(1950 + static_cast<std::int64_t>(below(72)))}, std::nullopt};
      case 4:  // a join through references, with a budget that may run out
        // A third of these queries get a budget of 50 to 5049. Running out is a valid outcome as
        // long as both sides do so.
        return {vec({kw("find"), sym("?dn"), sym("?t"), kw("where"), vec({sym("?m"), kw("movie/director"), sym("?d")}),
                     vec({sym("?d"), kw("person/name"), sym("?dn")}), title}),
                {}, below(3) == 0 ? std::optional<std::uint64_t>(50 + below(5000)) : std::nullopt};
      default:  // too few arguments: both must fail
        return {vec({kw("find"), sym("?t"), kw("in"), sym("$"), sym("?y"), kw("where"), year, title}), {}, std::nullopt};
    }
  }

  // One of two patterns, a nested one that follows person/parent or the wildcard, with an entity
  // named in one of four ways: plain id, tagged eid, lookup by name, or lookup by a name not drawn
  // from the data.
  std::pair<Edn, Edn> pull() {
    const auto& p = person();
    Edn pattern = below(2) ? vec({kw("person/name"), kw("person/born"),
                                  Edn::make_map({{kw("person/parent"), vec({kw("person/name")})}})})
                           : vec({sym("*")});
    switch (below(4)) {
      case 0: return {pattern, lng(static_cast<std::int64_t>(p.id))};
      case 1: return {pattern, Edn::make_tagged("eid", lng(static_cast<std::int64_t>(p.id)))};
      case 2: return {pattern, vec({kw("person/name"), str(p.name)})};
      default: return {pattern, vec({kw("person/name"), str("nobody")})};
    }
  }

  struct Datoms {
    std::uint8_t index;
    std::vector<Edn> components;
    std::uint64_t limit;
  };

  // The components are a prefix of the chosen index's order, so their kind depends on the index
  // number. The limit is 0 in a quarter of the draws and otherwise 1 to 6.
  Datoms datoms() {
    const auto& m = movie();
    const Edn e = lng(static_cast<std::int64_t>(m.id));
    const std::uint64_t limit = below(4) == 0 ? 0 : 1 + below(6);
    switch (below(5)) {
      case 0: return {0, {e}, limit};
      case 1: return {0, {e, kw("movie/cast")}, limit};
      case 2: return {1, {kw("movie/genre")}, limit};
      // The year comes from the original data. For a moved movie the second transaction retracted
      // it, so the views can differ on this read.
      case 3: return {2, {kw("movie/year"), lng(m.year)}, limit};
      // Index 3 starts with the value, here a reference to the director, which goes in as a tagged
      // eid.
      default: return {3, {Edn::make_tagged("eid", lng(static_cast<std::int64_t>(m.director)))}, limit};
    }
  }

 private:
  // Gives 0 to n - 1; n must not be 0. The standard fixes the output of mt19937_64, so plain
  // modulo yields the same reads on every platform, which a standard distribution would not
  // promise.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  std::string genre() { return MovieData::genres()[below(MovieData::genres().size())]; }
  const MovieData::Person& person() { return data_.people[below(data_.people.size())]; }
  const MovieData::Movie& movie() { return data_.movies[below(data_.movies.size())]; }
  std::string movie_title() { return below(5) == 0 ? "no such movie" : movie().title; }

  // Held by reference, so the data must outlive the generator.
  const MovieData& data_;
  std::mt19937_64 rng_;
};

TEST(RemoteDifferential, GeneratedReadsAnswerAsTheLocalBackendDoes) {
  const MovieData data = vornix_test::make_movie_data(300, 11);
  const vornix_db::Db db = two_transactions(data);
  auto local = std::make_shared<local::LocalDbBackend>(db, "movies", connection_over(db));
  vornix_test::TestPeerServer server(db);
  // Small chunks split larger answers, so the client's joining of chunks is tested too.
  server.set_chunk_size(7);
  auto peer = run(remote::RemotePeer::connect(server.endpoint(), "movies", std::nullopt, std::nullopt));
  ASSERT_TRUE(peer);
  auto remote = (*peer)->backend();

  Generator gen(data, 5);
  std::size_t answered = 0;
  std::size_t rows = 0;  // datoms and result rows compared
  // 300 rounds make 150 queries, 75 pulls and 75 datoms reads.
  for (int i = 0; i < 300; ++i) {
    const ClientView view = gen.view();
    switch (i % 4) {
      case 0:
      case 1: {
        auto q = gen.query();
        auto l = run(local->query(view, q.query, q.args, q.fuel));
        auto r = run(remote->query(view, q.query, q.args, q.fuel));
        // Only the fact of failure is compared, not the error. The break below leaves the switch,
        // and the loop goes on with the next read.
        ASSERT_EQ(l.has_value(), r.has_value()) << q.query.to_string();
        if (!l) break;
        ++answered;
        EXPECT_EQ(r->shape, l->shape) << q.query.to_string();
        // A scalar adds nothing here, and a tuple adds its number of values.
        if (l->result.is(Edn::Kind::Vector)) rows += l->result.items().size();
        EXPECT_EQ(normal(r->result, r->shape), normal(l->result, l->shape)) << q.query.to_string();
        break;
      }
      case 2: {
        auto [pattern, entity] = gen.pull();
        auto l = run(local->pull(view, pattern, entity));
        auto r = run(remote->pull(view, pattern, entity));
        ASSERT_EQ(l.has_value(), r.has_value()) << entity.to_string();
        if (!l) break;
        ++answered;
        EXPECT_EQ(*r, *l) << entity.to_string();
        break;
      }
      default: {
        auto d = gen.datoms();
        auto l = run(local->datoms(view, d.index, d.components, d.limit));
        auto r = run(remote->datoms(view, d.index, d.components, d.limit));
        ASSERT_EQ(l.has_value(), r.has_value());
        if (!l) break;
        ++answered;
        // Must stop the test on a mismatch, since the loop below indexes both lists by the local
        // size. The index is cast because a uint8_t would print as a character.
        ASSERT_EQ(r->size(), l->size()) << int(d.index);
        rows += l->size();
        // Compared position by position without sorting: the order of datoms is part of the
        // answer.
        for (std::size_t k = 0; k < l->size(); ++k) {
          EXPECT_EQ((*r)[k].e, (*l)[k].e);
          EXPECT_EQ((*r)[k].a, (*l)[k].a);
          EXPECT_EQ((*r)[k].v, (*l)[k].v);
          EXPECT_EQ((*r)[k].tx, (*l)[k].tx);
          EXPECT_EQ((*r)[k].added, (*l)[k].added);
        }
        // Stats are compared in the view of this round, and only when the datoms read succeeded.
        auto ls = run(local->stats(view));
        auto rs = run(remote->stats(view));
        ASSERT_TRUE(ls && rs);
        EXPECT_EQ(*rs, *ls);
      }
    }
  }
  // The generator must not drift into failures or empty answers only.
  EXPECT_GT(answered, 200u);
  EXPECT_GT(rows, 1000u);
}

}  // namespace
}  // namespace vornix_client
