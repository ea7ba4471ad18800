// The typed value of a datom. Copies are cheap: the only heap payloads (texts, byte strings and
// sealed bodies) are shared, immutable buffers.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/ids.h"
#include "core/shared_bytes.h"
#include "core/total_f64.h"
#include "core/value_type.h"

namespace vornix_core {

// Milliseconds since the Unix epoch.
struct Instant {
  std::int64_t millis = 0;
  friend constexpr auto operator<=>(Instant, Instant) = default;
};

// An unsigned 128-bit number, ordered as that number.
struct Uuid {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  static constexpr Uuid from_u128(unsigned __int128 u) {
    return Uuid{static_cast<std::uint64_t>(u >> 64), static_cast<std::uint64_t>(u)};
  }
  constexpr unsigned __int128 to_u128() const {
    return (static_cast<unsigned __int128>(hi) << 64) | lo;
  }
  friend constexpr auto operator<=>(Uuid, Uuid) = default;
  // 8-4-4-4-12 lower-case hex digits.
  std::string to_string() const;
};

// An interned keyword id (see KeywordInterner); ordered by id, not by text.
struct KeywordId {
  std::uint64_t id = 0;
  friend constexpr auto operator<=>(KeywordId, KeywordId) = default;
};

// UTF-8 text. The constructor does not validate; decoders and boundaries do.
struct Str {
  SharedBytes bytes;
  std::string_view view() const { return bytes.view(); }
  friend bool operator==(const Str&, const Str&) = default;
  friend std::strong_ordering operator<=>(const Str&, const Str&) = default;
};

struct Bytes {
  SharedBytes bytes;
  friend bool operator==(const Bytes&, const Bytes&) = default;
  friend std::strong_ordering operator<=>(const Bytes&, const Bytes&) = default;
};

// An encrypted value: the protection class and key epoch that sealed it, the type of its plaintext
// and its body (ciphertext and tag, or a redaction digest).
struct Sealed {
  EntityId class_id;
  std::uint32_t epoch = 0;
  ValueType vtype = ValueType::Bool;
  SharedBytes body;
  friend bool operator==(const Sealed&, const Sealed&) = default;
  friend std::strong_ordering operator<=>(const Sealed&, const Sealed&) = default;
  // Sealed { class: EntityId(5), epoch: 1, vtype: Str, body: [1, 2] }
  std::string debug() const;
};

// Variant indexes 0 to 8 equal the ValueType codes; 9 is Sealed.
using ValueData = std::variant<bool, std::int64_t, TotalF64, Instant, Uuid, KeywordId, Str, Bytes,
                               EntityId, Sealed>;

inline constexpr std::uint8_t kSealedIndex = 9;

struct Value {
  ValueData data;

  static Value make_bool(bool b) { return {ValueData(std::in_place_index<0>, b)}; }
  static Value make_long(std::int64_t x) { return {ValueData(std::in_place_index<1>, x)}; }
  static Value make_double(double d) { return {ValueData(std::in_place_index<2>, TotalF64(d))}; }
  static Value make_instant(std::int64_t ms) {
    return {ValueData(std::in_place_index<3>, Instant{ms})};
  }
  static Value make_uuid(Uuid u) { return {ValueData(std::in_place_index<4>, u)}; }
  static Value make_keyword(std::uint64_t id) {
    return {ValueData(std::in_place_index<5>, KeywordId{id})};
  }
  static Value make_str(std::string_view text) {
    return {ValueData(std::in_place_index<6>, Str{SharedBytes(text)})};
  }
  static Value make_str(SharedBytes text) {
    return {ValueData(std::in_place_index<6>, Str{std::move(text)})};
  }
  static Value make_bytes(std::span<const std::uint8_t> bytes) {
    return {ValueData(std::in_place_index<7>, Bytes{SharedBytes(bytes)})};
  }
  static Value make_bytes(SharedBytes bytes) {
    return {ValueData(std::in_place_index<7>, Bytes{std::move(bytes)})};
  }
  static Value make_ref(EntityId id) { return {ValueData(std::in_place_index<8>, id)}; }
  static Value make_sealed(Sealed s) {
    return {ValueData(std::in_place_index<9>, std::move(s))};
  }

  // 0 to 9, the first key of the value order.
  std::uint8_t variant_index() const { return static_cast<std::uint8_t>(data.index()); }
  bool is_sealed() const { return data.index() == kSealedIndex; }
  // The value's type; for a sealed value, the type of its plaintext.
  ValueType value_type() const {
    if (is_sealed()) return std::get<Sealed>(data).vtype;
    return static_cast<ValueType>(data.index());
  }

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&data);
  }

  friend bool operator==(const Value&, const Value&) = default;
  // Variant index first (no numeric comparison across kinds), then the payload's own order.
  friend std::strong_ordering operator<=>(const Value& a, const Value& b) { return a.data <=> b.data; }

  // The variant name and the payload's debug form: Long(5), Str("a\n"), Ref(EntityId(7)).
  std::string debug() const;
};

// [Long(1), Str("x")]
std::string debug_values(std::span<const Value> values);

}  // namespace vornix_core
