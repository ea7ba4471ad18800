/*
 * Parses decimal texts into fixed-width integers without ever overflowing. The three parsers strip
 * the sign and pass their own largest magnitude to one shared digit loop, which returns nothing
 * for an empty text, a stray character or a value too large.
 */
#include "store/decimal.h"

#include <limits>

namespace vornix_store {
namespace {

// Reads the magnitude after the optional sign; `limit` is the largest magnitude allowed.
std::optional<std::uint64_t> magnitude(std::string_view digits, std::uint64_t limit) noexcept {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the next line cannot wrap. For a limit of 4294967295 and a
    // value of 429496729, digit 5 gives 429496729 and passes, while digit 6 gives 429496728 and is
    // refused.
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string_view drop_plus(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return text;
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept {
  auto v = magnitude(drop_plus(text), std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
  return magnitude(drop_plus(text), std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::int64_t> parse_i64(std::string_view text) noexcept {
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (!text.empty() && text.front() == '-') {
    // The negative side reaches one further, to 2^63, so the smallest int64 can be read.
    auto v = magnitude(text.substr(1), kMaxPositive + 1);
    if (!v) return std::nullopt;
    // Two's complement negation of the magnitude, which may be 2^63.
    return static_cast<std::int64_t>(~*v + 1);
  }
  auto v = magnitude(drop_plus(text), kMaxPositive);
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

}  // namespace vornix_store
