#include "query/exec_row.h"

#include <algorithm>
#include <numeric>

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
    default: return {reinterpret_cast<std::uint64_t>(&v), tag};
  }
}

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
  return Cell::borrow(*keep(std::move(v)));
}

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

void sort_dedupe(Rows& rows) {
  const std::size_t n = rows.size();
  bool ascending = true;
  for (std::size_t i = 1; i < n && ascending; ++i) {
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
    if (k > 0 && compare_rows(rows.row(order[k - 1]), rows.row(order[k])) == 0) continue;
    out.push(rows.row(order[k]));
  }
  if (rows.width == 0) out.count = n > 0 ? 1 : 0;
  rows = std::move(out);
}

}  // namespace vornix_query::exec
