/*
 * Tests the storage plug-in path from the host's side: loading libraries, opening stores, and
 * turning what a plug-in returns into store results. Most tests open a store in a temporary
 * directory with a JSON script that tells the test plug-in which fault to show, then compare the
 * host's exact error text. Loading tests run in fresh processes, because registered back ends stay
 * for the life of a process. The last test uses the plug-in's gate and counters to follow a
 * pending call through cancellation.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include "plugin_fixture.h"
#include "runtime/spawn.h"
#include "store/digest.h"
#include "store/temp_dir.h"
#include "store_plugin/abi_store.h"
#include "store_plugin/tracing_log_sink.h"

namespace vornix_test {
namespace {

using vornix_store::BlobId;
using vornix_store::Bytes;
using vornix_store::FullStore;
namespace registry = vornix_store::registry;

// Folds success and failure into one string, the kinds joined by commas or the error's text, so
// one comparison covers either outcome.
std::string loaded(const std::string& path) {
  auto kinds = vornix_store_plugin::load_storage_plugin(path);
  if (!kinds) return kinds.error().to_string();
  std::string out;
  for (const auto& k : *kinds) out += (out.empty() ? "" : ",") + k;
  return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds the configuration as text: an extra of "log":true gives an object with dir and log. The
// extra is bare member text without braces, and the directory's path is inserted unescaped. The
// store subdirectory does not exist yet, which the opening test depends on.
std::string config_in(const TempDir& dir, const std::string& extra = "") {
  return R"({"dir":")" + dir.path() + R"(/store")" + (extra.empty() ? "" : "," + extra) + "}";
}

// Throws because a function that returns a value cannot use ASSERT; GoogleTest reports the
// exception as a failure of the running test.
std::shared_ptr<FullStore> must_open(const std::string& json) {
  auto store = open_plugin_store(json);
  if (!store) throw std::runtime_error(store.error().to_string());
  return *store;
}

TEST(PluginLoading, EveryFailureWithItsText) {
  // An earlier test in this process may have registered testdir, which would spoil the checks on
  // what the registry holds at the end.
  in_a_fresh_process([] {
    TempDir dir;
    std::string not_a_library = dir / "plain.so";
    std::ofstream(not_a_library) << "not a shared library\n";
    std::string missing = dir / "missing.so";
    struct Case {
      std::string path;
      std::string outcome;  // the text, or its beginning when `prefix`
      bool prefix = false;
    };
    const std::string cannot = "cannot load storage plugin ";
    // The file that is not a library is compared by its beginning alone, since the rest is the
    // system loader's own wording. The path appears twice there, once from the host's message and
    // once from the loader's. The NUL is added as a one-character string because a literal would
    // end at it.
    const std::vector<Case> cases = {
        {VXTEST_PLUGIN_ABI2, "storage plugin ABI mismatch: host is v1, plugin is v2"},
        {VXTEST_PLUGIN_NO_BACKENDS, "storage plugin exported no backends"},
        {VXTEST_PLUGIN_BAD_KIND, "invalid storage backend kind \"Bad-Kind\""},
        {VXTEST_PLUGIN_DUP_KIND, "storage backend \"testdup\" is already registered"},
        {VXTEST_PLUGIN_BAD_VERSION, cannot + VXTEST_PLUGIN_BAD_VERSION +
                                        ": plugin interface version \"0.0.9\" is incompatible with the host's \"0.1.84\""},
        {VXTEST_PLUGIN_BAD_LAYOUT, cannot + VXTEST_PLUGIN_BAD_LAYOUT + ": plugin layout differs at vx_plugin_module.backends"},
        {VXTEST_PLUGIN_MISSING_OP, cannot + VXTEST_PLUGIN_MISSING_OP + ": a backend lacks the operation kind"},
        {not_a_library, cannot + not_a_library + ": " + not_a_library + ": ", true},
        {missing, cannot + missing + ": " + missing + ": cannot open shared object file: No such file or directory"},
        // The loader would open the good library named before the NUL.
        {VXTEST_PLUGIN_GOOD + std::string(1, '\0') + "/x",
         cannot + VXTEST_PLUGIN_GOOD + std::string(1, '\0') + "/x: path contains a NUL byte"},
    };
    for (const auto& c : cases) {
      auto text = loaded(c.path);
      if (c.prefix) {
        EXPECT_TRUE(text.starts_with(c.outcome)) << text;
      } else {
        EXPECT_EQ(text, c.outcome);
      }
    }
    // A refused load must leave none of its kinds behind. The kind testdup was reported as already
    // registered, yet it is absent here, so no half-finished registration remains.
    for (auto kind : {"testother", "testgood", "testdup", "testdir"}) {
      EXPECT_EQ(registry::storage_backend(kind), nullptr) << kind;
    }
    EXPECT_EQ(registry::available_storage_backends(), std::vector<std::string>{"filesystem"});
  });
}

TEST(PluginLoading, GoodPluginRegistersItsKindsOnce) {
  in_a_fresh_process([] {
    EXPECT_EQ(loaded(VXTEST_PLUGIN_GOOD), "testdir,testdir-private");
    // The kind testdir-private is missing from this list although it was loaded, and the lookup
    // below still finds it by name.
    EXPECT_EQ(registry::available_storage_backends(), (std::vector<std::string>{"filesystem", "testdir"}));
    auto caps = registry::storage_backend("testdir")->capabilities();
    EXPECT_EQ(caps.log_placement, registry::LogPlacement::RootStore);
    EXPECT_TRUE(caps.direct_access);
    EXPECT_EQ(registry::storage_backend("testdir-private")->capabilities().log_placement,
              registry::LogPlacement::Filesystem);

    // Loading the same library again is refused at its first kind, and the refusal must not
    // disturb what the first load registered.
    EXPECT_EQ(loaded(VXTEST_PLUGIN_GOOD), "storage backend \"testdir\" is already registered");
    EXPECT_EQ(registry::storage_backend("testdir")->kind(), "testdir") << "the first load's back ends stay";
  });
}

TEST(PluginStore, OpeningFailures) {
  TempDir dir;
  // The order of the steps matters: nothing has created the directory yet, so opening it as
  // existing has to fail. The normal open further down creates it, and the same call then
  // succeeds.
  auto existing = open_plugin_store(config_in(dir), true);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().to_string(), "storage backend \"testdir\" failed: the storage directory does not exist");
  auto bad = open_plugin_store(R"({"dir":{"nested":1}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "storage backend \"testdir\" failed: configuration values must be strings, numbers or booleans");
  ASSERT_TRUE(open_plugin_store(config_in(dir)));
  auto store = open_plugin_store(config_in(dir), true);
  ASSERT_TRUE(store) << store.error().to_string();
  // The existing path comes back through a cast to FullStore in open_plugin_store; this confirms
  // that the object behind it is the host's wrapper around the plug-in.
  EXPECT_NE(std::any_cast<vornix_store_plugin::AbiStore*>((*store)->as_any()), nullptr);
}

// What the plug-in's scripted faults become on the host's side.
TEST(PluginStore, PluginFailuresBecomeBackendErrors) {
  const std::string prefix = "storage backend \"testdir\" failed: ";
  struct Case {
    std::string script;
    std::function<std::string(FullStore&)> op;
    std::string outcome;
  };
  // Takes any result type, so operations with different values can share one table of texts.
  auto text = [](auto r) { return r ? std::string("ok") : r.error().to_string(); };
  auto id = vornix_store::digest(bytes_of("x"));
  // The same failure must read the same whether the plug-in completes inline or from its own
  // thread. With contains missing, put_if_absent fails with the message about contains, which
  // shows that it asks for the blob's presence first. A blob id from the plug-in is checked by the
  // host, so not-an-id becomes an error instead of an id.
  const std::vector<Case> cases = {
      {R"("fail":"get")", [&](FullStore& s) { return text(run_store_task(s.get(id))); }, prefix + "scripted failure of get"},
      {R"("fail":"get","threaded":true)", [&](FullStore& s) { return text(run_store_task(s.get(id))); },
       prefix + "scripted failure of get"},
      {R"("fatal":"contains")", [&](FullStore& s) { return text(run_store_task(s.contains(id))); },
       prefix + "plugin operation failed fatally"},
      {R"("missing":"contains")", [&](FullStore& s) { return text(run_store_task(s.contains(id))); },
       prefix + "plugin does not provide the operation contains"},
      {R"("missing":"contains")", [&](FullStore& s) { return text(run_store_task(s.put_if_absent(bytes_of("x")))); },
       prefix + "plugin does not provide the operation contains"},
      {R"("invalid":"put")", [&](FullStore& s) { return text(run_store_task(s.put(bytes_of("x")))); },
       prefix + "plugin returned invalid blob id \"not-an-id\""},
      {R"("fail":"list_open")", [&](FullStore& s) { return text(run_store_task(s.list())); },
       prefix + "scripted failure of list_open"},
      {R"("fail":"cas_root")",
       [&](FullStore& s) {
         auto v = bytes_of("v");
         return text(run_store_task(s.cas_root("r", std::nullopt, v)));
       },
       prefix + "scripted failure of cas_root"},
      {"",
       [&](FullStore& s) {
         auto v = bytes_of("v");
         run_store_task(s.cas_root("r", std::nullopt, v));
         // The first set created r, so this one conflicts with v, byte 118. The conflict arrives
         // as a Backend error, not as RootConflict, which is why the shared suite needs a conflict
         // prefix for plug-in stores.
         auto r = run_store_task(s.cas_root("r", std::nullopt, v));
         return r.error().is<vornix_store::StoreError::Backend>() ? r.error().to_string() : "not a back-end error";
       },
       prefix + "root CAS failed: expected None, actual Some([118])"},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so no case sees another's data. It is declared before the
    // store and so is removed after the store is gone.
    TempDir dir;
    auto store = must_open(config_in(dir, c.script));
    EXPECT_EQ(c.op(*store), c.outcome) << c.script;
  }
}

TEST(PluginStore, ModifiedAtIsMillisecondsSinceTheEpoch) {
  TempDir dir;
  auto store = must_open(config_in(dir, R"("modified_ms":1500)"));
  auto id = *run_store_task(store->put(bytes_of("x")));
  auto at = run_store_task(store->modified_at(id));
  // Two levels again: the call succeeded, and the blob has a time. The scripted 1500 must be read
  // as milliseconds, 1.5 seconds after the epoch.
  ASSERT_TRUE(at && *at);
  EXPECT_EQ(**at, vornix_store::TimeStamp(std::chrono::milliseconds(1500)));
  // A blob that was not stored is no error: the call succeeds and holds no time.
  auto absent = run_store_task(store->modified_at(vornix_store::digest(bytes_of("y"))));
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
}

// Items of a listing: ids as text, errors as "error: ...".
std::vector<std::string> drain(FullStore& store) {
  // Keeps arrival order, since the tests check which item came second and which came last. An
  // error item does not stop the loop; the listing has to end by itself.
  std::vector<std::string> items;
  auto listing = run_store_task(store.list());
  // Marked open, not error, so that a listing that could not start is not mistaken for one that
  // failed midway.
  if (!listing) return {"open: " + listing.error().to_string()};
  while (auto item = run_store_task(listing->next())) items.push_back(*item ? (*item)->text() : "error: " + item->error().to_string());
  return items;
}

TEST(PluginStore, ListingInBatches) {
  const std::string prefix = "error: storage backend \"testdir\" failed: ";
  struct Case {
    std::string script;
    int blobs;
    std::size_t ids;
    std::vector<std::string> errors;  // in order
  };
  // Ids arrive in batches of 64, so 67 blobs take a full batch and one of 3. Failing the second
  // fetch therefore leaves 64 ids before the error, and failing the first leaves none.
  const std::vector<Case> cases = {
      {"", 0, 0, {}},
      {"", 67, 67, {}},
      {R"("threaded":true)", 67, 67, {}},
      {R"("cursor_fail_at":2)", 67, 64, {prefix + "scripted failure of next"}},
      {R"("cursor_fail_at":1)", 3, 0, {prefix + "scripted failure of next"}},
      {R"("invalid":"list")", 3, 3, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = must_open(config_in(dir, c.script));
    std::set<std::string> want;
    for (int i = 0; i < c.blobs; ++i) want.insert(run_store_task(store->put(bytes_of("blob " + std::to_string(i))))->text());
    auto items = drain(*store);
    std::set<std::string> ids;
    std::vector<std::string> errors;
    for (const auto& item : items) {
      if (item.starts_with("error: ")) {
        errors.push_back(item);
      } else {
        EXPECT_TRUE(want.contains(item)) << item;
        ids.insert(item);
      }
    }
    EXPECT_EQ(ids.size(), c.ids) << c.script;
    // An invalid id is a fault of one item, not of the listing, so all three real ids still
    // arrive: 3 + 1 = 4 items. The bad one is the first id cut to 63 of its 64 digits.
    if (c.script.find("invalid") != std::string::npos) {
      // The 63-digit id comes second; the listing goes on after it.
      ASSERT_EQ(items.size(), 4u);
      EXPECT_EQ(items[1], prefix + "plugin listed invalid blob id \"" + items[0].substr(0, 63) + "\"");
    } else {
      EXPECT_EQ(errors, c.errors) << c.script;
      if (!c.errors.empty()) {
        // A failed fetch, unlike a bad id, is the last thing the listing yields.
        EXPECT_EQ(items.back(), c.errors.back()) << "an error ends the listing";
      }
    }
  }
}

TEST(PluginStore, DroppingAListingEndsItsTask) {
  TempDir dir;
  auto store = must_open(config_in(dir));
  // 200 blobs are more than three batches of 64, so the listing still has much left when it is
  // dropped after one item.
  for (int i = 0; i < 200; ++i) run_store_task(store->put(bytes_of("blob " + std::to_string(i))));
  {
    // The inner scope destroys the listing while the store stays open.
    auto listing = run_store_task(store->list());
    ASSERT_TRUE(listing);
    auto first = run_store_task(listing->next());
    ASSERT_TRUE(first && *first);
  }
  // The task stops at its next send; the store and a new listing are unaffected.
  EXPECT_EQ(drain(*store).size(), 200u);
}

TEST(PluginStore, LogEventsReachTheReceiver) {
  // With threaded set, an event may arrive on one of the plug-in's threads, so the receiver locks
  // before it appends.
  std::mutex m;
  std::vector<vornix_store_plugin::LogEvent> events;
  vornix_store_plugin::set_log_receiver([&](const vornix_store_plugin::LogEvent& e) {
    std::lock_guard lock(m);
    events.push_back(e);
  });
  TempDir dir;
  must_open(config_in(dir, R"("log":true,"threaded":true)"));
  // The receiver refers to local variables, so it has to be removed before they go out of scope;
  // the events are read after that.
  vornix_store_plugin::set_log_receiver({});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vornix_store_plugin");
  EXPECT_EQ(events[0].level, vornix_store_plugin::LogLevel::Warning);
  EXPECT_EQ(events[0].message, "store opened");
  EXPECT_EQ(events[0].backend, "testdir");
  EXPECT_EQ(events[0].fields, "existing=false");

  vornix_store_plugin::TracingLogSink sink{"k"};
  std::vector<vornix_store_plugin::LogLevel> levels;
  vornix_store_plugin::set_log_receiver([&](const vornix_store_plugin::LogEvent& e) { levels.push_back(e.level); });
  // Calls the sink directly with raw level numbers: 0 to 3 map to Debug, Info, Warning and Error,
  // and numbers beyond them, here 4 and 255, fall back to Debug.
  for (std::uint8_t level : {0, 1, 2, 3, 4, 255}) sink.event(level, "m", "f");
  vornix_store_plugin::set_log_receiver({});
  using L = vornix_store_plugin::LogLevel;
  EXPECT_EQ(levels, (std::vector<L>{L::Debug, L::Info, L::Warning, L::Error, L::Debug, L::Debug}));
}

// A pending future dropped by cancelling its task is dropped once; the plug-in's thread wakes the
// waker afterwards, which must find nothing to resume (clean under AddressSanitizer).
TEST(PluginStore, DroppingAPendingFutureAndWakingItLater) {
  TempDir dir;
  // The gate is open while the store opens and is closed again before the get, so that the get is
  // the call left pending.
  plugin_gate(true);
  auto store = must_open(config_in(dir, R"("gate":true)"));
  plugin_gate(false);
  auto id = vornix_store::digest(bytes_of("x"));
  // The counters belong to the whole process and earlier tests may have moved them, so the checks
  // below compare against these starting values.
  long dropped = plugin_counter("vxtest_futures_dropped");
  long pending = plugin_counter("vxtest_futures_pending");
  long done = plugin_counter("vxtest_threads_done");

  // Spawned instead of run to its end, since the get cannot finish while the gate is closed.
  auto task = vornix_runtime::spawn(store->get(id));
  // Cancelling is meaningful only once the plug-in's future is pending; before that there might be
  // no future to drop and the count would not rise.
  ASSERT_TRUE(eventually([&] { return plugin_counter("vxtest_futures_pending") == pending + 1; }));
  EXPECT_EQ(plugin_counter("vxtest_futures_dropped"), dropped);
  task.cancel();
  auto result = task.wait();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  // The future must already be dropped by the time wait returns, while the plug-in's thread is
  // still held at the gate.
  EXPECT_EQ(plugin_counter("vxtest_futures_dropped"), dropped + 1);

  // Lets the held thread go on and wake its waker. Waiting for the thread to count itself done
  // makes sure the late wake has had its chance to cause a second drop before the count is read
  // again.
  plugin_gate(true);
  ASSERT_TRUE(eventually([&] { return plugin_counter("vxtest_threads_done") == done + 1; }));
  EXPECT_EQ(plugin_counter("vxtest_futures_dropped"), dropped + 1) << "dropped exactly once";
  // The store must still work after the cancelled call. The blob was not stored, so a successful
  // get holds nothing, and the gate stays open for whatever runs next.
  auto again = run_store_task(store->get(id));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
}

}  // namespace
}  // namespace vornix_test
