/*
 * Reduces the values of one group to a single value, a list or a set, driven by a table that gives
 * each aggregate's name, its count rule and whether sealed values are refused. apply looks the
 * name up, then checks for sealed values, for the presence of a count and for its sign, in that
 * order, so the first failing check decides the error. With a count it takes distinct values from
 * one end of their sorted order; without one, a switch picks a fold or a sorting helper. Errors
 * travel back as the unexpected side of QueryResult, and nothing is kept between calls.
 */
#include "query/aggregate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "query/compare.h"

namespace vornix_query::aggregate {

using vornix_core::Sealed;
using vornix_core::TotalF64;
using vornix_core::Value;

namespace {

enum class Agg { Min, Max, Sum, Avg, Median, Variance, Stddev, Count, CountDistinct, Distinct, Sample };
// None refuses a count, Required refuses its absence and Optional takes both: (min ?x) gives one
// value, (min 3 ?x) a list of up to three.
enum class CountRule { None, Optional, Required };

struct AggregateRow {
  std::string_view name;
  Agg agg;
  CountRule count;
  // When true, one sealed value anywhere in the group fails the whole aggregate with that value's
  // class id.
  bool rejects_sealed;
};

constexpr std::array<AggregateRow, 11> kAggregates = {{
    {"min", Agg::Min, CountRule::Optional, true},
    {"max", Agg::Max, CountRule::Optional, true},
    {"sum", Agg::Sum, CountRule::None, true},
    {"avg", Agg::Avg, CountRule::None, true},
    {"median", Agg::Median, CountRule::None, true},
    {"variance", Agg::Variance, CountRule::None, true},
    {"stddev", Agg::Stddev, CountRule::None, true},
    {"count", Agg::Count, CountRule::None, false},
    {"count-distinct", Agg::CountDistinct, CountRule::None, false},
    {"distinct", Agg::Distinct, CountRule::None, false},
    {"sample", Agg::Sample, CountRule::Required, false},
}};

// Also the answer for a known name whose count is missing or not allowed, so a sum with a count is
// reported as unknown.
QueryError unknown_aggregate(std::string_view name) {
  return QueryError::Unsupported{"unknown aggregate (" + std::string(name) + " \u2026)"};
}
QueryError no_values(std::string_view name) {
  return QueryError::Type{std::string(name) + " of no values"};
}

// Sum of as_f64 of every value, in list order, starting from negative zero.
QueryResult<double> sum_f64(std::span<const Value> values) {
  // Negative zero is the identity of floating-point addition: -0.0 + -0.0 stays -0.0, while a
  // start of 0.0 would turn it into 0.0.
  double sum = -0.0;
  for (const Value& v : values) {
    auto x = as_f64(v);
    if (!x) return x;
    sum += *x;
  }
  return sum;
}

// REQUIRES: values is not empty.
QueryResult<double> population_variance(std::span<const Value> values) {
  // Two passes: the mean first, then the squared distances from it, divided by n and not n - 1.
  // For 1, 2, 3, 4 the mean is 2.5, the squares add up to 5 and the result is 1.25.
  auto total = sum_f64(values);
  if (!total) return total;
  double count = static_cast<double>(values.size());
  double mean = *total / count;
  double squares = -0.0;
  for (const Value& v : values) {
    // Dereferenced without a check because sum_f64 has already converted every one of these
    // values.
    double d = *as_f64(v) - mean;
    squares += d * d;
  }
  return squares / count;
}

// Longs add up exactly in `whole` and Doubles in `fraction`, joined only at the end: 1, 0.5, 2
// gives 3 + 0.5 = 3.5. An empty group gives the Long 0.
QueryResult<AggregateValue> sum(std::span<const Value> values) {
  std::int64_t whole = 0;
  double fraction = 0.0;
  // Decides the result type, which the value of `fraction` cannot: 1 and 0.0 give the Double 1.0,
  // not the Long 1.
  bool any_double = false;
  for (const Value& v : values) {
    if (const std::int64_t* x = v.get_if<std::int64_t>()) {
      // Checked at each step, so a running total that leaves the range fails even if later values
      // would bring it back.
      if (__builtin_add_overflow(whole, *x, &whole)) {
        return std::unexpected(QueryError::Type{"sum overflowed"});
      }
    } else if (const TotalF64* d = v.get_if<TotalF64>()) {
      fraction += d->value;
      any_double = true;
    } else {
      return std::unexpected(QueryError::Type{"sum requires numbers"});
    }
  }
  if (!any_double) return AggregateValue{AggregateValue::One{Value::make_long(whole)}};
  return AggregateValue{
      AggregateValue::One{Value::make_double(static_cast<double>(whole) + fraction)}};
}

// The first of equal values wins.
QueryResult<AggregateValue> extreme(std::string_view name, std::span<const Value> values,
                                    std::strong_ordering wanted) {
  // Needed before values[best] is read. A single value is returned without being compared at all.
  if (values.empty()) return std::unexpected(no_values(name));
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    auto c = builtins::compare(values[i], values[best]);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c == wanted) best = i;
  }
  return AggregateValue{AggregateValue::One{values[best]}};
}

