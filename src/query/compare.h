// The value order shared by the comparison built-ins, min, max and the aggregates.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>

#include "core/value.h"
#include "query/query_error.h"

namespace vornix_query::builtins {

// The number view: Long and Instant as integers, Ref as an integer below 2^63, Double.
struct Num {
  bool is_int;
  std::int64_t i;
  double d;
  double as_double() const { return is_int ? static_cast<double>(i) : d; }
};

std::optional<Num> as_num(const vornix_core::Value& v);

// Long, Instant, Ref (below 2^63) and Double compare numerically with one another; Bool, Uuid,
// Keyword (by interned id), Str and Bytes only with their own kind. A sealed value fails with
// Unreadable, any other pair with Type.
QueryResult<std::strong_ordering> compare(const vornix_core::Value& a, const vornix_core::Value& b);

// The first sealed value of a list, which the order cannot read; null when there is none.
const vornix_core::Sealed* first_sealed(std::span<const vornix_core::Value> values);

}  // namespace vornix_query::builtins
