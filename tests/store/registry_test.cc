/*
 * Covers registering storage back ends, opening the built-in filesystem and memory ones, and the
 * JSON configuration they are given. Registration cases feed fake back ends through
 * registration(), which reduces the result to a string. What they register stays in the
 * process-wide registry, so later rows and checks build on earlier ones. The opening tests look a
 * back end up by kind, hand it a configuration made by config(), and run each returned task to its
 * end with run_store_task. The last tests check which JSON is accepted and what the messages
 * reveal.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store/fs_store.h"
#include "store/memory_store.h"
#include "store/registry/filesystem_backend.h"
#include "store/registry/registry.h"
#include "support/run_store_task.h"
#include "temp_dir.h"

namespace vornix_store::registry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vornix_test::run_store_task;

// A back end that opens memory stores under any kind, for registration tests.
class NamedBackend final : public StorageBackend {
 public:
  // The kind is taken unchecked, so that malformed names can reach the registry's own validation.
  NamedBackend(std::string kind, bool direct) : kind_(std::move(kind)), direct_(direct) {}
  std::string kind() const override { return kind_; }
  // The direct flag decides whether the kind appears in available_storage_backends().
  BackendCapabilities capabilities() const override { return {LogPlacement::RootStore, direct_}; }
  vornix_runtime::Task<StoreResult<std::shared_ptr<FullStore>>> open(const StorageConfig&) override {
    co_return std::make_shared<MemoryStore>();
  }
  vornix_runtime::Task<StoreResult<std::shared_ptr<ReadStore>>> open_existing(const StorageConfig&) override {
    co_return std::make_shared<MemoryStore>();
  }

 private:
  std::string kind_;
  bool direct_;
};

// Direct access is on by default, so a registered kind is listed unless a case turns it off.
std::shared_ptr<StorageBackend> named(std::string kind, bool direct = true) {
  return std::make_shared<NamedBackend>(std::move(kind), direct);
}

std::string registration(std::vector<std::shared_ptr<StorageBackend>> batch) {
  auto r = register_storage_backends(std::move(batch));
  return r ? "ok" : r.error().to_string();
}

// The result is dereferenced unchecked, so the value must be a JSON object; other types are tested
// through from_value itself.
StorageConfig config(json value) { return *StorageConfig::from_value(std::move(value)); }

TEST(Registry, ValidKind) {
  // Lower-case ASCII letters, digits and hyphens are allowed in any position, so a lone hyphen is
  // valid.
  for (auto kind : {"a", "my-store", "s3", "0", "-"}) EXPECT_TRUE(valid_kind(kind)) << kind;
  for (auto kind : {"", "My-Store", "my_store", "my.store", "my store", "caf\xC3\xA9"}) {
    EXPECT_FALSE(valid_kind(kind)) << kind;
  }
}

TEST(Registry, BatchesAreAllOrNothing) {
  struct Case {
    std::vector<std::shared_ptr<StorageBackend>> batch;
    std::string outcome;
    std::vector<std::string> absent;  // kinds the batch must not have left behind
  };
  // The order of the rows matters: "s3" is first registered with "local-only", and the next row
  // relies on it being taken.
  std::vector<Case> cases;
  cases.push_back({{named("dup"), named("dup")}, "storage backend \"dup\" is already registered", {"dup"}});
  // The good kind comes first, so registering one by one would leave "fresh" behind before the
  // clash is met.
  cases.push_back({{named("fresh"), named("filesystem")}, "storage backend \"filesystem\" is already registered", {"fresh"}});
  cases.push_back({{named("fresh"), named("Bad Kind")}, "invalid storage backend kind \"Bad Kind\"", {"fresh"}});
  // The message shows the tab escaped, as a backslash and a t.
  cases.push_back({{named("tab\tkind")}, "invalid storage backend kind \"tab\\tkind\"", {}});
  cases.push_back({{}, "ok", {}});
  cases.push_back({{named("s3"), named("local-only", false)}, "ok", {}});
  cases.push_back({{named("s3")}, "storage backend \"s3\" is already registered", {}});
  for (auto& c : cases) {
    EXPECT_EQ(registration(std::move(c.batch)), c.outcome);
    for (const auto& kind : c.absent) EXPECT_EQ(storage_backend(kind), nullptr) << kind;
  }
  EXPECT_EQ(storage_backend("s3")->kind(), "s3");
  // Both "memory" and "local-only" are registered but lack direct access, so neither is listed.
  EXPECT_EQ(available_storage_backends(), (std::vector<std::string>{"filesystem", "s3"}));
  EXPECT_EQ(registration({named("a-first")}), "ok");
  // The newest kind comes first because the list is sorted by name.
  EXPECT_EQ(available_storage_backends(), (std::vector<std::string>{"a-first", "filesystem", "s3"}));
}

TEST(Registry, FilesystemConfiguration) {
  struct Case {
    json value;
    std::string outcome;
  };
  // Unknown fields are ignored, field names are case-sensitive, and an empty path is accepted. A
  // wrong type is named in the message, with the value itself for numbers and booleans.
  const std::vector<Case> cases = {
      {json::object({{"root", "/srv/x"}, {"other", 1}}), "/srv/x"},
      {json::object({{"root", ""}}), ""},
      {json::object(), "invalid storage configuration for \"filesystem\": missing field `root`"},
      {json::object({{"Root", "/x"}}), "invalid storage configuration for \"filesystem\": missing field `root`"},
      {json::object({{"root", 5}}),
       "invalid storage configuration for \"filesystem\": invalid type: integer `5`, expected path string"},
      {json::object({{"root", -5}}),
       "invalid storage configuration for \"filesystem\": invalid type: integer `-5`, expected path string"},
      {json::object({{"root", 1.5}}),
       "invalid storage configuration for \"filesystem\": invalid type: floating point `1.5`, expected path string"},
      {json::object({{"root", true}}),
       "invalid storage configuration for \"filesystem\": invalid type: boolean `true`, expected path string"},
      {json::object({{"root", nullptr}}),
       "invalid storage configuration for \"filesystem\": invalid type: unit value, expected path string"},
      {json::object({{"root", json::array()}}),
       "invalid storage configuration for \"filesystem\": invalid type: sequence, expected path string"},
      {json::object({{"root", json::object()}}),
       "invalid storage configuration for \"filesystem\": invalid type: map, expected path string"},
  };
  for (const auto& c : cases) {
    auto fs = FilesystemBackend::config(config(c.value));
    EXPECT_EQ(fs ? fs->root : fs.error().to_string(), c.outcome) << c.value.dump();
  }
}

TEST(Registry, FilesystemOpenAndOpenExisting) {
  vornix_test::TempDir dir;
  auto backend = storage_backend("filesystem");
  auto cfg = config(json::object({{"root", dir / "db"}, {"unrelated", "x"}}));
  // Leaves half a store, with roots but no blobs directory, so open_existing must refuse a root
  // that does exist.
  fs::create_directories(dir / "db/roots");

  auto missing = run_store_task(backend->open_existing(cfg));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "the transactor's local storage at " + (dir / "db") + " is not reachable from this process");
  EXPECT_FALSE(fs::exists(dir / "db/blobs")) << "open_existing creates nothing";

  auto opened = run_store_task(backend->open(cfg));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE(fs::is_directory(dir / "db/blobs"));
  // The cast shows that the back end opened an FsStore and not some other kind of store.
  auto* fs_store = std::any_cast<FsStore*>((*opened)->as_any());
  EXPECT_EQ(fs_store->root(), dir / "db");
  ASSERT_TRUE(run_store_task((*opened)->cas_root("db:x", std::nullopt, std::vector<std::uint8_t>{1})));

  auto existing = run_store_task(backend->open_existing(cfg));
  ASSERT_TRUE(existing) << existing.error().to_string();
  // The root was written through the first store and is read through the second while both are
  // open, so they share the directory's contents.
  EXPECT_EQ(*run_store_task((*existing)->get_root("db:x")), (std::vector<std::uint8_t>{1}));

  auto bad = run_store_task(backend->open(config(json::object({{"root", 5}}))));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<StoreError::InvalidConfig>());

  // The explicit length of 3 keeps the NUL inside the string. It is a valid JSON string, so the
  // failure is reported as an I/O error, unlike the wrong type above.
  auto nul = run_store_task(backend->open_existing(config(json::object({{"root", std::string("a\0b", 3)}}))));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().to_string(), "store I/O failed: path contains a NUL byte");
}

TEST(Registry, MemoryBackEnd) {
  auto backend = storage_backend("memory");
  auto one = *run_store_task(backend->open(config(json::object({{"ignored", 1}}))));
  auto two = *run_store_task(backend->open(StorageConfig()));
  auto id = *run_store_task(one->put(std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(*run_store_task(two->get(id)), std::nullopt) << "every open is a separate store";
  // Each open makes a new store, so there is none to reopen, and the back end answers as if it
  // were unavailable.
  auto existing = run_store_task(backend->open_existing(StorageConfig()));
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().to_string(), "storage backend \"memory\" is not available; install or load its plugin");
}

TEST(StorageConfig, FromValueAndToJson) {
  for (const json& v : {json::array(), json("text"), json(5), json(nullptr)}) {
    auto c = StorageConfig::from_value(v);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "storage configuration must be a JSON object");
  }
  EXPECT_EQ(StorageConfig::from_value(json::object())->to_json(), "{}");
  // Keys are written in byte order, so the upper-case "B" precedes "a".
  EXPECT_EQ(config(json::object({{"b", 1}, {"a", json::array({1, "x"})}, {"B", nullptr}})).to_json(),
            R"({"B":null,"a":[1,"x"],"b":1})");
  // Text that is not UTF-8 is written, not thrown on.
  EXPECT_EQ(config(json::object({{"root", "a\xff"}})).to_json(), "{\"root\":\"a\xEF\xBF\xBD\"}");
}

TEST(StorageConfig, ParseErrorsNeverEchoTheInput) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions count from 1. The unterminated string is 30 bytes long and fails at 31, one past its
  // end; the bare word fails at its first letter, byte 23. The 100000 open brackets are never
  // closed, yet the depth is what gets reported, so that limit applies before the end of the text
  // is reached.
  const std::vector<Case> cases = {
      {R"({"secret_access_key": "hunter2)", "invalid JSON at byte 31"},
      {R"({"secret_access_key": hunter2})", "invalid JSON at byte 23"},
      {"", "invalid JSON at byte 1"},
      {R"({"secret_access_key": 1e400})", "JSON number out of range"},
      {"[-1e999]", "JSON number out of range"},
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), "JSON nesting is deeper than 64 levels"},
      {std::string(100000, '['), "JSON nesting is deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    // Only the first 40 characters are printed, or the bracket rows would flood the output.
    ASSERT_FALSE(r) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().message, c.error) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos);
  }
  // The limit is inclusive: exactly kMaxJsonDepth levels still parse, and one more does not.
  auto deep_ok = parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'));
  ASSERT_TRUE(deep_ok) << deep_ok.error().message;
  auto ok = parse_json(R"({"root": "/x", "n": [1, 2.5]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(config(*ok).to_json(), R"({"n":[1,2.5],"root":"/x"})");
}

}  // namespace
}  // namespace vornix_store::registry
