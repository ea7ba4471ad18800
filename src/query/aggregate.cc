#include "query/aggregate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <unordered_set>

#include "query/builtins.h"

namespace vornix_query::aggregate {

using vornix_core::Sealed;
using vornix_core::TotalF64;
using vornix_core::Value;

namespace {

enum class Agg { Min, Max, Sum, Avg, Median, Variance, Stddev, Count, CountDistinct, Distinct, Sample };
enum class CountRule { None, Optional, Required };

struct Spec {
  std::string_view name;
  Agg agg;
  CountRule count;
  bool rejects_sealed;
};

constexpr std::array<Spec, 11> kSpecs = {{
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

QueryError unknown_aggregate(std::string_view name) {
  return QueryError::Unsupported{"unknown aggregate (" + std::string(name) + " \u2026)"};
}
QueryError no_values(std::string_view name) {
  return QueryError::Type{std::string(name) + " of no values"};
}

const Sealed* first_sealed(std::span<const Value> values) {
  for (const Value& v : values) {
    if (const Sealed* s = v.get_if<Sealed>()) return s;
  }
  return nullptr;
}

// Consistent with Value equality: texts and byte strings by content, doubles by bits.
struct ValueHash {
  std::size_t operator()(const Value* v) const noexcept {
    struct Visit {
      std::uint64_t operator()(bool b) const { return b; }
      std::uint64_t operator()(std::int64_t x) const { return static_cast<std::uint64_t>(x); }
      std::uint64_t operator()(TotalF64 d) const { return d.bits(); }
      std::uint64_t operator()(vornix_core::Instant t) const {
        return static_cast<std::uint64_t>(t.millis);
      }
      std::uint64_t operator()(vornix_core::Uuid u) const { return (u.hi * 0x9E3779B97F4A7C15ull) ^ u.lo; }
      std::uint64_t operator()(vornix_core::KeywordId k) const { return k.id; }
      std::uint64_t operator()(const vornix_core::Str& s) const { return text(s.view()); }
      std::uint64_t operator()(const vornix_core::Bytes& b) const { return text(b.bytes.view()); }
      std::uint64_t operator()(vornix_core::EntityId id) const { return id.value; }
      std::uint64_t operator()(const Sealed& s) const {
        return (((s.class_id.value * 31 + s.epoch) * 31) + static_cast<std::uint64_t>(s.vtype)) ^
               text(s.body.view());
      }
      static std::uint64_t text(std::string_view s) { return std::hash<std::string_view>{}(s); }
    };
    std::uint64_t h = std::visit(Visit{}, v->data) + v->data.index();
    // Finalizer of splitmix64: integer keys must not cluster in the table.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return static_cast<std::size_t>(h);
  }
};

struct ValueEq {
  bool operator()(const Value* a, const Value* b) const noexcept { return *a == *b; }
};

// The order of builtins::compare for values already known to be comparable.
bool compare_less(const Value& a, const Value& b) {
  auto c = builtins::compare(a, b);
  return c && *c < 0;
}

// Sum of as_f64 of every value, in list order, starting from negative zero.
QueryResult<double> sum_f64(std::span<const Value> values) {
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
  auto total = sum_f64(values);
  if (!total) return total;
  double count = static_cast<double>(values.size());
  double mean = *total / count;
  double squares = -0.0;
  for (const Value& v : values) {
    double d = *as_f64(v) - mean;
    squares += d * d;
  }
  return squares / count;
}

QueryResult<AggregateValue> sum(std::span<const Value> values) {
  std::int64_t whole = 0;
  double fraction = 0.0;
  bool any_double = false;
  for (const Value& v : values) {
    if (const std::int64_t* x = v.get_if<std::int64_t>()) {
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
  if (values.empty()) return std::unexpected(no_values(name));
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    auto c = builtins::compare(values[i], values[best]);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c == wanted) best = i;
  }
  return AggregateValue{AggregateValue::One{values[best]}};
}

QueryResult<AggregateValue> one_double(QueryResult<double> d) {
  if (!d) return std::unexpected(std::move(d.error()));
  return AggregateValue{AggregateValue::One{Value::make_double(*d)}};
}

}  // namespace

QueryResult<double> as_f64(const Value& v) {
  if (const std::int64_t* x = v.get_if<std::int64_t>()) return static_cast<double>(*x);
  if (const TotalF64* d = v.get_if<TotalF64>()) return d->value;
  return std::unexpected(QueryError::Type{"aggregate requires numbers"});
}

QueryResult<void> sort_values(std::vector<Value>& values) {
  if (first_sealed(values)) {
    std::stable_sort(values.begin(), values.end(),
                     [](const Value& a, const Value& b) { return a < b; });
    return {};
  }
  // Comparability links whole kinds, so checking adjacent pairs checks every pair.
  for (std::size_t i = 1; i < values.size(); ++i) {
    auto c = builtins::compare(values[i - 1], values[i]);
    if (!c) return std::unexpected(std::move(c.error()));
  }
  std::stable_sort(values.begin(), values.end(), compare_less);
  return {};
}

QueryResult<std::vector<Value>> distinct_sorted(std::span<const Value> values) {
  std::unordered_set<const Value*, ValueHash, ValueEq> seen;
  seen.reserve(values.size());
  std::vector<Value> kept;
  for (const Value& v : values) {
    if (seen.insert(&v).second) kept.push_back(v);
  }
  auto sorted = sort_values(kept);
  if (!sorted) return std::unexpected(std::move(sorted.error()));
  return kept;
}

QueryResult<AggregateValue> apply(std::string_view name, std::optional<std::int64_t> n,
                                  std::span<const Value> values) {
  auto spec = std::find_if(kSpecs.begin(), kSpecs.end(),
                           [&](const Spec& s) { return s.name == name; });
  if (spec == kSpecs.end()) return std::unexpected(unknown_aggregate(name));
  // Before the count is examined.
  if (spec->rejects_sealed) {
    if (const Sealed* s = first_sealed(values)) {
      return std::unexpected(QueryError::Unreadable{s->class_id});
    }
  }
  if ((spec->count == CountRule::None && n) || (spec->count == CountRule::Required && !n)) {
    return std::unexpected(unknown_aggregate(name));
  }
  if (n && *n < 0) {
    return std::unexpected(
        QueryError::Arity{"(" + std::string(name) + " n ?x) requires a positive count"});
  }

  if (n) {  // min, max or sample with a count
    auto distinct = distinct_sorted(values);
    if (!distinct) return std::unexpected(std::move(distinct.error()));
    std::vector<Value>& d = *distinct;
    std::size_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(*n), d.size());
    auto first = spec->agg == Agg::Max ? d.end() - static_cast<std::ptrdiff_t>(take) : d.begin();
    return AggregateValue{AggregateValue::List{
        std::vector<Value>(std::make_move_iterator(first),
                           std::make_move_iterator(first + static_cast<std::ptrdiff_t>(take)))}};
  }

  switch (spec->agg) {
    case Agg::Count:
      return AggregateValue{
          AggregateValue::One{Value::make_long(static_cast<std::int64_t>(values.size()))}};
    case Agg::CountDistinct:
    case Agg::Distinct: {
      auto distinct = distinct_sorted(values);
      if (!distinct) return std::unexpected(std::move(distinct.error()));
      if (spec->agg == Agg::Distinct) return AggregateValue{AggregateValue::Set{std::move(*distinct)}};
      return AggregateValue{
          AggregateValue::One{Value::make_long(static_cast<std::int64_t>(distinct->size()))}};
    }
    case Agg::Sum:
      return sum(values);
    case Agg::Avg: {
      if (values.empty()) return std::unexpected(QueryError::Type{"avg of no values"});
      auto total = sum_f64(values);
      if (!total) return std::unexpected(std::move(total.error()));
      return one_double(*total / static_cast<double>(values.size()));
    }
    case Agg::Median: {
      if (values.empty()) return std::unexpected(QueryError::Type{"median of no values"});
      std::vector<Value> sorted(values.begin(), values.end());
      auto ok = sort_values(sorted);
      if (!ok) return std::unexpected(std::move(ok.error()));
      return AggregateValue{AggregateValue::One{std::move(sorted[(sorted.size() - 1) / 2])}};
    }
    case Agg::Variance:
    case Agg::Stddev: {
      if (values.empty()) return std::unexpected(no_values(name));
      auto variance = population_variance(values);
      if (variance && spec->agg == Agg::Stddev) *variance = std::sqrt(*variance);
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