// g++ 12 at -O2 reports the inactive vector alternatives of the result as maybe uninitialised
// when it inlines their destructors here; they are never destroyed while inactive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
QueryResult<AggregateValue> one_double(QueryResult<double> d) {
  if (!d) return std::unexpected(std::move(d.error()));
  return AggregateValue{AggregateValue::One{Value::make_double(*d)}};
}
#pragma GCC diagnostic pop

}  // namespace

QueryResult<double> as_f64(const Value& v) {
  // Longs beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (const std::int64_t* x = v.get_if<std::int64_t>()) return static_cast<double>(*x);
  if (const TotalF64* d = v.get_if<TotalF64>()) return d->value;
  return std::unexpected(QueryError::Type{"aggregate requires numbers"});
}


QueryResult<AggregateValue> apply(std::string_view name, std::optional<std::int64_t> n,
                                  std::span<const Value> values) {
  auto row = std::find_if(kAggregates.begin(), kAggregates.end(),
                           [&](const AggregateRow& s) { return s.name == name; });
  if (row == kAggregates.end()) return std::unexpected(unknown_aggregate(name));
  // Before the count is examined.
  if (row->rejects_sealed) {
    if (const Sealed* s = builtins::first_sealed(values)) {
      return std::unexpected(QueryError::Unreadable{s->class_id});
    }
  }
  if ((row->count == CountRule::None && n) || (row->count == CountRule::Required && !n)) {
    return std::unexpected(unknown_aggregate(name));
  }
  // Must come before the casts to unsigned below, where -1 would turn into 2^64-1 and select
  // everything.
  if (n && *n < 0) {
    return std::unexpected(
        QueryError::Arity{"(" + std::string(name) + " n ?x) requires a positive count"});
  }

  if (n) {  // min, max or sample with a count
    // Only max asks for the largest values; sample is handled like min. When this path yields
    // nothing, the full sort below does the work.
    if (auto top = extreme_distinct_keyed(values, static_cast<std::uint64_t>(*n), row->agg == Agg::Max)) {
      return AggregateValue{AggregateValue::List{std::move(*top)}};
    }
    auto distinct = distinct_sorted(values);
    if (!distinct) return std::unexpected(std::move(distinct.error()));
    std::vector<Value>& d = *distinct;
    // Clamped to what exists: a count of 5 over 3 distinct values takes 3.
    std::size_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(*n), d.size());
    // max takes the tail and keeps its ascending order: a count of 2 over 1, 2, 3, 4 gives 3, 4.
    auto first = row->agg == Agg::Max ? d.end() - static_cast<std::ptrdiff_t>(take) : d.begin();
    return AggregateValue{AggregateValue::List{
        std::vector<Value>(std::make_move_iterator(first),
                           std::make_move_iterator(first + static_cast<std::ptrdiff_t>(take)))}};
  }

  switch (row->agg) {
    case Agg::Count:
      return AggregateValue{
          AggregateValue::One{Value::make_long(static_cast<std::int64_t>(values.size()))}};
    case Agg::CountDistinct:
      // Counts without building the sorted list; when it yields nothing, the next case sorts and
      // takes the size.
      if (auto count = count_distinct_keyed(values)) {
        return AggregateValue{AggregateValue::One{Value::make_long(static_cast<std::int64_t>(*count))}};
      }
      [[fallthrough]];
    case Agg::Distinct: {
      auto distinct = distinct_sorted(values);
      if (!distinct) return std::unexpected(std::move(distinct.error()));
      if (row->agg == Agg::Distinct) return AggregateValue{AggregateValue::Set{std::move(*distinct)}};
      return AggregateValue{
          AggregateValue::One{Value::make_long(static_cast<std::int64_t>(distinct->size()))}};
    }
    case Agg::Sum:
      return sum(values);
    case Agg::Avg: {
      // Without this the empty sum would be divided by zero and give NaN.
      if (values.empty()) return std::unexpected(QueryError::Type{"avg of no values"});
      auto total = sum_f64(values);
      if (!total) return std::unexpected(std::move(total.error()));
      return one_double(*total / static_cast<double>(values.size()));
    }
    case Agg::Median: {
      if (values.empty()) return std::unexpected(QueryError::Type{"median of no values"});
      // The lower middle, so the result is a value of the group and no average: index 1 of 4
      // values, index 2 of 5. On an empty group size() - 1 would wrap, hence the check above.
      auto middle = nth_sorted(values, (values.size() - 1) / 2);
      if (!middle) return std::unexpected(std::move(middle.error()));
      return AggregateValue{AggregateValue::One{std::move(*middle)}};
    }
    case Agg::Variance:
    case Agg::Stddev: {
      if (values.empty()) return std::unexpected(no_values(name));
      auto variance = population_variance(values);
      // The root is taken only on success; an error passes on to one_double unchanged.
      if (variance && row->agg == Agg::Stddev) *variance = std::sqrt(*variance);
      return one_double(std::move(variance));
    }
    case Agg::Min:
      return extreme(name, values, std::strong_ordering::less);
    case Agg::Max:
      return extreme(name, values, std::strong_ordering::greater);
    case Agg::Sample:
      break;  // always has a count
  }
  return std::unexpected(unknown_aggregate(name));
}

}  // namespace vornix_query::aggregate
