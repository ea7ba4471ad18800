// The fact record and its keys in the four indexes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/encoding.h"
#include "core/ids.h"
#include "core/value.h"

namespace vornix_core {

// Index selector; the numbers are the system's.
enum class Index : std::uint8_t { Eavt = 0, Aevt = 1, Avet = 2, Vaet = 3 };
inline constexpr std::uint8_t kIndexCount = 4;

// Refuses selectors outside 0-3 rather than trusting them as array positions.
constexpr std::optional<Index> index_from_selector(std::uint8_t selector) {
  if (selector >= kIndexCount) return std::nullopt;
  return static_cast<Index>(selector);
}

struct Datom {
  EntityId e;
  EntityId a;
  Value v;
  EntityId tx;
  bool added = true;

  friend bool operator==(const Datom&, const Datom&) = default;

  // The index key: the components in the index's order, then TXA = BE64(tx << 1 | added).
  ByteBuffer key(Index index) const;
  // Appends the key (or, without TXA, the part before it) to a buffer.
  void append_key(Index index, ByteBuffer& out, bool with_txa = true) const;
  static std::expected<Datom, DecodeError> from_key(Index index, std::span<const std::uint8_t> key);

  // Datom { e: EntityId(1), a: EntityId(10), v: Long(5), tx: EntityId(4398046511105), added: true }
  std::string debug() const;
};

}  // namespace vornix_core
