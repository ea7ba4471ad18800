// Why a batch of back ends was not registered.
#pragma once

#include <cstdint>
#include <string>

namespace vornix_store::registry {

struct StorageRegistrationError {
  enum class Kind : std::uint8_t { InvalidKind, AlreadyRegistered };
  Kind kind = Kind::InvalidKind;
  std::string backend_kind;

  // "invalid storage backend kind {:?}" / "storage backend {:?} is already registered"
  std::string to_string() const;
};

}  // namespace vornix_store::registry
