// The shared store behaviour over the test plug-in's store, with futures completed inline and from
// the plug-in's own threads.
#include <nlohmann/json.hpp>

#include "plugin_fixture.h"
#include "store/store_contract.h"
#include "store/temp_dir.h"

namespace vornix_test {
namespace {

StoreFactory plugin_factory(std::string name, nlohmann::json config) {
  return StoreFactory{
      std::move(name),
      [config](std::shared_ptr<void>& holder) -> std::shared_ptr<vornix_store::FullStore> {
        auto dir = std::make_shared<TempDir>();
        holder = dir;
        auto c = config;
        c["dir"] = dir->path() + "/store";
        auto store = open_plugin_store(c.dump());
        if (!store) throw std::runtime_error(store.error().to_string());
        return *store;
      },
      "storage backend \"testdir\" failed: "};
}

INSTANTIATE_TEST_SUITE_P(Plugin, StoreContract,
                         testing::Values(plugin_factory("Inline", nlohmann::json::object()),
                                         plugin_factory("Threaded", {{"threaded", true}})),
                         factory_name);

}  // namespace
}  // namespace vornix_test
