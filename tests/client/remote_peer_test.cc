/*
 * Runs a RemotePeer against a test server that records each call and can answer from queued
 * replies. A test connects, takes a Db from the peer and reads through it; it then checks either
 * the request the server recorded or what the client made of the reply. A canned reply has to be
 * queued under its method name before the read that should get it, and the record is looked at
 * after the read has returned. Further tests cover transactions, a server that is gone, a
 * cancelled read and connecting over TLS.
 */
#include "client/remote_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "client/remote_wire.h"
#include "protocol/codec.h"
#include "runtime/spawn.h"
#include "test_certificates.h"
#include "support/wire_writers.h"
#include "test_peer_server.h"

namespace vornix_client::remote {
namespace {

using vornix_core::EntityId;
using vornix_core::Value;
using vornix_protocol::ViewAsOf;
using vornix_protocol::ViewAsOfInstant;
using vornix_protocol::ViewCurrent;
using vornix_protocol::ViewHistory;
using vornix_protocol::ViewSince;
using vornix_protocol::ViewSinceInstant;
using vornix_runtime::block_on;
using vornix_test::CannedReply;
using vornix_test::TestPeerServer;

template <class T>
T run(Task<T> task) {
  // The outer result tells whether the task finished, and its failure throws. The inner one, often
  // a ClientResult, is returned untouched, so tests can examine a ClientError.
  auto r = block_on(std::move(task));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

std::shared_ptr<RemotePeer> connect(const TestPeerServer& server, std::optional<std::string> token = std::nullopt) {
  // Throws on failure because gtest's ASSERT macros work only in functions that return void. Tests
  // of a failing connect call RemotePeer::connect themselves.
  auto peer = run(RemotePeer::connect(server.endpoint(), "orders", std::move(token), std::nullopt));
  if (!peer) throw std::runtime_error("connect failed");
  return *peer;
}

// Dereferences without a check, so it relies on db() succeeding; a test below shows that it does
// even with the server gone.
Db current(RemotePeer& peer) { return *run(peer.db()); }

// Protobuf keeps bytes fields in std::string, hence the copy out of the encoder's buffer.
std::string codec(const Edn& e) {
  auto b = vornix_protocol::encode_edn(e);
  return std::string(b.begin(), b.end());
}

// The bytes must be valid codec, as the result is dereferenced unchecked. Meant for what the
// client itself encoded.
Edn decoded(const std::string& s) {
  return *vornix_protocol::decode_edn({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

Edn kw(std::string_view text) { return Edn::keyword(text); }
Edn sym(std::string text) { return Edn::make_symbol(std::move(text)); }
Edn vec(Edn::Items items) { return Edn::make_vector(std::move(items)); }
Edn lng(std::int64_t x) { return Edn::make_long(x); }

// The status of a failed result, or a failure of the test.
template <class T>
grpc::Status status_of(const ClientResult<T>& r) {
  // Neither a success nor another kind of error has a status, so both come back as OK with a
  // telling message. A caller that expects a certain error code then fails and prints that text.
  if (r) return grpc::Status(grpc::StatusCode::OK, "unexpected success");
  // The type of r depends on T, so the template keyword is needed for the compiler to parse the
  // call.
  const auto* s = r.error().template get_if<ClientError::Status>();
  if (!s) return grpc::Status(grpc::StatusCode::OK, "not a status");
  return *s->status;
}

// Shapes are numbered on the wire: 1 relation, 2 collection, 3 tuple, 4 scalar. The rows are
// encoded as one EDN value per chunk.
pb::QueryResultChunk chunk(std::uint32_t shape, const Edn& rows, bool last = false) {
  pb::QueryResultChunk c;
  c.set_shape(shape);
  c.set_rows(codec(rows));
  c.set_last(last);
  return c;
}

TEST(RemoteRequests, ViewsTravelAsTheirOneofMember) {
  TestPeerServer server;
  auto peer = connect(server);
  Db db = current(*peer);
  struct Case {
    ClientView view;
    pb::DbViewSpec::ViewCase member;
    std::int64_t value;  // the member's value (history: 1 for true)
  };
  // The order matters: the check after the loop takes the second recorded call to be the one for
  // ViewAsOf{0}. The negative instant shows that instants keep their sign.
  const Case cases[] = {
      {ViewCurrent{}, pb::DbViewSpec::VIEW_NOT_SET, 0},
      {ViewAsOf{0}, pb::DbViewSpec::kAsOf, 0},
      {ViewAsOf{1005}, pb::DbViewSpec::kAsOf, 1005},
      {ViewSince{3}, pb::DbViewSpec::kSince, 3},
      {ViewHistory{}, pb::DbViewSpec::kHistory, 1},
      {ViewAsOfInstant{-5}, pb::DbViewSpec::kAsOfInstant, -5},
      {ViewSinceInstant{7}, pb::DbViewSpec::kSinceInstant, 7},
  };
  for (const auto& c : cases) {
    // Stats takes no arguments besides the view, so its request shows the view spec alone.
    ASSERT_TRUE(run(db.with_view(c.view).stats()));
    auto spec = server.calls().back().as<pb::DbStatsRequest>().view_spec();
    EXPECT_EQ(spec.database(), "orders");
    // A wrong member stops the test here, because the switch below reads the value by the member
    // that was actually sent.
    ASSERT_EQ(spec.view_case(), c.member) << c.view.index();
    std::int64_t value = 0;
    switch (spec.view_case()) {
      case pb::DbViewSpec::kAsOf: value = static_cast<std::int64_t>(spec.as_of()); break;
      case pb::DbViewSpec::kSince: value = static_cast<std::int64_t>(spec.since()); break;
      // The bool becomes 1, to match the table.
      case pb::DbViewSpec::kHistory: value = spec.history(); break;
      case pb::DbViewSpec::kAsOfInstant: value = spec.as_of_instant(); break;
      case pb::DbViewSpec::kSinceInstant: value = spec.since_instant(); break;
      default: break;
    }
    EXPECT_EQ(value, c.value) << c.view.index();
  }
  // A set member is on the wire even at its default value.
  EXPECT_EQ(server.calls()[1].request, std::string("\x0a\x0a\x0a\x06orders\x10\x00", 12));
}

TEST(RemoteRequests, EveryOperationFillsItsRequest) {
  TestPeerServer server;
  auto peer = connect(server, "s3cret");
  Db db = current(*peer);
  const Edn query = vec({kw("find"), sym("?e"), kw("in"), sym("$"), sym("?x"), kw("where"),
                         vec({sym("?e"), kw("db/ident"), sym("?x")})});
  const Edn::Items args = {kw("db/ident"), lng(2)};

  // No budget and a budget of 0 send the same request.
  run(db.query_edn_with_fuel(query, args, std::nullopt));
  // The three budgets are none, 0 and 77, and the checks below find them by position in the
  // record.
  run(db.query_edn_with_fuel(query, args, 0));
  run(db.query_edn_with_fuel(query, args, 77));
  auto calls = server.calls();
  // Exactly three: connecting and taking a Db are not recorded as calls.
  ASSERT_EQ(calls.size(), 3u);
  // Equal bytes, so the server cannot tell a missing budget from a budget of 0.
  EXPECT_EQ(calls[0].request, calls[1].request);
  auto q = calls[2].as<pb::QueryRequest>();
  ASSERT_EQ(q.view_specs_size(), 1);
  EXPECT_EQ(q.view_specs(0).database(), "orders");
  EXPECT_EQ(decoded(q.query()), query);
  // All arguments travel together as one encoded vector.
  EXPECT_EQ(decoded(q.args()), vec(args));
  EXPECT_EQ(q.fuel(), 77u);
  EXPECT_EQ(calls[0].as<pb::QueryRequest>().fuel(), 0u);

  run(db.pull_edn(vec({kw("db/ident")}), Edn::make_tagged("eid", lng(-1))));
  auto p = server.calls().back().as<pb::PullRequest>();
  EXPECT_EQ(decoded(p.pattern()), vec({kw("db/ident")}));
  EXPECT_EQ(decoded(p.entity()), Edn::make_tagged("eid", lng(-1)));  // sent as given

  // Every index number names its index; more components than an index has go out unchanged.
  const Edn::Items four = {lng(1), kw("db/ident"), Edn::make_str("x"), lng(4)};
  // Each round has its own limit, 1000 to 1003, so a request left over from an earlier round would
  // not match.
  for (std::uint8_t index = 0; index < 4; ++index) {
    run(db.datoms(index, four, 1000 + index));
    auto d = server.calls().back().as<pb::DatomsRequest>();
    EXPECT_EQ(d.index(), std::string(kIndexNames[index]));
    EXPECT_EQ(decoded(d.components()), vec(four));
    EXPECT_EQ(d.limit(), 1000u + index);
    EXPECT_EQ(d.view_spec().database(), "orders");
  }
  // The loop compares with the client's own name table, so this literal pins one entry
  // independently of it.
  EXPECT_EQ(server.calls().back().as<pb::DatomsRequest>().index(), "vaet");

  // An empty transaction is still sent, with an encoded empty list of forms and no expected basis.
  run(peer->transact({}));
  auto t = server.calls().back();
  EXPECT_EQ(t.method, "Transact");
  auto tr = t.as<pb::TransactRequest>();
  EXPECT_EQ(tr.database(), "orders");
  EXPECT_EQ(tr.protocol_revision(), 3u);
  EXPECT_EQ(tr.forms(), std::string("\xA1\x00", 2));
  EXPECT_FALSE(tr.has_at_basis_t());

  // Covers the whole record: three queries, one pull, four datoms reads and one transaction all
  // carry the token.
  for (const auto& c : server.calls()) EXPECT_EQ(c.authorization, "Bearer s3cret") << c.method;
}

TEST(RemoteRequests, TheTokenIsAbsentWithoutOneAndAnUnsendableOneFailsEveryCallUnsent) {
  TestPeerServer server;
  run(current(*connect(server)).stats());
  // The header is missing altogether, which is different from being empty.
  EXPECT_EQ(server.calls().back().authorization, std::nullopt);

  // Connecting succeeds with this token, since the helper would throw otherwise; the line feed is
  // noticed when a call is made.
  auto bad = connect(server, "line\nfeed");
  auto r = run(current(*bad).stats());
  EXPECT_EQ(status_of(r).error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status_of(r).error_message(), "token is not valid metadata");
  auto q = run(current(*bad).query_edn_with_fuel(vec({}), {}, std::nullopt));
  EXPECT_EQ(status_of(q).error_message(), "token is not valid metadata");
  // Still the single call from the start of the test, so neither failed read reached the server.
  EXPECT_EQ(server.calls().size(), 1u);
}

TEST(RemoteReplies, QueryChunksAreJoinedByTheFirstShape) {
  TestPeerServer server;
  auto peer = connect(server);
  Db db = current(*peer);
  struct Case {
    const char* name;
    std::vector<pb::QueryResultChunk> chunks;
    Edn result;
    QueryShape shape;
  };
  // The first chunk decides how the rest are read. After shape 9, which counts as a relation, a
  // chunk marked 4 adds its rows and does not turn the result into a scalar. With a scalar first,
  // the result is 9 and the later 5 and 6 are ignored. No chunk at all gives an empty relation,
  // and the last flag does not stop the reading.
  const Case cases[] = {
      {"no chunk", {}, vec({}), QueryShape::Relation},
      {"rows of two chunks", {chunk(1, vec({lng(1)})), chunk(1, vec({lng(2), lng(3)}), true)},
       vec({lng(1), lng(2), lng(3)}), QueryShape::Relation},
      {"collection", {chunk(2, vec({lng(1)}))}, vec({lng(1)}), QueryShape::Collection},
      {"tuple", {chunk(3, vec({lng(1), lng(2)}))}, vec({lng(1), lng(2)}), QueryShape::Tuple},
      {"scalar takes the first chunk only", {chunk(4, lng(9)), chunk(1, lng(5)), chunk(4, lng(6))}, lng(9),
       QueryShape::Scalar},
      {"last is not the end", {chunk(1, vec({lng(1)}), true), chunk(1, vec({lng(2)}))}, vec({lng(1), lng(2)}),
       QueryShape::Relation},
      {"unset shape", {chunk(0, vec({lng(1)}))}, vec({lng(1)}), QueryShape::Relation},
      {"unknown shape", {chunk(9, vec({lng(1)})), chunk(4, vec({lng(2)}))}, vec({lng(1), lng(2)}),
       QueryShape::Relation},
  };
  for (const auto& c : cases) {
    CannedReply reply;
    for (const auto& ch : c.chunks) reply.add(ch);
    // Queued anew for each case, right before the query that consumes it. The query itself can be
    // empty, as the reply does not depend on it.
    server.queue("Query", reply);
    auto r = run(db.query_edn_with_fuel(vec({}), {}, std::nullopt));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->result, c.result) << c.name;
    EXPECT_EQ(r->shape, c.shape) << c.name;
  }
}

TEST(RemoteReplies, BadChunksAndStatusesFailTheRead) {
  TestPeerServer server;
  auto peer = connect(server);
  Db db = current(*peer);
  auto query = [&] { return run(db.query_edn_with_fuel(vec({}), {}, std::nullopt)); };

  // The first chunk is good and the second holds 7 in place of a vector. The whole read fails, and
  // the error names the offending value.
  server.queue("Query", CannedReply().add(chunk(1, vec({lng(1)}))).add(chunk(1, lng(7))));
  auto bad = query();
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().is<ClientError::Invalid>());
  EXPECT_EQ(bad.error().get_if<ClientError::Invalid>()->text, "bad result chunk 7");

  // The rows field is left unset, which means zero bytes and not an encoded empty vector, so
  // decoding runs out of input.
  pb::QueryResultChunk empty;
  empty.set_shape(1);
  server.queue("Query", CannedReply().add(empty));
  auto truncated = query();
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().get_if<ClientError::Invalid>()->text, "truncated wire payload");

  // A status after some chunks drops them.
  CannedReply mid;
  // The chunk is well formed, so the failure can come only from the status that follows it.
  mid.add(chunk(1, vec({lng(1)})));
  mid.status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "stopped midway");
  server.queue("Query", mid);
  auto stopped = query();
  EXPECT_EQ(status_of(stopped).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status_of(stopped).error_message(), "stopped midway");

  CannedReply datoms_mid;
  // The same rule for datoms: one valid datom arrives, yet the caller gets the status and no
  // partial list.
  datoms_mid.add([] {
    pb::DatomChunk c;
    auto bytes = vornix_test::write_datoms(std::vector{vornix_core::Datom{EntityId(1), EntityId(2), Value::make_long(3), EntityId(4), true}});
    c.set_datoms(std::string(bytes.begin(), bytes.end()));
    return c;
  }());
  datoms_mid.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone");
  server.queue("Datoms", datoms_mid);
  EXPECT_EQ(status_of(run(db.datoms(0, {}, 0))).error_code(), grpc::StatusCode::UNAVAILABLE);

  pb::DatomChunk broken;
  // Undecodable datoms surface as a Codec error, and so does the pull result below, whereas a
  // query chunk that cannot be decoded is reported as Invalid.
  broken.set_datoms(std::string("\x01\x01", 2));
  server.queue("Datoms", CannedReply().add(broken));
  auto codec_failure = run(db.datoms(0, {}, 0));
  ASSERT_FALSE(codec_failure);
  EXPECT_TRUE(codec_failure.error().is<ClientError::Codec>());

  pb::PullResponse not_codec;
  not_codec.set_result(std::string("\xFF", 1));
  server.queue("Pull", CannedReply().add(not_codec));
  auto pulled = run(db.pull_edn(vec({}), lng(1)));
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().is<ClientError::Codec>());

