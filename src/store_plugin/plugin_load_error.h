// Why a storage plug-in's back ends were not added.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "store/registry/registration_error.h"

namespace vornix_store_plugin {

class PluginLoadError {
 public:
  struct Load {  // "cannot load storage plugin {path}: {error}"
    std::string path;
    std::string error;
  };
  struct AbiMismatch {  // "storage plugin ABI mismatch: host is v{}, plugin is v{}"
    std::uint32_t host;
    std::uint32_t plugin;
  };
  struct NoBackends {};  // "storage plugin exported no backends"
  struct Registration {  // the registration error's own text
    vornix_store::registry::StorageRegistrationError error;
  };
  using Payload = std::variant<Load, AbiMismatch, NoBackends, Registration>;

  template <class V>
    requires std::is_constructible_v<Payload, V&&>
  PluginLoadError(V&& v) : payload(std::forward<V>(v)) {}  // NOLINT: implicit from any variant

  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&payload);
  }

  std::string to_string() const;

  Payload payload;
};

}  // namespace vornix_store_plugin
