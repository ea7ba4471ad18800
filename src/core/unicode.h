// The Unicode data the library needs, from tables generated at build time: which characters the
// string rule escapes, and full case mapping of the root locale.
#pragma once

#include <string>
#include <string_view>

namespace vornix_core {

// The Unicode version of the tables.
std::string_view unicode_version() noexcept;

// Grapheme_Extend, or one of the categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs but U+0020.
bool is_escaped_in_strings(char32_t cp) noexcept;

// Full case mapping with no rules of one language; lower-casing applies the final-sigma rule.
// Bytes that are not well-formed UTF-8 are copied unchanged.
std::string to_upper_case(std::string_view utf8);
std::string to_lower_case(std::string_view utf8);

}  // namespace vornix_core
