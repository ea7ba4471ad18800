// The sorting engine of the aggregates: stable sorts and de-duplication in the value order of
// builtins::compare. Lists whose values all sort by one unsigned key (integers, doubles, booleans or
// keywords) are radix-sorted as bare keys and rebuilt from them; others take comparison sorts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/value.h"
#include "query/query_error.h"

namespace vornix_query::aggregate {

// Sorts stably by builtins::compare, or by the total order of Value when a sealed value is present.
// Fails, leaving the list as it was, when two adjacent values in the incoming order cannot be
// compared.
QueryResult<void> sort_values(std::vector<vornix_core::Value>& values);

// The first occurrence of each distinct value (by Value equality, so Long 1 and Double 1.0 are
// distinct), then sort_values. Linear in the input apart from the sort.
QueryResult<std::vector<vornix_core::Value>> distinct_sorted(
    std::span<const vornix_core::Value> values);

// The value at `index` of the list sorted by sort_values, or the error of sort_values.
// REQUIRES: index < values.size().
QueryResult<vornix_core::Value> nth_sorted(std::span<const vornix_core::Value> values,
                                           std::size_t index);

// The number of distinct values when they all sort by one key; nothing otherwise.
std::optional<std::size_t> count_distinct_keyed(std::span<const vornix_core::Value> values);

// The n least distinct values (the n greatest when `greatest`), ascending, when they all sort by
// one key; nothing otherwise.
std::optional<std::vector<vornix_core::Value>> extreme_distinct_keyed(
    std::span<const vornix_core::Value> values, std::uint64_t n, bool greatest);

}  // namespace vornix_query::aggregate
