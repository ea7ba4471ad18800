/*
 * Checks how a storage connection described by the transactor becomes a DiscoveredStoreSpec, and
 * what opening that spec does. from_connection turns the description into a kind and a JSON
 * configuration, or into an error; open_existing then looks for a store that is already there. The
 * back ends registered here go into a registry that the tests share, so the order of the tests
 * matters.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store/discovery/discovered_store.h"
#include "store/fs_store.h"
#include "store/memory_store.h"
#include "store/registry/registry.h"
#include "support/run_store_task.h"
#include "temp_dir.h"

namespace vornix_store::discovery {
namespace {

using vornix_test::run_store_task;

// A back end registered under a plug-in's kind, opening memory stores.
class FakePluginBackend final : public registry::StorageBackend {
 public:
  std::string kind() const override { return "fake-plugin"; }
  registry::BackendCapabilities capabilities() const override { return {registry::LogPlacement::RootStore, true}; }
  vornix_runtime::Task<StoreResult<std::shared_ptr<FullStore>>> open(const registry::StorageConfig&) override {
    co_return std::make_shared<MemoryStore>();
  }
  vornix_runtime::Task<StoreResult<std::shared_ptr<ReadStore>>> open_existing(const registry::StorageConfig&) override {
    co_return std::make_shared<MemoryStore>();
  }
};

// "kind config-json" on success, the error's text otherwise.
std::string mapped(const StorageConnection& connection) {
  auto spec = DiscoveredStoreSpec::from_connection(connection);
  if (!spec) return "error: " + spec.error().to_string();
  // The tests compare this text exactly, so key order and spacing in the JSON count.
  return spec->kind + " " + spec->config.to_json();
}

TEST(Discovery, MapsEveryDescription) {
  // A function-local static, so running the test again in the same process does not register the
  // kind twice.
  static const bool registered = registry::register_storage_backends({std::make_shared<FakePluginBackend>()}).has_value();
  ASSERT_TRUE(registered);
  const std::string not_available = " is not available; install and load its plugin";
  S3Storage s3_full{"bkt", "pre/", "AKID", "SECRET", "tok", "eu-west-1", "http://s3.local", 1700000000};
  S3Storage s3_bare{"", "", "AKID", "SECRET", "", "", "", 0};
  struct Case {
    StorageConnection connection;
    std::string outcome;
  };
  // Missing S3 keys are reported before a missing back end: S3Storage{} names the key id though no
  // s3 kind is registered yet. The filesystem root gains store after a single slash, so
  // /var/lib/db and /var/lib/db/ agree, and an empty root gives plain store. Plug-in JSON comes
  // back with its keys sorted, a before z. The unclosed object is 22 bytes long and is reported at
  // byte 23, just past its end, with none of its text in the message. A line break in a kind is
  // shown escaped.
  const std::vector<Case> cases = {
      {std::monostate{}, "error: transactor returned no direct-storage backend"},
      {MemoryStorage{}, "error: memory storage is confined to the transactor process"},
      {FilesystemStorage{"/var/lib/db"}, R"(filesystem {"root":"/var/lib/db/store"})"},
      {FilesystemStorage{"/var/lib/db/"}, R"(filesystem {"root":"/var/lib/db/store"})"},
      {FilesystemStorage{""}, R"(filesystem {"root":"store"})"},
      {FilesystemStorage{"rel"}, R"(filesystem {"root":"rel/store"})"},
      {PostgreSqlStorage{"postgres://u:p@h/db"}, "error: storage backend \"postgres\"" + not_available},
      {TursoStorage{""}, "error: storage backend \"turso\"" + not_available},
      {s3_full, "error: storage backend \"s3\"" + not_available},
      {S3Storage{}, "error: S3 storage info omitted the read-only access key id"},
      {S3Storage{"b", "p", "AKID", "", "", "", "", 0}, "error: S3 storage info omitted the read-only secret access key"},
      {PluginStorage{"fake-plugin", R"({"z":1,"a":{"b":[true]}})"}, R"(fake-plugin {"a":{"b":[true]},"z":1})"},
      {PluginStorage{"fake-plugin", "[]"},
       "error: invalid \"fake-plugin\" storage config: storage configuration must be a JSON object"},
      {PluginStorage{"fake-plugin", "\"text\""},
       "error: invalid \"fake-plugin\" storage config: storage configuration must be a JSON object"},
      {PluginStorage{"fake-plugin", "{\"password\": \"hunter2\""},
       "error: invalid \"fake-plugin\" storage config: invalid JSON at byte 23"},
      {PluginStorage{"fake-plugin", std::string(100, '[') + std::string(100, ']')},
       "error: invalid \"fake-plugin\" storage config: JSON nesting is deeper than 64 levels"},
      {PluginStorage{"Not A Kind\n", "{}"}, "error: storage backend \"Not A Kind\\n\"" + not_available},
      {PluginStorage{"memory", "{}"}, "memory {}"},
  };
  for (const auto& c : cases) EXPECT_EQ(mapped(c.connection), c.outcome) << c.outcome;
}

// The S3 mapping holds its eight keys in sorted order with nulls for what is empty; the mapping of
// the other kinds is shown through a registered back end of that kind.
TEST(Discovery, S3ConfigurationKeys) {
  // The s3 row in the table above expects this kind to be unavailable, so this test has to run
  // after that one.
  static const bool registered = [] {
    class S3 final : public registry::StorageBackend {
     public:
      std::string kind() const override { return "s3"; }
      registry::BackendCapabilities capabilities() const override { return {}; }
      vornix_runtime::Task<StoreResult<std::shared_ptr<FullStore>>> open(const registry::StorageConfig&) override {
        co_return std::make_shared<MemoryStore>();
      }
      vornix_runtime::Task<StoreResult<std::shared_ptr<ReadStore>>> open_existing(const registry::StorageConfig&) override {
        co_return std::make_shared<MemoryStore>();
      }
    };
    return registry::register_storage_backends({std::make_shared<S3>()}).has_value();
  }();
  ASSERT_TRUE(registered);
  // Bucket and prefix stay empty strings; the other empty fields turn to null, as does an expiry
  // of 0.
  EXPECT_EQ(mapped(S3Storage{"", "", "AKID", "SECRET", "", "", "", 0}),
            R"(s3 {"access_key_id":"AKID","bucket":"","endpoint_url":null,"expires_unix_seconds":null,)"
            R"("prefix":"","region":null,"secret_access_key":"SECRET","session_token":null})");
  // An expiry below zero is treated like 0, so -5 also gives null.
  EXPECT_EQ(mapped(S3Storage{"bkt", "pre/", "AKID", "SECRET", "tok", "eu", "http://h", -5}),
            R"(s3 {"access_key_id":"AKID","bucket":"bkt","endpoint_url":"http://h","expires_unix_seconds":null,)"
            R"("prefix":"pre/","region":"eu","secret_access_key":"SECRET","session_token":"tok"})");
  EXPECT_EQ(mapped(S3Storage{"b", "p", "AKID", "SECRET", "", "", "", 1700000000}).find(R"("expires_unix_seconds":1700000000)") !=
                std::string::npos,
            true);
}

TEST(Discovery, OpensTheDescribedExistingStore) {
  vornix_test::TempDir dir;
  auto spec = DiscoveredStoreSpec::from_connection(FilesystemStorage{dir.path()});
  ASSERT_TRUE(spec);
  auto missing = run_store_task(spec->open_existing());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "the transactor's local storage at " + dir.path() + "/store is not reachable from this process");
  EXPECT_FALSE(std::filesystem::exists(dir / "store")) << "discovery never creates the store";

  // Creates the store on disk and drops the result at once. The same spec is then opened again, so
  // its earlier failure must not stick.
  ASSERT_TRUE(FsStore::open(dir / "store"));
  auto store = run_store_task(spec->open_existing());
  ASSERT_TRUE(store) << store.error().to_string();
  auto root = run_store_task((*store)->get_root("db:x"));
  ASSERT_TRUE(root);
  // The read succeeds but finds no such root: the outer result holds a value and the optional
  // inside it is empty.
  EXPECT_EQ(*root, std::nullopt);

  // Built by hand, past the check in from_connection, so open_existing has to notice the unknown
  // kind itself. Its message says install or load, where the mapping's says install and load.
  DiscoveredStoreSpec gone{"never-registered", {}};
  auto unavailable = run_store_task(gone.open_existing());
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().to_string(),
            "storage backend \"never-registered\" is not available; install or load its plugin");
}

}  // namespace
}  // namespace vornix_store::discovery
