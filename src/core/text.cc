/*
 * Builds the printed forms of strings, doubles, hex numbers and byte lists. The appending
 * functions do the work on a string the caller owns, and quote, format_double and hex_number wrap
 * them. Quoting and validation both step through text with decode_utf8, where a length of 0 means
 * malformed input. A finite double is first split into digits and an exponent by shortest_digits,
 * then laid out in positional or scientific form.
 */
#include "core/text.h"

#include "core/unicode.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vornix_core {

// The lead byte gives the length, the first payload bits and the smallest code point allowed at
// that length; each further byte adds six bits. E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
// On failure cp may hold a partial value, so callers must test the length first.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Tested before the continuation bytes are read, so a truncated sequence never reads past the
  // end.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

void append_unicode_escape(std::string& out, char32_t cp) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < bytes.size();) {
    // Eight ASCII bytes at a time, the common case.
    if (std::uint64_t word; bytes.size() - i >= sizeof word) {
      // memcpy reads the word at any alignment. When a high bit is set, one code point is decoded
      // and the word test is tried again from there.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    char32_t cp;
    std::size_t n = decode_utf8(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      // Only one byte is skipped, so a truncated E2 82 gives two escapes and valid text right
      // after a bad byte is kept.
      append_unicode_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_escaped_in_strings(cp)) {
          append_unicode_escape(out, cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

std::string quote(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  append_quoted(out, utf8);
  return out;
}

DecimalDigits shortest_digits(double finite) {
  char buf[64];
  // 1500.0 prints as 1.5e+03, which yields digits "15" and exp10 3.
  auto r = std::to_chars(buf, buf + sizeof buf, finite, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  DecimalDigits out;
  out.negative = sci.front() == '-';
  if (out.negative) sci.remove_prefix(1);
  std::size_t epos = sci.find('e');
  for (char c : sci.substr(0, epos)) {
    if (c != '.') out.digits += c;
  }
  std::string_view es = sci.substr(epos + 1);
  // from_chars accepts a minus sign but not a plus sign.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), out.exp10);
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

void append_positional(std::string& out, const DecimalDigits& d, bool integer_fraction) {
  if (d.negative) out += '-';
  // For 0.0015 the digits are "15" and exp10 is -3, so two zeros follow the point.
  if (d.exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp10 - 1), '0');
    out += d.digits;
    return;
  }
  // The decimal point sits after digit index exp10.
  std::size_t int_len = static_cast<std::size_t>(d.exp10) + 1;
  // 1500 has digits "15" and int_len 4, so two zeros are added; 12.5 has "125" and int_len 2, so
  // the point falls inside the digits.
  if (d.digits.size() <= int_len) {
    out += d.digits;
    out.append(int_len - d.digits.size(), '0');
    if (integer_fraction) out += ".0";
  } else {
    out.append(d.digits, 0, int_len);
    out += '.';
    out.append(d.digits, int_len);
  }
}

void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  const DecimalDigits dd = shortest_digits(d);
  const double a = std::fabs(d);
  // Zero is named separately because it lies below the range; negative zero keeps its sign and
  // prints as -0.0.
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    append_positional(out, dd, true);
    return;
  }
  if (dd.negative) out += '-';
  out += dd.digits[0];
  if (dd.digits.size() > 1) {
    out += '.';
    out.append(dd.digits, 1);
  }
  out += 'e';
  out += std::to_string(dd.exp10);
}

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

void append_hex(std::string& out, std::uint64_t x, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Higher digits of x are dropped without notice, and digits must not exceed 16, or the shift
  // would reach the width of x.
  for (int i = digits - 1; i >= 0; --i) out += kHex[(x >> (4 * i)) & 0xF];
}

std::string hex_number(std::uint64_t x) {
  std::string out;
  // Rounds the bit width up to whole hex digits: 0x1ff has 9 bits, hence 3 digits. Zero has width
  // 0 and still needs one.
  append_hex(out, x, std::max(1, (static_cast<int>(std::bit_width(x)) + 3) / 4));
  return out;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) append_hex(out, b, 2);
  return out;
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace vornix_core
