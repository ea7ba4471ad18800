// Asking transactors for the storage description, against the scripted test transactor: which
// endpoints are asked, in which order, and what a failure leaves behind.
#include <gtest/gtest.h>

#include "peer/storage_discovery.h"
#include "runtime/spawn.h"
#include "transactor_fixture.h"

namespace vornix_test {
namespace {

using vornix_peer::fetch_storage_connection;
using vornix_peer::StorageInfoFailure;
using Result = std::expected<pb::StorageConnection, StorageInfoFailure>;

// Two layers of failure are kept apart: a task that did not end normally throws, which fails the
// test, while the search's own failure is returned for the test to inspect. It throws because a
// fatal gtest assertion cannot be used in a function that returns a value.
Result discover(std::vector<std::string> endpoints, std::optional<std::string> token = std::nullopt) {
  auto r = vornix_runtime::block_on(fetch_storage_connection(std::move(endpoints), "movies", std::move(token), std::nullopt));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

pb::StorageConnection filesystem_at(const std::string& dir) {
  pb::StorageConnection c;
  c.mutable_filesystem()->set_data_dir(dir);
  return c;
}

// Reduces a result to one string, so that a failed assertion can print it whichever way the search
// ended. "no endpoint" means that neither the flag nor an error was set.
std::string last_error(const Result& r) {
  if (r) return "answered";
  if (r.error().no_storage) return "no storage";
  return r.error().last ? r.error().last->to_string() : "no endpoint";
}

TEST(StorageDiscovery, EmptyListAsksNobody) {
  auto r = discover({});
  ASSERT_FALSE(r);
  // With nobody asked there is neither an answer without storage nor an error to report, so a
  // caller can recognise the empty list by both being unset.
  EXPECT_FALSE(r.error().no_storage);
  EXPECT_FALSE(r.error().last);
}

TEST(StorageDiscovery, RefusedEndpointThenOneThatAnswers) {
  TestTransactor tx;
  tx.set_storage_info(filesystem_at("/var/lib/db"));
  // The refused endpoint comes first, so the search has to survive a connection failure to reach
  // the one that answers. The bare token is passed here and must arrive with the "Bearer " prefix.
  auto r = discover({dead_endpoint(), tx.endpoint()}, "tok");
  ASSERT_TRUE(r) << last_error(r);
  EXPECT_EQ(r->filesystem().data_dir(), "/var/lib/db");
  auto log = tx.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GetStorageInfo");
  EXPECT_EQ(log[0].database, "movies");
  EXPECT_EQ(log[0].authorization, "Bearer tok");
}

TEST(StorageDiscovery, AnAnswerWithoutStorageEndsTheSearch) {
  // The first transactor is given no storage description, which makes its reply a successful one
  // without storage. The second could answer, so its empty log shows that such a reply ends the
  // search, unlike an error status.
  TestTransactor bare, later;
  later.set_storage_info(filesystem_at("/d"));
  auto r = discover({bare.endpoint(), later.endpoint()});
  EXPECT_EQ(last_error(r), "no storage");
  EXPECT_EQ(bare.count("GetStorageInfo"), 1u);
  EXPECT_EQ(later.requests().size(), 0u) << "the later endpoint is never contacted";
}

// Only the last endpoint's failure survives.
TEST(StorageDiscovery, FailuresMoveOnAndTheLastOneIsReported) {
  TestTransactor not_found, unauth1, unauth2;
  not_found.set_storage_info(std::nullopt, grpc::Status(grpc::StatusCode::NOT_FOUND, "no such database"));
  unauth1.set_storage_info(std::nullopt, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "first"));
  unauth2.set_storage_info(std::nullopt, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "second"));

  // NOT_FOUND comes from a transactor that was reached, yet the search goes on: the reported error
  // is the transport failure of the dead endpoint after it.
  auto r = discover({not_found.endpoint(), dead_endpoint()});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().last);
  EXPECT_TRUE(r.error().last->is<PeerError::Transport>()) << r.error().last->to_string();
  EXPECT_EQ(not_found.count("GetStorageInfo"), 1u);

