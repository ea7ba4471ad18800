// What storage discovery reports to the facade's host: the error of each way it can fail, and the
// back-end names.
#include <gtest/gtest.h>

#include <functional>

#include "ffi/storage_discovery.h"
#include "runtime/spawn.h"
#include "test_transactor.h"

namespace vornix_ffi {
namespace {

using vornix_test::TestTransactor;
namespace pb = vornix_protocol::pb;

// "kind code message" of the error, or "ok NAME".
std::string discovered(std::vector<std::string> endpoints, std::optional<std::string> token = std::nullopt) {
  // Two results are nested here: the outer one fails when the task could not be joined, the inner
  // one is discovery's own. An error prints its numeric kind first, then the gRPC code or "-" when
  // there is none.
  auto r = vornix_runtime::block_on(discover_storage_backend(std::move(endpoints), "db", std::move(token), std::nullopt));
  if (!r) return "join failed";
  if (*r) return "ok " + **r;
  const auto& e = r->error();
  return std::to_string(static_cast<int>(e.kind)) + " " + (e.grpc_code ? std::to_string(*e.grpc_code) : "-") + " " +
         e.message;
}

// The endpoint has to be read while the transactor still runs; after the shutdown the address is
// well formed but has no server behind it.
std::string dead_endpoint() {
  TestTransactor gone;
  auto ep = gone.endpoint();
  gone.shutdown();
  return ep;
}

pb::StorageConnection memory() {
  pb::StorageConnection c;
  c.mutable_memory();
  return c;
}

TEST(FacadeStorageDiscovery, OutcomesAsTheHostSeesThem) {
  TestTransactor mem, bare, unauth1, unauth2, not_found;
  mem.set_storage_info(memory());
  unauth1.set_storage_info(std::nullopt, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "who are you"));
  unauth2.set_storage_info(std::nullopt, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "still no"));
  not_found.set_storage_info(std::nullopt, grpc::Status(grpc::StatusCode::NOT_FOUND, "no such database"));
  auto dead = dead_endpoint();
  EXPECT_EQ(discovered({}), "0 - no transactor endpoint accepted storage discovery");
  EXPECT_EQ(discovered({dead, mem.endpoint()}), "ok memory");
  // A transactor that answers without a back end ends the search with an error instead of moving
  // on to the next endpoint. The count below proves it: mem's single call comes from the lookup
  // before this one, so the check must stay ahead of the later use of mem.
  EXPECT_EQ(discovered({bare.endpoint(), mem.endpoint()}), "7 - transactor returned no direct-storage backend");
  EXPECT_EQ(mem.count("GetStorageInfo"), 1u) << "only the first call reached it";
  // When both endpoints refuse, the second one's message is reported: kind 1, gRPC code 16.
  EXPECT_EQ(discovered({unauth1.endpoint(), unauth2.endpoint()}), "1 16 code: 'The request does not have valid authentication credentials', message: \"still no\"");
  auto after_not_found = discovered({not_found.endpoint(), dead});
  EXPECT_TRUE(after_not_found.starts_with("0 - ")) << after_not_found;
  // The hex escape ends at the "t", so the token contains one control byte. It is turned down with
  // kind 3 and code 13.
  EXPECT_TRUE(discovered({mem.endpoint()}, std::string("bad\x01token")).starts_with("3 13 ")) << "a refused token";
  EXPECT_TRUE(discovered({"ftp://x"}).starts_with("3 - bad endpoint: "));
}

TEST(FacadeStorageDiscovery, BackEndNames) {
  pb::StorageConnection none, fs, pg, turso, s3, plugin, odd;
  fs.mutable_filesystem();
  pg.mutable_postgresql();
  turso.mutable_turso();
  s3.mutable_s3();
  plugin.mutable_plugin()->set_kind("kv-store");
  odd.mutable_plugin()->set_kind("");
  const std::vector<std::pair<pb::StorageConnection, std::string>> cases = {
      {memory(), "memory"}, {fs, "filesystem"}, {pg, "postgres"}, {turso, "turso"},
      {s3, "s3"},           {plugin, "kv-store"}, {odd, ""},
  };
  // A plugin's kind is passed through as the name, even when empty, so a failure has to print as
  // "error" to differ from the expected "".
  for (const auto& [c, name] : cases) EXPECT_EQ(storage_backend_name(c).value_or("error"), name);
  auto unset = storage_backend_name(none);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), (FfiError{"transactor returned no direct-storage backend", std::nullopt, FfiErrorKind::Storage}));
}

TEST(FacadeStorageDiscovery, AvailableBackEndsInAFreshProcess) {
  std::vector<std::thread> threads;
  // Registration must withstand four simultaneous calls and still list "filesystem" once. The list
  // is read after the joins, when every registration has finished.
  for (int i = 0; i < 4; ++i) threads.emplace_back(register_static_storage_backends);
  for (auto& t : threads) t.join();
  EXPECT_EQ(available_storage_backends(), std::vector<std::string>{"filesystem"});
}

}  // namespace
}  // namespace vornix_ffi
