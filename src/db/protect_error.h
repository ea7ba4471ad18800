// Failures of sealing and opening the values of protected attributes. Entity ids and epochs
// display in decimal; no text carries key material or a plaintext.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/ids.h"
#include "core/kind_error.h"
#include "core/seal_plaintext.h"
#include "core/value_type.h"

namespace vornix_db::protect {

using vornix_core::EntityId;

struct ProtectErrorKinds {
  struct NotProtected {
    EntityId attribute;
    bool operator==(const NotProtected&) const = default;
  };
  struct ClassNotInstalled {
    EntityId class_id;
    bool operator==(const ClassNotInstalled&) const = default;
  };
  struct NoKey {
    EntityId class_id;
    std::uint32_t epoch = 0;
    bool operator==(const NoKey&) const = default;
  };
  struct NotAuthenticated {
    EntityId class_id;
    std::uint32_t epoch = 0;
    bool operator==(const NotAuthenticated&) const = default;
  };
  struct EntityScope {
    EntityId class_id;
    bool operator==(const EntityScope&) const = default;
  };
  struct SealPlaintext {
    vornix_core::SealPlaintextError error;
    bool operator==(const SealPlaintext&) const = default;
  };
  struct WrongType {
    EntityId attribute;
    vornix_core::ValueType declared;
    bool operator==(const WrongType&) const = default;
  };
  struct NeverSealedUnder {
    EntityId attribute;
    EntityId class_id;
    bool operator==(const NeverSealedUnder&) const = default;
  };

  // Alternative index order is the declaration order of the kinds.
  using Data = std::variant<NotProtected, ClassNotInstalled, NoKey, NotAuthenticated, EntityScope,
                            SealPlaintext, WrongType, NeverSealedUnder>;
};

struct ProtectError : vornix_core::KindError<ProtectErrorKinds> {
  using KindError::KindError;

  std::string to_string() const;
};

}  // namespace vornix_db::protect
