// Which facts a database value shows.
#pragma once

#include <cstdint>
#include <string>

namespace vornix_db {

struct DbView {
  enum class Tag : std::uint8_t { Current = 0, AsOf = 1, Since = 2, History = 3 };

  Tag tag = Tag::Current;
  std::uint64_t t = 0;  // AsOf and Since only; 0 for the others

  static constexpr DbView current() { return {Tag::Current, 0}; }
  // The facts true after transaction t.
  static constexpr DbView as_of(std::uint64_t t) { return {Tag::AsOf, t}; }
  // The facts true at the basis that were asserted by a transaction after t.
  static constexpr DbView since(std::uint64_t t) { return {Tag::Since, t}; }
  // Every assertion and retraction of attributes that keep history.
  static constexpr DbView history() { return {Tag::History, 0}; }

  // The view that reads the same facts at this basis, by which caches are built and shared:
  // AsOf t at or beyond the basis and Since 0 read like Current.
  DbView effective(std::uint64_t basis_t) const;

  friend constexpr bool operator==(DbView, DbView) = default;

  // Current, AsOf(3), Since(3), History.
  std::string debug() const;
};

}  // namespace vornix_db
