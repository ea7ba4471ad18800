// The test plug-in loaded into this process, its counters, and stores opened from it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/registry/registry.h"
#include "store_plugin/load_module.h"
#include "support/run_store_task.h"

namespace vornix_test {

// Loads the good variant into this process unless it is loaded already (the registry is process
// wide and a library stays loaded); its kinds are "testdir" and "testdir-private".
inline void load_good_plugin() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (vornix_store::registry::storage_backend("testdir")) return;
    auto kinds = vornix_store_plugin::load_storage_plugin(VXTEST_PLUGIN_GOOD);
    if (!kinds) throw std::runtime_error(kinds.error().to_string());
  });
}

// Runs `body` in a new process started from this binary, which has loaded no plug-in whatever the
// tests before it in this process did: for what only a process's first load can show.
inline void in_a_fresh_process(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// A counter the good variant exports for the tests.
inline long plugin_counter(const char* name) {
  load_good_plugin();
  void* handle = dlopen(VXTEST_PLUGIN_GOOD, RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) throw std::runtime_error("the test plugin is not loaded");
  auto fn = reinterpret_cast<long (*)()>(dlsym(handle, name));
  dlclose(handle);
  return fn();
}

inline void plugin_gate(bool open) {
  load_good_plugin();
  void* handle = dlopen(VXTEST_PLUGIN_GOOD, RTLD_LAZY | RTLD_NOLOAD);
  auto fn = reinterpret_cast<void (*)()>(dlsym(handle, open ? "vxtest_open_gate" : "vxtest_close_gate"));
  dlclose(handle);
  fn();
}

// Waits (bounded) until `pred` holds.
inline bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Opens a store of the test plug-in with the configuration (a JSON object as text).
inline vornix_store::StoreResult<std::shared_ptr<vornix_store::FullStore>> open_plugin_store(const std::string& json,
                                                                                           bool existing = false) {
  load_good_plugin();
  auto backend = vornix_store::registry::storage_backend("testdir");
  auto config = vornix_store::registry::StorageConfig::from_value(*vornix_store::registry::parse_json(json));
  if (!existing) return run_store_task(backend->open(*config));
  auto read = run_store_task(backend->open_existing(*config));
  if (!read) return std::unexpected(read.error());
  return std::dynamic_pointer_cast<vornix_store::FullStore>(*read);
}

}  // namespace vornix_test
