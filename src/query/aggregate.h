// The eleven aggregates of a :find element, reducing one variable's values across a group.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/value.h"
#include "query/query_error.h"
#include "query/value_sort.h"

namespace vornix_query::aggregate {

struct AggregateValue {
  struct One {
    vornix_core::Value value;
    bool operator==(const One&) const = default;
  };
  // Rendered as a vector in the order given.
  struct List {
    std::vector<vornix_core::Value> values;
    bool operator==(const List&) const = default;
  };
  // Rendered as a set, sorted and de-duplicated in EDN order by the caller.
  struct Set {
    std::vector<vornix_core::Value> values;
    bool operator==(const Set&) const = default;
  };

  std::variant<One, List, Set> data;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }
  friend bool operator==(const AggregateValue&, const AggregateValue&) = default;
};

// Applies the aggregate `name` ("min", "max", "sum", "avg", "median", "variance", "stddev",
// "count", "count-distinct", "distinct", "sample") with its optional count to the values of one
// group, in tuple order with repeats. Only "min", "max" and "sample" take a count, and "sample"
// requires one.
QueryResult<AggregateValue> apply(std::string_view name, std::optional<std::int64_t> n,
                                  std::span<const vornix_core::Value> values);

// A Long as the nearest double, a Double as itself; anything else is a Type error.
QueryResult<double> as_f64(const vornix_core::Value& v);

}  // namespace vornix_query::aggregate
