// A double compared and equated by IEEE 754 totalOrder, so that every double has one place in the
// order of values: -0.0 differs from +0.0 and a NaN equals a NaN of the same bits.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <string>

#include "core/text.h"

namespace vornix_core {

struct TotalF64 {
  double value = 0.0;

  constexpr TotalF64() = default;
  constexpr explicit TotalF64(double d) : value(d) {}

  constexpr std::uint64_t bits() const { return std::bit_cast<std::uint64_t>(value); }
  // Unsigned comparison of this key is totalOrder.
  constexpr std::uint64_t order_key() const {
    std::uint64_t b = bits();
    return (b >> 63) ? ~b : (b | (std::uint64_t{1} << 63));
  }
  static constexpr TotalF64 from_order_key(std::uint64_t key) {
    std::uint64_t b = (key >> 63) ? (key & ~(std::uint64_t{1} << 63)) : ~key;
    return TotalF64(std::bit_cast<double>(b));
  }

  friend constexpr bool operator==(TotalF64 a, TotalF64 b) { return a.bits() == b.bits(); }
  friend constexpr std::strong_ordering operator<=>(TotalF64 a, TotalF64 b) {
    return a.order_key() <=> b.order_key();
  }

  // TotalF64(1.5), the double in the printed double form.
  std::string debug() const { return "TotalF64(" + format_double(value) + ")"; }
};

}  // namespace vornix_core
