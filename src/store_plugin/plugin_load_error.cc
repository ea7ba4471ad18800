/*
 * Turns a load failure into its message by visiting the variant with one overload per alternative.
 * An alternative added without an overload here stops the build, and a registration failure keeps
 * its own wording.
 */
#include "store_plugin/plugin_load_error.h"

namespace vornix_store_plugin {

std::string PluginLoadError::to_string() const {
  struct Render {
    std::string operator()(const Load& l) const { return "cannot load storage plugin " + l.path + ": " + l.error; }
    std::string operator()(const AbiMismatch& m) const {
      return "storage plugin ABI mismatch: host is v" + std::to_string(m.host) + ", plugin is v" +
             std::to_string(m.plugin);
    }
    std::string operator()(const NoBackends&) const { return "storage plugin exported no backends"; }
    std::string operator()(const Registration& r) const { return r.error.to_string(); }
  };
  return std::visit(Render{}, data);
}

}  // namespace vornix_store_plugin