  // No message and a failing status: the usual form of a refused single-reply call.
  server.queue("DbStats", CannedReply{{}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")});
  EXPECT_EQ(status_of(run(db.stats())).error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

TEST(RemoteReplies, DatomValuesRenderByTheirVariantAlone) {
  TestPeerServer server;
  auto peer = connect(server);
  Db db = current(*peer);
  // Shared by the values and by every write_datoms call below, so that a keyword has one identity
  // across all chunks.
  vornix_core::KeywordInterner interner;
  auto keyword = [&](std::string_view text) {
    return Value::make_keyword(interner.intern(vornix_core::Keyword::parse(text)));
  };
  const std::uint8_t body[] = {1, 2, 3};
  struct Case {
    Value value;
    std::string rendered;  // in EDN syntax
  };
  // Entity ids are unsigned but render as signed longs, so those that do not fit are capped: 1 <<
  // 63 is 9223372036854775808 and shows as 9223372036854775807, and so does the all-ones class id.
  // A sealed value shows its class and type but nothing of its body.
  const std::vector<Case> cases = {
      {Value::make_bool(true), "true"},
      {Value::make_long(-4), "-4"},
      {Value::make_double(2.5), "2.5"},
      {Value::make_instant(1700), "#inst 1700"},
      {Value::make_uuid(vornix_core::Uuid{0, 1}), "#uuid \"00000000000000000000000000000001\""},
      {keyword("person/name"), ":person/name"},
      {Value::make_str("a\"b"), "\"a\\\"b\""},
      {Value::make_bytes(std::vector<std::uint8_t>{0x0A, 0xFF}), "#bytes \"0aff\""},
      {Value::make_bytes(std::span<const std::uint8_t>()), "#bytes \"\""},
      {Value::make_ref(EntityId(5)), "5"},
      {Value::make_ref(EntityId(std::uint64_t{1} << 63)), "9223372036854775807"},
      {Value::make_sealed({EntityId(17), 9, vornix_core::ValueType::Str, vornix_core::SharedBytes(std::span(body))}),
       "#vornix/redacted {:class 17, :type :db.type/string}"},
      {Value::make_sealed({EntityId(~std::uint64_t{0}), 0, vornix_core::ValueType::Ref, {}}),
       "#vornix/redacted {:class 9223372036854775807, :type :db.type/ref}"},
  };
  // One datom per chunk: a keyword met again in a later chunk is the same keyword.
  CannedReply reply;
  std::vector<vornix_core::Datom> all;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Every datom has attribute 7, whatever the type of its value, so the rendering cannot come
    // from the attribute. Entities count up from 100 and the added flag alternates, which would
    // expose rows that were mixed up.
    vornix_core::Datom d{EntityId(100 + i), EntityId(7), cases[i].value, EntityId::tx_entity(3), i % 2 == 0};
    all.push_back(d);
    auto bytes = vornix_test::write_datoms(std::span(&d, 1), interner);
    pb::DatomChunk c;
    c.set_datoms(std::string(bytes.begin(), bytes.end()));
    reply.add(c);
  }
  // Repeats a keyword that an earlier chunk already carried.
  vornix_core::Datom again{EntityId(1), EntityId(7), keyword("person/name"), EntityId(2), true};
  auto bytes = vornix_test::write_datoms(std::span(&again, 1), interner);
  pb::DatomChunk last;
  last.set_datoms(std::string(bytes.begin(), bytes.end()));
  reply.add(last);
  server.queue("Datoms", reply);

  auto rows = run(db.datoms(0, {}, 0));
  ASSERT_TRUE(rows);
  // 13 cases and the repeated keyword make 14 rows. The assertion also guards the indexing in the
  // loop.
  ASSERT_EQ(rows->size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& row = (*rows)[i];
    EXPECT_EQ(row.v.to_string(), cases[i].rendered) << i;
    EXPECT_EQ(row.e, all[i].e.value);
    EXPECT_EQ(row.a, 7u);
    EXPECT_EQ(row.tx, EntityId::tx_entity(3).value);
    EXPECT_EQ(row.added, all[i].added);
  }
  // Equal to a keyword made directly from text, so nothing of the interning shows in the result.
  EXPECT_EQ(rows->back().v, kw("person/name"));
}

TEST(RemoteReplies, StatsReadMissingFieldsAsZero) {
  TestPeerServer server;
  auto peer = connect(server);
  pb::DbStatsResponse partial;
  // Two of the four fields are set. Protobuf reads an unset number as 0, so the client returns
  // {12, 0, 3, 0} and does not fail.
  partial.set_basis_t(12);
  partial.set_entity_count(3);
  server.queue("DbStats", CannedReply().add(partial));
  auto stats = run(current(*peer).stats());
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (ClientDbStats{12, 0, 3, 0}));
}

TEST(RemoteReplies, TransactionReportsDecodeTheirTempidsAndPinDbAfter) {
  TestPeerServer server;
  auto peer = connect(server);
  auto pair = [](Edn k, Edn v) { return Edn::Pair(std::move(k), std::move(v)); };
  struct Case {
    const char* name;
    std::optional<Edn> tempids;  // none: the field is left empty
    std::string error;           // empty: decodes
    std::map<std::string, EntityId> ids;
  };
  // The ids arrive as b, then a, and are compared as a sorted map, so their order on the wire has
  // no effect. Entity id 0 is accepted and -1 is not. A field left empty is an error, unlike an
  // encoded empty map.
  const Case cases[] = {
      {"empty map", Edn::make_map({}), "", {}},
      {"two ids", Edn::make_map({pair(Edn::make_str("b"), lng(2)), pair(Edn::make_str("a"), lng(0))}), "",
       {{"a", EntityId(0)}, {"b", EntityId(2)}}},
      {"absent", std::nullopt, "codec: truncated wire payload", {}},
      {"vector", vec({}), "protocol: tempids must be a map", {}},
      {"keyword key", Edn::make_map({pair(kw("a"), lng(1))}), "protocol: bad tempid entry", {}},
      {"string value", Edn::make_map({pair(Edn::make_str("a"), Edn::make_str("1"))}), "protocol: bad tempid entry", {}},
      {"negative id", Edn::make_map({pair(Edn::make_str("a"), lng(-1))}), "protocol: bad entity id", {}},
  };
  for (const auto& c : cases) {
    pb::TransactResponse reply;
    reply.set_basis_before(1004);
    reply.set_basis_t(1005);
    // A negative instant must come through with its sign.
    reply.set_tx_instant(-3);
    // Left unset for the absent case, so the client gets zero bytes to decode.
    if (c.tempids) reply.set_tempids(codec(*c.tempids));
    server.queue("Transact", CannedReply().add(reply));
    auto report = run(peer->transact({vec({kw("db/add"), lng(1), kw("db/doc"), Edn::make_str("x")})}));
    if (!c.error.empty()) {
      ASSERT_FALSE(report) << c.name;
      // Stays empty when the error is of neither kind, so the comparison below fails for an
      // unexpected kind too. The prefix makes the kind part of what is compared.
      std::string got;
      if (auto* codec_error = report.error().get_if<ClientError::Codec>()) got = "codec: " + codec_error->error.to_string();
      if (auto* protocol = report.error().get_if<ClientError::Protocol>()) got = "protocol: " + protocol->text;
      EXPECT_EQ(got, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(report->tempids, c.ids) << c.name;
    EXPECT_EQ(report->basis_before, 1004u);
    EXPECT_EQ(report->basis_t, 1005u);
    EXPECT_EQ(report->tx_instant, -3);
  }

  // db_after reads as of the transaction's basis; another view chosen on it replaces the pin.
  server.queue("Transact", CannedReply().add([] {
    pb::TransactResponse r;
    r.set_basis_t(1005);
    // The explicit length keeps the zero byte, which a plain literal would lose.
    r.set_tempids(std::string("\xA2\x00", 2));
    return r;
  }()));
  auto report = run(peer->transact({}));
  ASSERT_TRUE(report);
  // The answer is not looked at; the read is made for the view spec it sends.
  run(report->db_after.stats());
  auto pinned = server.calls().back().as<pb::DbStatsRequest>().view_spec();
  ASSERT_EQ(pinned.view_case(), pb::DbViewSpec::kAsOf);
  EXPECT_EQ(pinned.as_of(), 1005u);
  // The view spec has room for one member, so history takes the place of the pinned basis and is
  // not combined with it.
  run(report->db_after.with_view(ViewHistory{}).stats());
  auto history = server.calls().back().as<pb::DbStatsRequest>().view_spec();
  EXPECT_EQ(history.view_case(), pb::DbViewSpec::kHistory);
}

TEST(RemotePeerTest, DbAndSyncNeedNoServerAndTheFirstReadThenFails) {
  auto server = std::make_unique<TestPeerServer>();
  // Connecting does need a live server, so the shutdown has to come after it.
  auto peer = connect(*server);
  server->shutdown();
  server.reset();
  // Neither call contacts the server, so both succeed after the shutdown, and the loss shows only
  // at the read further down.
  auto db = run(peer->db());
  auto synced = run(peer->sync());
  ASSERT_TRUE(db && synced);
  EXPECT_EQ(db->view(), ClientView(ViewCurrent{}));
  EXPECT_EQ(peer->db_name(), "orders");
  auto r = run(synced->stats());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<ClientError::Status>());
  auto s = status_of(r);
  // Either the channel was found down before the call, or the call broke on the way.
  if (s.error_code() == grpc::StatusCode::UNKNOWN) EXPECT_EQ(s.error_message(), "Service was not ready: transport error");
  else EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
}

TEST(RemotePeerTest, AnAbandonedReadCancelsItsCallAtTheServer) {
  TestPeerServer server;
  auto peer = connect(server);
  // The server must hold back its answer, or the query could finish before it is cancelled.
  server.set_silent(true);
  Db db = current(*peer);  // outlives the task, which refers to it
  auto handle = vornix_runtime::spawn(db.query_edn_with_fuel(vec({}), {}, std::nullopt));
  // Wait until the call has arrived. Cancelling earlier could stop the task before anything was
  // sent, and the server would then have no call to see cancelled.
  ASSERT_TRUE(server.wait_for([](const auto& calls, std::size_t) { return calls.size() == 1; }));
  handle.cancel();
  // wait() also lets the task end before db, which it refers to, goes out of scope.
  EXPECT_TRUE(handle.wait().error().is_cancelled());
  // The cancellation travels to the server on its own time, so this waits for the count and does
  // not read it once.
  EXPECT_TRUE(server.wait_for([](const auto&, std::size_t cancelled) { return cancelled == 1; }));
}

using vornix_test::closed_port;

TEST(RemotePeerConnect, FailsOnBadEndpointsAndRefusedPortsAndConnectsOverTls) {
  // The spaces are not trimmed: the endpoint is rejected as it stands, with a Protocol error,
  // where a refused connection gives a Transport error.
  auto padded = run(RemotePeer::connect(" http://127.0.0.1:1 ", "orders", std::nullopt, std::nullopt));
  ASSERT_FALSE(padded);
  ASSERT_TRUE(padded.error().is<ClientError::Protocol>());
  EXPECT_TRUE(padded.error().get_if<ClientError::Protocol>()->text.starts_with("bad endpoint: "));

  auto refused = run(RemotePeer::connect("http://127.0.0.1:" + std::to_string(closed_port()), "orders", std::nullopt,
                                         std::nullopt));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<ClientError::Transport>());
  // The printed text is general; the detail of the failed attempt is kept in cause, checked next.
  EXPECT_EQ(refused.error().get_if<ClientError::Transport>()->error.to_string(), "transport error");
  // Refused when gRPC reports the failed attempt, not at the connect limit.
  EXPECT_TRUE(refused.error().get_if<ClientError::Transport>()->error.cause.starts_with("connection to "));

  vornix_test::Certificates certs;
  ASSERT_TRUE(certs.ok()) << "openssl failed";
  TestPeerServer secure(vornix_db::Db::make({}), vornix_test::TlsFiles{certs.read("server.pem"), certs.read("server.key")});
  // Differs from the successful attempt below in the CA file and the token, with the same server
  // and name. The CA does not match the server's certificate, so connecting itself fails, before
  // any read.
  auto wrong_ca = run(RemotePeer::connect(secure.endpoint(), "orders", std::nullopt,
                                          vornix_peer::TlsConfig{certs.read("other.pem"), "vornix.test"}));
  ASSERT_FALSE(wrong_ca);
  EXPECT_TRUE(wrong_ca.error().is<ClientError::Transport>());
  auto ok = run(RemotePeer::connect(secure.endpoint(), "orders", "t",
                                    vornix_peer::TlsConfig{certs.read("ca.pem"), "vornix.test"}));
  ASSERT_TRUE(ok);
  // One read over TLS, to show that the connection carries calls and that the token goes with
  // them.
  ASSERT_TRUE(run(current(**ok).stats()));
  EXPECT_EQ(secure.calls().back().authorization, "Bearer t");
}

}  // namespace
}  // namespace vornix_client::remote
