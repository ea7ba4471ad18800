// Failures of obtaining a key: the vocabulary keyrings report in. A key is named only by its
// identity text; no variant can carry key material.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/kind_error.h"
#include "crypt/crypt_error.h"

namespace vornix_crypt {

struct KeyErrorKinds {
  struct EmptyIdentity {
    bool operator==(const EmptyIdentity&) const = default;
  };
  struct NoMaterialForEpoch {
    std::string key;
    std::uint32_t epoch = 0;
    bool operator==(const NoMaterialForEpoch&) const = default;
  };
  struct NoCurrentEpoch {
    std::string key;
    bool operator==(const NoCurrentEpoch&) const = default;
  };
  struct WrappedKeyNot256 {
    bool operator==(const WrappedKeyNot256&) const = default;
  };
  struct UnresolvableSource {
    std::string key;
    bool operator==(const UnresolvableSource&) const = default;
  };
  struct Unreadable {
    std::string key;
    std::string reason;
    bool operator==(const Unreadable&) const = default;
  };
  struct BadMaterial {
    std::string key;
    bool operator==(const BadMaterial&) const = default;
  };
  struct WrappedEpochMismatch {
    std::uint32_t found = 0;
    std::uint32_t expected = 0;
    bool operator==(const WrappedEpochMismatch&) const = default;
  };
  struct Crypt {
    CryptError error;
    bool operator==(const Crypt&) const = default;
  };

  // Alternative index order is the declaration order of the kinds.
  using Data = std::variant<EmptyIdentity, NoMaterialForEpoch, NoCurrentEpoch, WrappedKeyNot256,
                            UnresolvableSource, Unreadable, BadMaterial, WrappedEpochMismatch, Crypt>;
};

struct KeyError : vornix_core::KindError<KeyErrorKinds> {
  using KindError::KindError;

  std::string to_string() const;
};

}  // namespace vornix_crypt
