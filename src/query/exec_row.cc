/*
 * Turns values into fixed-size cells, and orders, compares, hashes and deduplicates rows of them.
 * A cell is a tag and a 64-bit word: inline kinds keep the value in the word, in a form that
 * compares as the value does, and the others keep the address of a Value held elsewhere. Ordering,
 * equality and hashing all branch on that split and have to agree, because sort_dedupe relies on
 * the order and dedupe_unordered on equal rows hashing alike. Both change the caller's Rows; the
 * first leaves them sorted, the second in input order.
 */
#include "query/exec_row.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <numeric>
#include <string_view>

namespace vornix_query::exec {

using vornix_core::Instant;
using vornix_core::KeywordId;
using vornix_core::TotalF64;

Cell Cell::borrow(const Value& v) noexcept {
  const std::uint8_t tag = v.variant_index();
  switch (tag) {
    case Cell::kBool: return {*v.get_if<bool>() ? 1u : 0u, tag};
    case Cell::kLong: return {signed_word(*v.get_if<std::int64_t>()), tag};
    case Cell::kDouble: return {v.get_if<TotalF64>()->order_key(), tag};
    case Cell::kInstant: return {signed_word(v.get_if<Instant>()->millis), tag};
    case Cell::kKeyword: return {v.get_if<KeywordId>()->id, tag};
    case Cell::kRef: return {v.get_if<EntityId>()->value, tag};
    // The word is v's address, so the cell is good only while v stays alive and in place.
    default: return {reinterpret_cast<std::uint64_t>(&v), tag};
  }
}

// Undoes borrow. An inline kind is rebuilt from its word; any other tag is read as a pointer and
// its Value copied, so the cell must be bound.
Value Cell::value() const {
  switch (tag) {
    case Cell::kBool: return Value::make_bool(bits != 0);
    case Cell::kLong: return Value::make_long(unsigned_word(bits));
    case Cell::kDouble: return Value::make_double(TotalF64::from_order_key(bits).value);
    case Cell::kInstant: return Value::make_instant(unsigned_word(bits));
    case Cell::kKeyword: return Value::make_keyword(bits);
    case Cell::kRef: return Value::make_ref(EntityId(bits));
    default: return *pointee();
  }
}

std::strong_ordering compare_cells(const Cell& a, const Cell& b) noexcept {
  // Cells of different kinds are never equal: Long 5 and Double 5.0 are ordered by tag alone.
  if (a.tag != b.tag) return a.tag <=> b.tag;
  if (Cell::inline_kind(a.tag)) return a.bits <=> b.bits;
  if (a.bits == b.bits) return std::strong_ordering::equal;
  return *a.pointee() <=> *b.pointee();
}

bool cells_equal(const Cell& a, const Cell& b) noexcept {
  if (a.tag != b.tag) return false;
  if (a.bits == b.bits) return true;
  return !Cell::inline_kind(a.tag) && *a.pointee() == *b.pointee();
}

std::strong_ordering compare_value_cell(const Value& v, const Cell& c) noexcept {
  const std::uint8_t tag = v.variant_index();
  if (tag != c.tag) return tag <=> c.tag;
  if (Cell::inline_kind(tag)) return Cell::borrow(v).bits <=> c.bits;
  const Value& w = *c.pointee();
  // Strings and byte strings are most of what points; compare their bytes without the variant
  // dispatch.
  if (tag == Cell::kStr) {
    return vornix_core::SharedBytes::compare_bytes(v.get_if<vornix_core::Str>()->bytes.span(),
                                                   w.get_if<vornix_core::Str>()->bytes.span());
  }
  if (tag == Cell::kBytes) {
    return vornix_core::SharedBytes::compare_bytes(v.get_if<vornix_core::Bytes>()->bytes.span(),
                                                   w.get_if<vornix_core::Bytes>()->bytes.span());
  }
  return v <=> w;
}

Cell ValueArena::own(Value v) {
  if (Cell::inline_kind(v.variant_index())) return Cell::borrow(v);
  // The cell points at the value the arena keeps, not at the parameter, which ends with this call.
  return Cell::borrow(*keep(std::move(v)));
}

// Compares rows as lists of their bound slots and values, in slot order; b must be at least as
// wide as a. [1, _] sorts before [1, 2], being its prefix, while [_, 3] sorts after [1, _],
// because its first bound slot comes later.
std::strong_ordering compare_rows(std::span<const Cell> a, std::span<const Cell> b) noexcept {
  const std::size_t n = a.size();
  for (std::size_t i = 0; i < n; ++i) {
    const bool ab = a[i].bound();
    const bool bb = b[i].bound();
    if (ab && bb) {
      if (auto c = compare_cells(a[i], b[i]); c != 0) return c;
      continue;
    }
    if (ab == bb) continue;
    // One row skips this name: it is greater when it binds a later name, else it is a prefix.
    std::span<const Cell> skipping = ab ? b : a;
    bool later = false;
    for (std::size_t j = i + 1; j < n && !later; ++j) later = skipping[j].bound();
    const bool a_greater = ab ? !later : later;
    return a_greater ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return std::strong_ordering::equal;
}

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t x) noexcept {
  h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}

// Equal cells (cells_equal) hash alike: inline kinds by their word, the others by their payload.
std::uint64_t hash_row(std::span<const Cell> row) noexcept {
  std::uint64_t h = 0;
  for (const Cell& c : row) {
    h = mix(h, c.tag);
    // An unbound cell adds its tag only; same_row does not look at its word either.
    if (!c.bound()) continue;
    if (Cell::inline_kind(c.tag)) {
      h = mix(h, c.bits);
      continue;
    }
    const Value& v = *c.pointee();
    if (const auto* u = v.get_if<vornix_core::Uuid>()) {
      h = mix(mix(h, u->hi), u->lo);
    } else if (const auto* s = v.get_if<vornix_core::Str>()) {
      h = mix(h, std::hash<std::string_view>{}(s->view()));
    } else if (const auto* b = v.get_if<vornix_core::Bytes>()) {
      h = mix(h, std::hash<std::string_view>{}(b->bytes.view()));
    } else if (const auto* x = v.get_if<vornix_core::Sealed>()) {
      h = mix(mix(h, x->class_id.value), std::hash<std::string_view>{}(x->body.view()));
    }
  }
  return h;
}

bool same_row(std::span<const Cell> a, std::span<const Cell> b) noexcept {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].bound() != b[i].bound()) return false;
    if (a[i].bound() && !cells_equal(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

void dedupe_unordered(Rows& rows) {
  const std::size_t n = rows.size();
  if (n < 2) return;
  // Rows without cells are all equal, so the two or more here become one.
  if (rows.width == 0) {
    rows.count = 1;
    return;
  }
  // Open addressing over positions in the compacted list + 1; 0 is empty.
  std::vector<std::uint32_t> slots(std::bit_ceil(n * 2), 0);
  // The size is a power of two, so the mask can replace a modulo, and at least twice n, so a probe
  // always meets an empty slot: 5 rows get 16 slots and mask 15.
  const std::size_t mask = slots.size() - 1;
  const std::size_t width = rows.width;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::span<const Cell> r = rows.row(i);
    bool repeat = false;
    std::size_t at = hash_row(r) & mask;
    for (; slots[at] != 0; at = (at + 1) & mask) {
      if (same_row(rows.row(slots[at] - 1), r)) {
        repeat = true;
        break;
      }
    }
    if (repeat) continue;
    // Here kept is below i, so the copy overwrites a row already dealt with and never one still to
    // be read.
    if (kept != i) std::copy_n(rows.cells.begin() + i * width, width, rows.cells.begin() + kept * width);
    // The probe stopped at an empty slot, which takes the kept row's position + 1; that number has
    // to fit 32 bits.
    slots[at] = static_cast<std::uint32_t>(++kept);
  }
  rows.count = kept;
  rows.cells.resize(kept * width);
}

void sort_dedupe(Rows& rows) {
  const std::size_t n = rows.size();
  bool ascending = true;
  for (std::size_t i = 1; i < n && ascending; ++i) {
    // The test is strict, so neighbouring duplicates fail it too; rows that pass are both sorted
    // and free of repeats.
    ascending = compare_rows(rows.row(i - 1), rows.row(i)) < 0;
  }
  if (ascending) return;
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return compare_rows(rows.row(x), rows.row(y)) < 0;
  });
  Rows out(rows.width);
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Sorting has brought equal rows together, so a look at the previous one finds every repeat.
    if (k > 0 && compare_rows(rows.row(order[k - 1]), rows.row(order[k])) == 0) continue;
    out.push(rows.row(order[k]));
  }
  if (rows.width == 0) out.count = n > 0 ? 1 : 0;
  rows = std::move(out);
}

}  // namespace vornix_query::exec
