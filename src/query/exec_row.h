// Binding rows of the evaluator, stored flat: every variable of a scope (a query or a rule
// definition) has a numbered slot, assigned in name order, and a row is one cell per slot.
//
// A cell holds a value without owning it. Values whose payload fits in 64 bits (booleans, longs,
// doubles, instants, keywords, refs) live in the cell itself, encoded so that unsigned comparison
// of the word is the value order; the others (uuids, strings, byte strings, sealed values) point
// at a Value that outlives the run: a datom of a source database, or the run's value arena.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "core/value.h"
#include "core/value_type.h"

namespace vornix_query::exec {

using vornix_core::EntityId;
using vornix_core::Value;

struct Cell {
  static constexpr std::uint8_t kUnbound = 0xFF;
  // The tags of bound cells: the Value variant indexes, which are the ValueType codes.
  static constexpr std::uint8_t kBool = static_cast<std::uint8_t>(vornix_core::ValueType::Bool);
  static constexpr std::uint8_t kLong = static_cast<std::uint8_t>(vornix_core::ValueType::Long);
  static constexpr std::uint8_t kDouble = static_cast<std::uint8_t>(vornix_core::ValueType::Double);
  static constexpr std::uint8_t kInstant = static_cast<std::uint8_t>(vornix_core::ValueType::Instant);
  static constexpr std::uint8_t kUuid = static_cast<std::uint8_t>(vornix_core::ValueType::Uuid);
  static constexpr std::uint8_t kKeyword = static_cast<std::uint8_t>(vornix_core::ValueType::Keyword);
  static constexpr std::uint8_t kStr = static_cast<std::uint8_t>(vornix_core::ValueType::Str);
  static constexpr std::uint8_t kBytes = static_cast<std::uint8_t>(vornix_core::ValueType::Bytes);
  static constexpr std::uint8_t kRef = static_cast<std::uint8_t>(vornix_core::ValueType::Ref);
  static constexpr std::uint8_t kSealed = vornix_core::kSealedIndex;

  // A Long, Instant or the payload of another inline kind as an order-keeping word, or a pointer
  // to a Value for the kinds that do not fit.
  std::uint64_t bits = 0;
  // The Value variant index of the value, or kUnbound.
  std::uint8_t tag = kUnbound;

  bool bound() const noexcept { return tag != kUnbound; }
  static bool inline_kind(std::uint8_t tag) noexcept {
    return tag != kUuid && tag != kStr && tag != kBytes && tag != kSealed;
  }
  const Value* pointee() const noexcept { return reinterpret_cast<const Value*>(bits); }

  static Cell of_ref(EntityId id) noexcept { return {id.value, kRef}; }
  static Cell of_bool(bool b) noexcept { return {b ? 1u : 0u, kBool}; }
  static Cell of_long(std::int64_t x) noexcept { return {signed_word(x), kLong}; }
  // A cell that borrows `v` when its payload does not fit inline. REQUIRES: `v` outlives the cell.
  static Cell borrow(const Value& v) noexcept;

  // The Long, Instant or Ref payload as a signed number (Ref as its unsigned id reinterpreted).
  std::int64_t as_signed() const noexcept {
    return tag == kRef ? static_cast<std::int64_t>(bits) : unsigned_word(bits);
  }
  // The value itself; payloads are shared, not copied.
  Value value() const;

  static std::uint64_t signed_word(std::int64_t x) noexcept {
    return static_cast<std::uint64_t>(x) ^ (std::uint64_t{1} << 63);
  }
  static std::int64_t unsigned_word(std::uint64_t w) noexcept {
    return static_cast<std::int64_t>(w ^ (std::uint64_t{1} << 63));
  }
};

// The total order of Value: variant first, then the payload. REQUIRES: both bound.
std::strong_ordering compare_cells(const Cell& a, const Cell& b) noexcept;
bool cells_equal(const Cell& a, const Cell& b) noexcept;
// A stored value against a cell, in the order of Value.
std::strong_ordering compare_value_cell(const Value& v, const Cell& c) noexcept;

// Values the run made itself (inputs, constants, call results, opened values), kept at stable
// addresses until the run ends.
class ValueArena {
 public:
  const Value* keep(Value v) {
    values_.push_back(std::move(v));
    return &values_.back();
  }
  // A cell for `v`, stored here when it does not fit inline.
  Cell own(Value v);

 private:
  std::deque<Value> values_;
};

// A list of rows of one width, cells back to back.
struct Rows {
  std::uint32_t width = 0;
  std::size_t count = 0;
  std::vector<Cell> cells;

  Rows() = default;
  explicit Rows(std::uint32_t w) : width(w) {}

  std::size_t size() const noexcept { return count; }
  bool empty() const noexcept { return count == 0; }
  std::span<const Cell> row(std::size_t i) const { return {cells.data() + i * width, width}; }
  std::span<Cell> row(std::size_t i) { return {cells.data() + i * width, width}; }
  // Appends a copy of `r` and returns the new row.
  std::span<Cell> push(std::span<const Cell> r) {
    cells.insert(cells.end(), r.begin(), r.end());
    ++count;
    return {cells.data() + (count - 1) * width, width};
  }
  // Appends an all-unbound row.
  std::span<Cell> push_empty() {
    cells.resize(cells.size() + width);
    ++count;
    return {cells.data() + (count - 1) * width, width};
  }
  void reserve(std::size_t n) { cells.reserve(n * width); }
};

// The order of rows as sequences of (name, value) entries in name order: slot by slot, where a row
// that leaves a slot unbound continues with a later name, unless it binds nothing further and so
// is a prefix of the other.
std::strong_ordering compare_rows(std::span<const Cell> a, std::span<const Cell> b) noexcept;

// Sorts by the row order and removes equal rows; a list that already is strictly ascending is
// left as it is.
void sort_dedupe(Rows& rows);

// Removes rows equal to an earlier row (equal as for the row order) and keeps the others in their
// order: for rows whose order nobody sees, at the cost of a hash per row instead of a sort.
void dedupe_unordered(Rows& rows);

}  // namespace vornix_query::exec
