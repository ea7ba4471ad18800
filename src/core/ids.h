// Entity ids: an unsigned 64-bit number whose bits 42 and up name the partition.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace vornix_core {

struct EntityId {
  std::uint64_t value = 0;

  static constexpr int kPartitionShift = 42;
  static constexpr std::uint64_t kSequenceMask = (std::uint64_t{1} << kPartitionShift) - 1;
  static constexpr std::uint64_t kSystemPartition = 0;
  static constexpr std::uint64_t kTxPartition = 1;
  static constexpr std::uint64_t kUserPartition = 2;

  constexpr EntityId() = default;
  constexpr explicit EntityId(std::uint64_t v) : value(v) {}

  static constexpr EntityId from_parts(std::uint64_t partition, std::uint64_t sequence) {
    return EntityId((partition << kPartitionShift) | (sequence & kSequenceMask));
  }
  // The entity of the transaction with basis t.
  static constexpr EntityId tx_entity(std::uint64_t t) { return from_parts(kTxPartition, t); }

  constexpr std::uint64_t partition() const { return value >> kPartitionShift; }
  constexpr std::uint64_t sequence() const { return value & kSequenceMask; }

  friend constexpr auto operator<=>(EntityId, EntityId) = default;

  // Display form: the decimal number.
  std::string to_string() const { return std::to_string(value); }
  // Debug form: EntityId(42).
  std::string debug() const { return "EntityId(" + std::to_string(value) + ")"; }
};

}  // namespace vornix_core

template <>
struct std::hash<vornix_core::EntityId> {
  std::size_t operator()(vornix_core::EntityId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
