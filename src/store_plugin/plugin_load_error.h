// Why a storage plug-in's back ends were not added.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/kind_error.h"
#include "store/registry/registration_error.h"

namespace vornix_store_plugin {

class PluginLoadErrorKinds {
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
};

class PluginLoadError : public vornix_core::KindError<PluginLoadErrorKinds, PluginLoadErrorKinds::Payload> {
 public:
  using KindError::KindError;

  std::string to_string() const;
};

}  // namespace vornix_store_plugin
