// Keywords, and the interner that maps them to the 64-bit ids carried by keyword values.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornix_core {

struct Keyword {
  // Absent and empty differ: ":/x" has an empty namespace, ":x" none.
  std::optional<std::string> ns;
  std::string name;

  // Copies both texts; validates nothing.
  static Keyword make(std::optional<std::string> ns, std::string name) {
    return Keyword{std::move(ns), std::move(name)};
  }
  // Splits at the first slash when it is neither the first nor the last character; otherwise the
  // whole text is the name. A leading colon is kept as text.
  static Keyword parse(std::string_view text);

  // Field by field; an absent namespace sorts before any present one.
  friend std::strong_ordering operator<=>(const Keyword& a, const Keyword& b) noexcept;
  friend bool operator==(const Keyword& a, const Keyword& b) noexcept = default;

  // ":db/ident", ":find".
  std::string to_string() const;
  // Keyword { namespace: Some("db"), name: "ident" }
  std::string debug() const;
};

}  // namespace vornix_core

template <>
struct std::hash<vornix_core::Keyword> {
  std::size_t operator()(const vornix_core::Keyword& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.name);
    if (k.ns) h ^= std::hash<std::string>{}(*k.ns) * 0x9E3779B97F4A7C15ull + 1;
    return h;
  }
};
