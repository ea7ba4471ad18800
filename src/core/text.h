// The text forms shared by every debug and printed form of the system.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vornix_core {

// The string rule: a double-quoted text in which '"', '\\', TAB, CR, LF and NUL are escaped with a
// backslash (\" \\ \t \r \n \0), and every character with Grapheme_Extend or of the categories Cc,
// Cf, Cs, Co, Cn, Zl, Zp, Zs (but U+0020) is written \u{hex}. Bytes that are not valid UTF-8 are
// written \u{fffd}.
std::string quote(std::string_view utf8);
void append_quoted(std::string& out, std::string_view utf8);

// The double rule: NaN, inf, -inf; positional with at least one fraction digit for 0 and for
// magnitudes in [1e-4, 1e16); otherwise shortest scientific ("1e-5", "1.5e300").
std::string format_double(double d);
void append_double(std::string& out, double d);

// The shortest decimal digits that read back as the same finite double: the value is
// 0.DIGITS x 10^(exp10 + 1), DIGITS without trailing zeros (a zero is the single digit "0").
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  int exp10 = 0;
};
DecimalDigits shortest_digits(double finite);
// Writes the digits in positional notation, never with an exponent; a whole number gets ".0"
// when `integer_fraction` is set and no fraction otherwise.
void append_positional(std::string& out, const DecimalDigits& d, bool integer_fraction);

// The low `digits` hex digits of x, lower-case, most significant first.
void append_hex(std::string& out, std::uint64_t x, int digits);
// x in lower-case hex without leading zeros ("0" for zero).
std::string hex_number(std::uint64_t x);
// Two lower-case hex digits per byte.
std::string hex_bytes(std::span<const std::uint8_t> bytes);

// Byte strings in debug forms: decimal bytes in square brackets, "[1, 2, 255]".
std::string debug_bytes(std::span<const std::uint8_t> bytes);

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 when the bytes are malformed.
// REQUIRES: i < s.size().
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept;

// Whether bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace vornix_core
