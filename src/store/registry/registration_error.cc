/*
 * Turns a refused registration into a one-line message with the offending kind quoted; a value
 * outside the enum gives an empty string.
 */
#include "store/registry/registration_error.h"

#include "core/text.h"

namespace vornix_store::registry {

std::string StorageRegistrationError::to_string() const {
  switch (kind) {
    case Kind::InvalidKind:
      return "invalid storage backend kind " + vornix_core::quote(backend_kind);
    case Kind::AlreadyRegistered:
      return "storage backend " + vornix_core::quote(backend_kind) + " is already registered";
  }
  return {};
}

}  // namespace vornix_store::registry
