// Failures of obtaining a key: the vocabulary keyrings report in. A key is named only by its
// identity text; no variant can carry key material.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "crypt/crypt_error.h"

namespace vornix_crypt {

struct KeyError {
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
  Data data;

  template <class T>
    requires std::is_constructible_v<Data, T&&>
  KeyError(T&& payload) : data(std::forward<T>(payload)) {}  // NOLINT: implicit by design

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(data);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }

  friend bool operator==(const KeyError&, const KeyError&) = default;
  std::string to_string() const;
};

}  // namespace vornix_crypt
