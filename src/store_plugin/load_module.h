// Loading a storage plug-in library and adding its back ends to the registry.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "store_abi/store_abi.h"
#include "store_plugin/plugin_load_error.h"

namespace vornix_store_plugin {

struct ModuleLoadError {
  std::string text;
};

// Opens the library (never closed again) and checks it in the order the interface header gives,
// returning its root module. The texts of the failures:
//   "path contains a NUL byte", before the loader is asked;
//   the loader's own text, when the library cannot be opened;
//   "library exports no storage plugin root module", when the loader symbol is missing;
//   "library header is not a storage plugin header", for a missing header, magic or layer version;
//   "library is {module name:?}, not a storage plugin of interface {package:?}";
//   "plugin interface version {v:?} is incompatible with the host's {host:?}";
//   "plugin layout differs at {type}.{field}" (or "plugin layout has {n} entries, the host's {m}");
//   "plugin root module failed to initialise", when it returns none or lacks an operation.
std::expected<const vx_plugin_module*, ModuleLoadError> load_module(const std::string& path);

// The whole sequence: load_module, the abi version, the plug-in's version, its back ends (none is
// an error), each wrapped with its kind read once, and their registration as one batch. Returns
// the kinds in the plug-in's order.
std::expected<std::vector<std::string>, PluginLoadError> load_storage_plugin(const std::string& path);

}  // namespace vornix_store_plugin
