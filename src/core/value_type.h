// The nine value types; their codes are fixed by the stored encodings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vornix_core {

enum class ValueType : std::uint8_t {
  Bool = 0,
  Long = 1,
  Double = 2,
  Instant = 3,
  Uuid = 4,
  Keyword = 5,
  Str = 6,
  Bytes = 7,
  Ref = 8,
};

inline constexpr std::uint8_t kValueTypeCount = 9;

constexpr std::optional<ValueType> value_type_from_code(std::uint8_t code) {
  if (code >= kValueTypeCount) return std::nullopt;
  return static_cast<ValueType>(code);
}

// Debug form: the bare variant name ("Str", "Ref").
constexpr std::string_view debug_name(ValueType t) {
  constexpr std::string_view names[] = {"Bool", "Long",    "Double", "Instant", "Uuid",
                                        "Keyword", "Str", "Bytes",  "Ref"};
  return names[static_cast<std::uint8_t>(t)];
}

}  // namespace vornix_core