  // Both endpoints fail with the same code, so only the message tells which failure was kept.
  r = discover({unauth1.endpoint(), unauth2.endpoint()});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().last);
  auto* status = r.error().last->get_if<PeerError::Status>();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status->status.error_message(), "second");
  EXPECT_EQ(unauth1.count("GetStorageInfo"), 1u);
  EXPECT_EQ(unauth2.count("GetStorageInfo"), 1u);

  // An endpoint that cannot be parsed is treated like one that failed: its error ends up in the
  // same field, as a protocol error.
  r = discover({"not an endpoint"});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().last);
  EXPECT_TRUE(r.error().last->to_string().starts_with("protocol error: bad endpoint: ")) << r.error().last->to_string();
}

TEST(StorageDiscovery, RefusedTokenFailsEveryEndpointBeforeSending) {
  TestTransactor a, b;
  a.set_storage_info(filesystem_at("/d"));
  b.set_storage_info(filesystem_at("/d"));
  // A line break is not allowed in a metadata value, so the call fails on the client's side with
  // INTERNAL. Both transactors would have answered, so their empty logs show that nothing was
  // sent.
  auto r = discover({a.endpoint(), b.endpoint()}, std::string("bad\ntoken"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().last);
  auto* status = r.error().last->get_if<PeerError::Status>();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(a.requests().size() + b.requests().size(), 0u);
}

TEST(StorageDiscovery, DescriptionAsPlainValues) {
  namespace d = vornix_store::discovery;
  pb::StorageConnection none, memory, fs, pg, turso, s3, plugin;
  // Called only for its side effect: it marks the memory variant as chosen, although there is no
  // field to fill. The message named none is left untouched and must convert to the empty
  // alternative.
  memory.mutable_memory();
  fs.mutable_filesystem()->set_data_dir("/x");
  pg.mutable_postgresql()->set_connection_string("pg://");
  turso.mutable_turso()->set_path("t.db");
  auto* s = s3.mutable_s3();
  // Each text field gets a different letter, so two fields swapped in the conversion would break
  // the comparison below.
  s->set_bucket("b");
  s->set_prefix("p");
  s->set_access_key_id("a");
  s->set_secret_access_key("k");
  s->set_session_token("t");
  s->set_region("r");
  s->set_endpoint_url("e");
  // A negative number shows that the expiry keeps its sign through the conversion.
  s->set_expires_unix_seconds(-7);
  plugin.mutable_plugin()->set_kind("kv");
  plugin.mutable_plugin()->set_config_json("{}");

  using vornix_peer::to_storage_connection;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(to_storage_connection(none)));
  EXPECT_TRUE(std::holds_alternative<d::MemoryStorage>(to_storage_connection(memory)));
  EXPECT_EQ(std::get<d::FilesystemStorage>(to_storage_connection(fs)).data_dir, "/x");
  EXPECT_EQ(std::get<d::PostgreSqlStorage>(to_storage_connection(pg)).connection_string, "pg://");
  EXPECT_EQ(std::get<d::TursoStorage>(to_storage_connection(turso)).path, "t.db");
  auto got = std::get<d::S3Storage>(to_storage_connection(s3));
  EXPECT_EQ(std::vector<std::string>({got.bucket, got.prefix, got.access_key_id, got.secret_access_key,
                                      got.session_token, got.region, got.endpoint_url}),
            std::vector<std::string>({"b", "p", "a", "k", "t", "r", "e"}));
  EXPECT_EQ(got.expires_unix_seconds, -7);
  auto p = std::get<d::PluginStorage>(to_storage_connection(plugin));
  EXPECT_EQ(p.kind + " " + p.config_json, "kv {}");
}

}  // namespace
}  // namespace vornix_test
