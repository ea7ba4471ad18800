/*
 * Opens a plug-in library, checks that its interface fits the host's, and puts its back ends in
 * the registry. The checks go from the least assumption to the most: the header's magic, then its
 * names, version and layout table, and only after these is the root module initialised and its
 * functions called. load_storage_plugin then takes over the back ends the module lists, wraps each
 * one and registers them in a single call, so one refused back end keeps the whole library out.
 */
#include "store_plugin/load_module.h"

#include <dlfcn.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/text.h"
#include "store/registry/registry.h"
#include "store_plugin/abi_backend.h"
#include "store_plugin/abi_values.h"

namespace vornix_store_plugin {

namespace {

const vx_layout_entry kHostLayout[] = {VX_LAYOUT_ENTRIES};

std::unexpected<ModuleLoadError> fail(std::string text) { return std::unexpected(ModuleLoadError{std::move(text)}); }

// A null C string reads as empty text, so header fields can be compared without a null check of
// their own.
std::string_view text_of(const char* s) { return s ? std::string_view(s) : std::string_view(); }

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
};

// Accepts exactly three decimal numbers separated by dots: "0.4.2" gives {0, 4, 2}, while "0.4",
// "0.4.2-rc" and a part too large for unsigned give nothing.
std::optional<Version> parse_version(std::string_view text) {
  Version v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return v;
}

// Majors must be equal. With major 0 the plug-in's minor must also reach VX_MIN_MINOR; from major
// 1 on the minor is not compared, and the patch number is not looked at in either case.
bool compatible(const Version& plugin, const Version& host) {
  if (plugin.major != host.major) return false;
  return host.major != 0 || plugin.minor >= VX_MIN_MINOR;
}

bool same_entry(const vx_layout_entry& a, const vx_layout_entry& b) {
  return text_of(a.type) == text_of(b.type) && text_of(a.field) == text_of(b.field) && a.offset == b.offset &&
         a.size == b.size;
}

}  // namespace

std::expected<const vx_plugin_module*, ModuleLoadError> load_module(const std::string& path) {
  // The loader would open the path cut at the NUL: another library than the one named.
  if (path.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  const vx_library_header* header = nullptr;
  {
    // dlerror's text is per thread but the loader's state is not: one load at a time.
    static std::mutex load_mutex;
    std::lock_guard lock(load_mutex);
    // Clears any earlier error, so that the text read after a failed dlopen belongs to this call.
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    if (!handle) {
      const char* why = dlerror();
      return fail(why ? why : "the library could not be opened");
    }
    auto loader = reinterpret_cast<vx_root_module_loader>(dlsym(handle, VX_ROOT_MODULE_LOADER_NAME));
    if (!loader) return fail("library exports no storage plugin root module");
    header = loader();
  }
  // Magic and layer version come first because the rest of the header has meaning only if they
  // match.
  if (!header || std::memcmp(header->magic, VX_HEADER_MAGIC, sizeof header->magic) != 0 ||
      header->layer_version != VX_LAYER_VERSION) {
    return fail("library header is not a storage plugin header");
  }
  if (text_of(header->module_name) != VX_MODULE_NAME || text_of(header->interface_package) != VX_INTERFACE_PACKAGE) {
    return fail("library is " + vornix_core::quote(text_of(header->module_name)) +
                ", not a storage plugin of interface " + vornix_core::quote(VX_INTERFACE_PACKAGE));
  }
  auto plugin_version = parse_version(text_of(header->module_version));
  if (!plugin_version || !compatible(*plugin_version, *parse_version(VX_MODULE_VERSION))) {
    return fail("plugin interface version " + vornix_core::quote(text_of(header->module_version)) +
                " is incompatible with the host's " + vornix_core::quote(VX_MODULE_VERSION));
  }
  constexpr std::size_t host_len = sizeof kHostLayout / sizeof kHostLayout[0];
  // Equal lengths are required before the loop, which indexes both tables with one counter.
  if (!header->layout || header->layout_len != host_len) {
    return fail("plugin layout has " + std::to_string(header->layout ? header->layout_len : 0) + " entries, the host's " +
                std::to_string(host_len));
  }
  for (std::size_t i = 0; i < host_len; ++i) {
    if (!same_entry(header->layout[i], kHostLayout[i])) {
      std::string where(text_of(kHostLayout[i].type));
      // With an empty field name the message gives the type alone.
      if (*kHostLayout[i].field) where += "." + std::string(kHostLayout[i].field);
      return fail("plugin layout differs at " + where);
    }
  }
  // The module struct is read through the host's definition of it, which is why the layout is
  // compared before this call.
  const vx_plugin_module* module = header->init_root_module ? header->init_root_module() : nullptr;
  if (!module || !module->plugin_version || !module->backends) return fail("plugin root module failed to initialise");
  return module;
}

std::expected<std::vector<std::string>, PluginLoadError> load_storage_plugin(const std::string& path) {
  auto module = load_module(path);
  if (!module) return std::unexpected(PluginLoadError::Load{path, std::move(module.error().text)});
  const vx_plugin_module& m = **module;
  // Compared before any of the module's own functions is called.
  if (m.abi_version != VX_ABI_VERSION) return std::unexpected(PluginLoadError::AbiMismatch{VX_ABI_VERSION, m.abi_version});
  // The version text is a buffer the host has to release, and take_text does that along with
  // copying it.
  take_text(m.plugin_version());  // read, not otherwise used

  vx_backend_vec vec = m.backends();
  // The back ends are copied out first because releasing the vector ends the use of its items.
  std::vector<vx_backend> raw(vec.items, vec.items + vec.len);
  if (vec.release) vec.release(vec.items, vec.len);
  if (raw.empty()) return std::unexpected(PluginLoadError::NoBackends{});

  std::vector<std::shared_ptr<vornix_store::registry::StorageBackend>> backends;
  std::vector<std::string> kinds;
  std::optional<std::string> refused;
  // Every back end is wrapped, even after a refusal, so that each is released exactly once.
  for (auto b : raw) {
    auto wrapped = AbiBackend::wrap(b);
    if (!wrapped) {
      // The first refusal is the one reported; later ones are dropped.
      if (!refused) refused = std::move(wrapped.error());
      continue;
    }
    kinds.push_back((*wrapped)->kind());
    backends.push_back(std::move(*wrapped));
  }
  // Nothing has been registered yet, so returning here drops the wrapped back ends and leaves the
  // registry as it was.
  if (refused) return std::unexpected(PluginLoadError::Load{path, std::move(*refused)});
  auto registered = vornix_store::registry::register_storage_backends(std::move(backends));
  if (!registered) return std::unexpected(PluginLoadError::Registration{std::move(registered.error())});
  return kinds;
}

}  // namespace vornix_store_plugin
