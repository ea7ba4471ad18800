// Random values of every variant, biased toward the cases that break encodings: NaNs of both signs,
// signed zeros, extreme integers, zero bytes in strings, and short strings that are prefixes of
// each other.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/value.h"

namespace vornix_test {

// Draws random test values from one seeded 64-bit Mersenne Twister, so the same seed and the same
// sequence of calls give the same values. value() picks an index and value_of_index() turns it
// into a variant, filling it from the scalar and string helpers. All of them advance the shared
// generator, so adding, removing or reordering a draw changes everything that follows it.
class ValueGen {
 public:
  explicit ValueGen(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t u64() { return rng_(); }
  // Gives 0 to n - 1; n must not be zero, since it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  std::int64_t long_value() {
    static constexpr std::int64_t kEdges[] = {0, 1, -1, std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::int64_t>::max()};
    if (below(3) == 0) return kEdges[below(std::size(kEdges))];
    // The random shift spreads the magnitudes: a shift of 60 leaves 0 to 15, while only a shift of
    // 0 can leave the top bit set and so give a negative number.
    return static_cast<std::int64_t>(rng_() >> below(64));
  }

  double double_value() {
    static const double kEdges[] = {0.0,
                                    -0.0,
                                    1.0,
                                    -1.0,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    -std::numeric_limits<double>::quiet_NaN(),
                                    std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}),
                                    std::bit_cast<double>(std::uint64_t{0xFFF8000000000123}),
                                    std::numeric_limits<double>::denorm_min()};
    if (below(3) == 0) return kEdges[below(std::size(kEdges))];
    // Raw bits rather than a numeric range, so subnormals and further NaN payloads can turn up
    // too.
    return std::bit_cast<double>(rng_());
  }

  // Short strings over a tiny alphabet, so prefixes and zero bytes are common.
  std::string bytes_text(bool utf8) {
    static constexpr char kAlphabet[] = {'\0', 'a', 'b', '\x7f', '\xff'};
    std::string s;
    std::size_t n = below(6);
    for (std::size_t i = 0; i < n; ++i) {
      // With utf8 the last letter, 0xFF, is out of reach, because that byte never occurs in valid
      // UTF-8.
      char c = kAlphabet[below(utf8 ? 4 : 5)];
      s += c;
    }
    if (utf8 && below(4) == 0) s += "\xc3\xa9";  // U+00E9
    return s;
  }

  // The bound must match the cases below: 0 to 8 are named and 9 reaches the default, the sealed
  // value.
  vornix_core::Value value() { return value_of_index(static_cast<std::uint8_t>(below(10))); }

  vornix_core::Value value_of_index(std::uint8_t index) {
    using vornix_core::Value;
    switch (index) {
      case 0: return Value::make_bool(below(2) == 1);
      case 1: return Value::make_long(long_value());
      case 2: return Value::make_double(double_value());
      case 3: return Value::make_instant(long_value());
      case 4: return Value::make_uuid(vornix_core::Uuid{rng_() >> below(64), rng_()});
      case 5: return Value::make_keyword(rng_() >> below(64));
      case 6: return Value::make_str(bytes_text(true));
      case 7: return Value::make_bytes(vornix_core::SharedBytes(bytes_text(false)));
      case 8: return Value::make_ref(vornix_core::EntityId(rng_() >> below(64)));
      default: {
        // Small ranges make sealed values often agree in class and epoch, so comparing them gets
        // as far as the later fields.
        vornix_core::Sealed s{vornix_core::EntityId(below(3)), static_cast<std::uint32_t>(below(3)),
                              static_cast<vornix_core::ValueType>(below(9)),
                              vornix_core::SharedBytes(bytes_text(false))};
        return Value::make_sealed(std::move(s));
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace vornix_test
