/*
 * Tests the query aggregates through apply, and the sorting helpers beneath them directly. Table
 * tests pass their cases to check, which uses render to turn a result or an error into one line of
 * text. The randomized tests compare against slow models: reference_distinct follows the
 * definition, and distinct_of_sorted takes over where a quadratic scan would cost too much.
 * Equality and comparison differ throughout: Long 1 and Double 1.0 compare equal yet are two
 * distinct values, so input order can show in a result.
 */
#include "query/aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "query/builtins.h"
#include "query/test_values.h"

namespace vornix_query::aggregate {
namespace {

using namespace vornix_query::testing;  // NOLINT

// Spelled as bits so that sign and payload are fixed; the standard library's quiet NaN leaves both
// to the implementation.
const double kNaN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

// Gives successes and errors one textual form, so a table can state either in the same column. The
// last line dereferences the Set pointer untested, relying on One and List having been ruled out
// above it.
std::string render(const QueryResult<AggregateValue>& r) {
  if (!r) return render_error(r.error());
  if (auto* one = r->get_if<AggregateValue::One>()) return "One(" + one->value.debug() + ")";
  if (auto* list = r->get_if<AggregateValue::List>()) {
    return "List(" + vornix_core::debug_values(list->values) + ")";
  }
  return "Set(" + vornix_core::debug_values(r->get_if<AggregateValue::Set>()->values) + ")";
}

// An empty n stands for a call without a count, which differs from a count of 0: min without one
// gives One value, min with 0 an empty List.
struct Case {
  const char* name;
  std::optional<std::int64_t> n;
  std::vector<Value> values;
  std::string expected;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(render(apply(c.name, c.n, c.values)), c.expected)
        << c.name << " " << (c.n ? std::to_string(*c.n) : std::string()) << " "
        << vornix_core::debug_values(c.values);
  }
}

const std::vector<Value> k3123 = {L(3), L(1), L(2), L(3)};

// Repeats are dropped by equality, not by comparison, so Long 1 and Double 1.0 count as 2. Among
// values that compare equal, the one seen first comes first: {1.0, 1, 1.0} gives the Double before
// the Long.
TEST(AggregateTest, Counting) {
  check({
      {"count", {}, {L(1), L(1), L(2)}, "One(Long(3))"},
      {"count-distinct", {}, {L(1), L(1), L(2)}, "One(Long(2))"},
      {"distinct", {}, {L(1), L(1), L(2)}, "Set([Long(1), Long(2)])"},
      {"distinct", {}, {L(2), L(1), L(2)}, "Set([Long(1), Long(2)])"},
      {"count-distinct", {}, {L(1), D(1.0)}, "One(Long(2))"},
      {"distinct", {}, {D(1.0), L(1), D(1.0)}, "Set([Double(TotalF64(1.0)), Long(1)])"},
      {"count-distinct", {}, {S("a"), L(1)},
       R"(Type: type error: cannot compare Str("a") with Long(1))"},
      // The check runs over the kept values: the repeat of 1 is gone before it.
      {"distinct", {}, {L(1), L(1), S("a"), L(1)},
       R"(Type: type error: cannot compare Long(1) with Str("a"))"},
      {"count", {}, {}, "One(Long(0))"},
      {"count-distinct", {}, {}, "One(Long(0))"},
      {"distinct", {}, {}, "Set([])"},
  });
}

// Errors surface in list order: a string ahead of kMax and 1 gives the type error, a string after
// them the overflow. Overflow concerns the running Long total even among Doubles, so 2^62 twice
// fails with 0.5 in between. In the kMax, -1, 1 case that total goes down before it goes up and
// stays in range; adding -1.0 then rounds to 2^63.
TEST(AggregateTest, SumAndAverage) {
  // Doubles near 1e16 are 2 apart, so adding 1 falls halfway and rounds to the even neighbour,
  // 1e16. The three orderings below therefore average to 0, 0 and 1/3, which pins avg to
  // left-to-right addition.
  const double big = 1e16;
  check({
      {"sum", {}, {L(1), L(2), L(3)}, "One(Long(6))"},
      {"sum", {}, {L(1), D(2.5)}, "One(Double(TotalF64(3.5)))"},
      {"sum", {}, {I(1)}, "Type: type error: sum requires numbers"},
      {"sum", {}, {L(1), S("x"), L(kMax), L(1)}, "Type: type error: sum requires numbers"},
      {"sum", {}, {L(kMax), L(1), S("x")}, "Type: type error: sum overflowed"},
      {"sum", {}, {L(std::int64_t{1} << 62), D(0.5), L(std::int64_t{1} << 62)},
       "Type: type error: sum overflowed"},
      {"sum", {}, {L(kMax), D(-1.0), L(-1), L(1)}, "One(Double(TotalF64(9.223372036854776e18)))"},
      {"sum", {}, {D(-0.0)}, "One(Double(TotalF64(0.0)))"},  // the double part starts at +0.0
      {"sum", {}, {}, "One(Long(0))"},
      // Longs are summed apart from doubles (in list order this would be 0.10000000000000009).
      {"sum", {}, {L(3), D(0.1), L(-3)}, "One(Double(TotalF64(0.1)))"},
      {"avg", {}, {L(1), L(2)}, "One(Double(TotalF64(1.5)))"},
      {"avg", {}, {D(-0.0)}, "One(Double(TotalF64(-0.0)))"},  // starts from negative zero
      // In list order: 1e16 + 1 rounds back to 1e16.
      {"avg", {}, {D(big), L(1), D(-big)}, "One(Double(TotalF64(0.0)))"},
      {"avg", {}, {L(1), D(-big), D(big)}, "One(Double(TotalF64(0.0)))"},
      {"avg", {}, {D(-big), D(big), L(1)}, "One(Double(TotalF64(0.3333333333333333)))"},
      {"avg", {}, {I(1)}, "Type: type error: aggregate requires numbers"},
      {"avg", {}, {}, "Type: type error: avg of no values"},
  });
}

// An even count takes the lower middle, index (n - 1) / 2: four values give index 1, hence 2.
// Nothing is averaged, so strings have a median too. Variance divides by n, not n - 1: for 1 to 4
// the mean is 2.5, the squared differences add up to 5, and 5 / 4 is 1.25.
TEST(AggregateTest, MedianVarianceStddev) {
  check({
      {"median", {}, {L(1), L(2), L(3), L(4)}, "One(Long(2))"},
      {"median", {}, {L(4), L(3), L(2), L(1)}, "One(Long(2))"},
      {"median", {}, {S("b"), S("a"), S("c")}, R"(One(Str("b")))"},
      {"median", {}, {L(3)}, "One(Long(3))"},
      {"median", {}, {D(2.0), L(2), L(1)}, "One(Double(TotalF64(2.0)))"},  // stable among equals
      {"median", {}, {L(2), D(2.0), L(1)}, "One(Long(2))"},
      {"median", {}, {L(1), S("a")}, R"(Type: type error: cannot compare Long(1) with Str("a"))"},
      {"median", {}, {}, "Type: type error: median of no values"},
      {"variance", {}, {L(1), L(2), L(3), L(4)}, "One(Double(TotalF64(1.25)))"},
      {"stddev", {}, {L(1), L(2), L(3), L(4)},
       "One(Double(TotalF64(" + vornix_core::format_double(std::sqrt(1.25)) + ")))"},
      {"variance", {}, {D(7.5)}, "One(Double(TotalF64(0.0)))"},
      {"stddev", {}, {L(7)}, "One(Double(TotalF64(0.0)))"},
      {"variance", {}, {L(1), I(2)}, "Type: type error: aggregate requires numbers"},
      {"variance", {}, {}, "Type: type error: variance of no values"},
      {"stddev", {}, {}, "Type: type error: stddev of no values"},
  });
}

// Without a count an empty group is an error; with one the answer is a List of distinct values,
// clipped to what is there and possibly empty. The max lists ascend too: the top two of k3123 are
// 2, 3. Ties go to the value seen first, for max as for min. A negative count is refused even for
// an empty group.
TEST(AggregateTest, MinMaxSample) {
  check({
      {"min", {}, {L(1), D(1.0), D(0.5)}, "One(Double(TotalF64(0.5)))"},
      {"min", {}, {L(1), D(1.0)}, "One(Long(1))"},
      {"max", {}, {D(1.0), L(1)}, "One(Double(TotalF64(1.0)))"},
      {"max", {}, {L(1), D(kNaN), L(2)}, "One(Double(TotalF64(NaN)))"},
      {"min", {}, {S("a"), L(1)}, R"(Type: type error: cannot compare Long(1) with Str("a"))"},
      {"min", {}, {}, "Type: type error: min of no values"},
      {"max", {}, {}, "Type: type error: max of no values"},
      {"max", 2, k3123, "List([Long(2), Long(3)])"},
      {"min", 2, k3123, "List([Long(1), Long(2)])"},
      {"sample", 2, k3123, "List([Long(1), Long(2)])"},
      {"max", 9, k3123, "List([Long(1), Long(2), Long(3)])"},
      {"min", 0, k3123, "List([])"},
      {"sample", 0, {}, "List([])"},
      {"max", 2, {}, "List([])"},
      {"min", -1, k3123, "Arity: arity error: (min n ?x) requires a positive count"},
      {"sample", -5, {}, "Arity: arity error: (sample n ?x) requires a positive count"},
      {"min", 1, {L(1), S("a")}, R"(Type: type error: cannot compare Long(1) with Str("a"))"},
  });
}

// Whether a count is given helps select the aggregate: sample must have one, avg and count must
// not, and a mismatch reads as an unknown aggregate. With foo, the unknown name is reported ahead
// of the sealed value.
TEST(AggregateTest, NamesAndCounts) {
  check({
      {"sample", {}, k3123, "Unsupported: unsupported: unknown aggregate (sample \u2026)"},
      {"avg", 2, k3123, "Unsupported: unsupported: unknown aggregate (avg \u2026)"},
      {"count", 1, k3123, "Unsupported: unsupported: unknown aggregate (count \u2026)"},
      {"Count", {}, k3123, "Unsupported: unsupported: unknown aggregate (Count \u2026)"},
      {"foo", {}, {SEAL(5)}, "Unsupported: unsupported: unknown aggregate (foo \u2026)"},
  });
}

// Aggregates that need the contents of values fail on the first sealed one, hence class 5 and not
// 6 in the error. sample goes on working where min fails, so the two are not interchangeable for
// such groups.
TEST(AggregateTest, SealedValues) {
  const std::vector<Value> group = {L(2), SEAL(5), L(1), SEAL(6), L(2)};
  const std::string unreadable = "Unreadable: protection class 5 is not readable without its key";
  check({
      {"max", {}, group, unreadable},
      {"min", {}, group, unreadable},
      {"sum", {}, group, unreadable},
      {"avg", {}, group, unreadable},
      {"median", {}, group, unreadable},
      {"variance", {}, group, unreadable},
      {"stddev", {}, group, unreadable},
      {"max", -1, group, unreadable},  // before the count is examined
      {"avg", 2, group, unreadable},
      {"count", {}, group, "One(Long(5))"},
      {"count-distinct", {}, group, "One(Long(4))"},
      // Sorted by the total order of values: every Long before every Sealed.
      {"distinct", {}, group,
       "Set([Long(1), Long(2), Sealed(Sealed { class: EntityId(5), epoch: 1, vtype: Long, body: "
       "[1] }), Sealed(Sealed { class: EntityId(6), epoch: 1, vtype: Long, body: [1] })])"},
      {"distinct", {}, {S("a"), SEAL(5), L(1)},
       R"(Set([Long(1), Str("a"), Sealed(Sealed { class: EntityId(5), epoch: 1, vtype: Long, body: [1] })]))"},
      {"sample", 1, group, "List([Long(1)])"},
  });
}

// The first two values are comparable but out of order, so a sort that moved values before finding
// the error would return 1, 3 instead of 3, 1.
TEST(AggregateTest, SortValuesLeavesTheListOnFailure) {
  std::vector<Value> values = {L(3), L(1), S("a"), L(0)};
  auto r = sort_values(values);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), R"(type error: cannot compare Long(1) with Str("a"))");
  EXPECT_EQ(vornix_core::debug_values(values), R"([Long(3), Long(1), Str("a"), Long(0)])");

  std::vector<Value> numbers = {D(1.0), L(0), I(1), L(1), R(1)};
  ASSERT_TRUE(sort_values(numbers));
  EXPECT_EQ(vornix_core::debug_values(numbers),
            "[Long(0), Double(TotalF64(1.0)), Instant(1), Long(1), Ref(EntityId(1))]");
}

TEST(AggregateTest, AsF64) {
  EXPECT_EQ(*as_f64(L(3)), 3.0);
  // 2^63 - 1 has no exact double and rounds up to 2^63, so large Longs lose low bits here.
  EXPECT_EQ(*as_f64(L(kMax)), 9.223372036854776e18);
  // Compared as bits because -0.0 == 0.0 holds, and a lost sign would pass an ordinary comparison.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*as_f64(D(-0.0))), std::uint64_t{1} << 63);
  EXPECT_EQ(as_f64(I(3)).error().to_string(), "type error: aggregate requires numbers");
  EXPECT_EQ(as_f64(R(3)).error().to_string(), "type error: aggregate requires numbers");
}

// The result the definition gives, computed the slow way: keep each value unequal to every value
// kept so far, check adjacent pairs, then insertion-sort (stable).
QueryResult<std::vector<Value>> reference_distinct(const std::vector<Value>& values) {
  std::vector<Value> kept;
  for (const Value& v : values) {
    bool seen = false;
    // Uses ==, so Long 1 and Double 1.0 are both kept; builtins::compare would merge them.
    for (const Value& k : kept) seen = seen || k == v;
    if (!seen) kept.push_back(v);
  }
  // Decided once for the whole list: a single sealed value moves every comparison to operator<,
  // which needs no comparability check.
  bool any_sealed = false;
  for (const Value& v : kept) any_sealed = any_sealed || v.is_sealed();
  auto less = [&](const Value& a, const Value& b) {
    if (any_sealed) return a < b;
    // Dereferences without a test, so the neighbour check below must pass before the sort calls
    // this. That check sees neighbours while the sort compares further pairs, so it relies on
    // comparability carrying over from one pair to the next.
    return *builtins::compare(a, b) < 0;
  };
  if (!any_sealed) {
    // Has to run before the sort, because input order decides which pair the error names. Lists of
    // zero or one value have nothing to compare.
    for (std::size_t i = 1; i < kept.size(); ++i) {
      auto c = builtins::compare(kept[i - 1], kept[i]);
      if (!c) return std::unexpected(c.error());
    }
  }
  // Moves a value left while it is strictly less than its neighbour; stopping at a tie keeps the
  // sort stable.
  for (std::size_t i = 1; i < kept.size(); ++i) {
    for (std::size_t j = i; j > 0 && less(kept[j], kept[j - 1]); --j) std::swap(kept[j], kept[j - 1]);
  }
  return kept;
}

TEST(AggregateTest, DistinctAgreesWithQuadraticReference) {
  std::mt19937_64 rng(20260101);
  // Draws from 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest 64-bit value.
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  // Numbers that compare equal across kinds, both zeros and NaNs with several payloads and signs.
  auto number = [&]() -> Value {
    std::int64_t x = static_cast<std::int64_t>(pick(4)) - 1;
    switch (pick(7)) {
      case 0: return L(x);
      case 1: return D(static_cast<double>(x));
      case 2: return D(x + 0.5);
      case 3: return I(x);
      case 4: return R(static_cast<std::uint64_t>(x + 1));
      case 5: return D(-0.0);
      // Two signs times three low payloads give six NaN bit patterns, to check which NaNs count as
      // the same value.
      default: return D(std::bit_cast<double>((pick(2) << 63) | 0x7FF8000000000000 | pick(3)));
    }
  };
  auto other = [&]() -> Value {
    switch (pick(4)) {
      case 0: return S(std::string(1, static_cast<char>('a' + pick(3))));
      case 1: return SEAL(5 + pick(2), {static_cast<std::uint8_t>(pick(2))});
      case 2: return B(pick(2) == 1);
      default: return K(pick(3));
    }
  };
  int failures = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<Value> values(pick(9));
    // Mostly numbers alone; sometimes another kind, which either fails the comparison check or,
    // when sealed, switches to the total order of values.
    bool mixed = pick(4) == 0;
    for (Value& v : values) v = mixed && pick(4) == 0 ? other() : number();

    auto expected = reference_distinct(values);
    auto got = distinct_sorted(values);
    // Stops the test on a mismatch, because the lines below dereference one result on the strength
    // of the other.
    ASSERT_EQ(got.has_value(), expected.has_value()) << vornix_core::debug_values(values);
    if (!expected) {
      failures++;
      EXPECT_EQ(got.error(), expected.error());
      continue;
    }
    EXPECT_EQ(*got, *expected) << vornix_core::debug_values(values);

    auto count = apply("count-distinct", std::nullopt, values);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->get_if<AggregateValue::One>()->value, L(static_cast<std::int64_t>(expected->size())));
    auto distinct = apply("distinct", std::nullopt, values);
    ASSERT_TRUE(distinct);
    EXPECT_EQ(distinct->get_if<AggregateValue::Set>()->values, *expected);
  }
  EXPECT_GT(failures, 0);  // the error path was exercised too
}

// The distinct values of a list already sorted stably: in each run of values that compare equal,
// the first occurrence of each value. Linear apart from the runs, for lists too long for
// reference_distinct.
std::vector<Value> distinct_of_sorted(const std::vector<Value>& sorted) {
  std::vector<Value> kept;
  std::size_t run = 0;  // where the current run starts in `kept`
  for (const Value& v : sorted) {
    // Comparing with the last kept value is enough, because sorted input keeps ties together. For
    // 1, 1.0, 1, 2 the run starts at 0, the Double is added, the second Long 1 is found in the
    // run, and 2 moves run to 2. The values must be comparable, or the dereference has nothing to
    // give.
    if (!kept.empty() && *builtins::compare(kept.back(), v) != 0) run = kept.size();
    if (std::find(kept.begin() + static_cast<std::ptrdiff_t>(run), kept.end(), v) == kept.end()) {
      kept.push_back(v);
    }
  }
  return kept;
}

// Lists take different sorting paths by size (switch-overs at 1024 and at 65536, from where a list
// of one kind is first split into buckets on its top bits) and by whether their values are all of
// one kind.
TEST(AggregateTest, LargeListsSortAsTheComparisonSortDoes) {
  std::mt19937_64 rng(7);
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  // A random shift of 0 to 63 bits spreads the draws over small and large magnitudes; the sign
  // survives because a signed right shift copies it.
  auto any_int = [&]() { return static_cast<std::int64_t>(rng()) >> pick(64); };
  // Each generator yields values of one comparable kind, with repeats and with values that compare
  // equal without being equal, so that stability shows.
  const std::vector<std::pair<const char*, std::function<Value()>>> kinds = {
      {"integers",
       [&]() -> Value {
         std::int64_t x = pick(3) == 0 ? any_int() : static_cast<std::int64_t>(pick(50)) - 25;
         switch (pick(3)) {
           case 0: return L(x);
           case 1: return I(x);
           // Refs are unsigned, so a negative draw becomes a Long instead of wrapping to a huge
           // id.
           default: return x >= 0 ? R(static_cast<std::uint64_t>(x)) : L(x);
         }
       }},
      // One bucket of the first split holds nearly all values and needs an odd number of passes.
      {"clustered integers",
       [&]() -> Value { return pick(100) == 0 ? L(std::int64_t{1} << 40) : L(static_cast<std::int64_t>(pick(1 << 24))); }},
      {"doubles",
       [&]() -> Value {
         switch (pick(4)) {
           case 0: return D(std::bit_cast<double>(rng()));  // any bits: NaNs, infinities, zeros
           case 1: return D(pick(2) ? 0.0 : -0.0);
           default: return D(static_cast<double>(pick(40)) / 4 - 5);
         }
       }},
      {"numbers", [&]() -> Value { return pick(2) ? L(static_cast<std::int64_t>(pick(20))) : D(pick(40) / 2.0); }},
      {"booleans", [&]() -> Value { return B(pick(2) == 1); }},
      {"keywords", [&]() -> Value { return K(pick(3) ? pick(100) : rng()); }},
      {"uuids", [&]() -> Value { return U(pick(2) ? pick(3) : rng(), pick(2) ? pick(3) : rng()); }},
      {"strings", [&]() -> Value { return S(std::to_string(pick(300))); }},
  };
  for (const auto& [label, make] : kinds) {
    for (std::size_t n : {1, 2, 255, 256, 1000, 1023, 1024, 1025, 5000, 65535, 65536, 140000}) {
      std::vector<Value> values(n);
      for (Value& v : values) v = make();
      std::vector<Value> expected = values;
      // An unstable sort could put 1 and 1.0 in either order, and the equality check below tells
      // them apart.
      std::stable_sort(expected.begin(), expected.end(),
                       [](const Value& a, const Value& b) { return *builtins::compare(a, b) < 0; });
      std::vector<Value> got = values;
      ASSERT_TRUE(sort_values(got));
      EXPECT_EQ(got, expected) << label << " " << n;
      auto median = apply("median", std::nullopt, values);
      ASSERT_TRUE(median);
      // The lower-middle rule again: n = 256 gives index 127. Reading it from the stable order
      // also fixes which of several ties is returned.
      EXPECT_EQ(median->get_if<AggregateValue::One>()->value, expected[(n - 1) / 2]) << label << " " << n;

      {
        // The quadratic model would be far too slow at 140000 values. It takes the raw list, while
        // the linear one must be given the sorted list. The vector branch converts to a
        // QueryResult, so the check below fits both.
        auto reference = n <= 1025 ? reference_distinct(values) : distinct_of_sorted(expected);
        ASSERT_TRUE(reference);
        auto distinct = distinct_sorted(values);
        ASSERT_TRUE(distinct);
        EXPECT_EQ(*distinct, *reference) << label << " " << n;
        auto count = apply("count-distinct", std::nullopt, values);
        ASSERT_TRUE(count);
        EXPECT_EQ(count->get_if<AggregateValue::One>()->value,
                  L(static_cast<std::int64_t>(reference->size())))
            << label << " " << n;
        // Booleans or a list of one have fewer than three distinct values, and the answers are
        // then shorter.
        std::size_t take = std::min<std::size_t>(3, reference->size());
        auto smallest = apply("min", 3, values);
        auto largest = apply("max", 3, values);
        ASSERT_TRUE(smallest && largest);
        EXPECT_EQ(smallest->get_if<AggregateValue::List>()->values,
                  std::vector<Value>(reference->begin(), reference->begin() + take));
        // The largest values come back ascending, so they are the tail of the reference read
        // forwards.
        EXPECT_EQ(largest->get_if<AggregateValue::List>()->values,
                  std::vector<Value>(reference->end() - take, reference->end()));
      }
    }
  }
}

// Small counts over values all of one kind are taken in one pass without sorting (counts up to 32);
// larger counts, mixed kinds and sealed values take the sorting path. Both must give the n least
// (or greatest) distinct values of the definition.
TEST(AggregateTest, CountedMinMaxSampleAgreeWithReference) {
  std::mt19937_64 rng(99);
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  // Each generator draws from `spread` distinct values, so repeats and ties are common when it is
  // small and n often exceeds the number of distinct values.
  const std::vector<std::pair<const char*, std::function<Value(std::uint64_t)>>> kinds = {
      {"longs", [&](std::uint64_t spread) { return L(static_cast<std::int64_t>(pick(spread)) - 20); }},
      {"extreme longs", [&](std::uint64_t) { return L(pick(2) ? kMax : std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(pick(3))); }},
      {"doubles",
       [&](std::uint64_t spread) {
         return pick(8) == 0 ? D(std::bit_cast<double>(rng())) : D(static_cast<double>(pick(spread)) / 2 - 3);
       }},
      {"zeros and NaNs", [&](std::uint64_t) { return D(pick(2) ? (pick(2) ? 0.0 : -0.0) : kNaN); }},
      {"instants", [&](std::uint64_t spread) { return I(static_cast<std::int64_t>(pick(spread))); }},
      {"refs", [&](std::uint64_t spread) { return R(pick(spread)); }},
      {"high refs", [&](std::uint64_t spread) { return R(pick(spread) | (pick(4) == 0 ? std::uint64_t{1} << 63 : 0)); }},
      {"booleans", [&](std::uint64_t) { return B(pick(2) == 1); }},
      {"keywords", [&](std::uint64_t spread) { return K(pick(spread)); }},
      {"longs and doubles", [&](std::uint64_t spread) { return pick(2) ? L(static_cast<std::int64_t>(pick(spread))) : D(static_cast<double>(pick(spread))); }},
      {"strings", [&](std::uint64_t spread) { return S(std::to_string(pick(spread))); }},
  };
  for (const auto& [label, make] : kinds) {
    for (std::size_t size : {1, 2, 31, 32, 33, 200}) {
      for (std::uint64_t spread : {3, 40, 1000}) {
        std::vector<Value> values(size);
        for (Value& v : values) v = make(spread);
        // A value of another kind as the last one sends the pass back to the sorting path.
        std::vector<Value> tail_mixed = values;
        // For the generators of Doubles 0.5 is just one more value of the same kind, so the change
        // of kind is tested by other generators.
        tail_mixed.push_back(D(0.5));
        for (const std::vector<Value>* list : {&values, &tail_mixed}) {
          auto reference = reference_distinct(*list);
          // 31, 32 and 33 straddle the one-pass limit, and 1000 exceeds the longest list, which
          // has 201 values.
          for (std::int64_t n : {0, 1, 2, 10, 31, 32, 33, 1000}) {
            if (!reference) {  // high refs are not numbers: the mixed tail cannot be compared
              // The failure is expected for n = 0 too, so asking for no values must not skip the
              // comparison check.
              for (const char* name : {"min", "sample", "max"}) {
                auto got = apply(name, n, *list);
                ASSERT_FALSE(got) << name << " " << n << " " << label;
                EXPECT_EQ(got.error(), reference.error()) << name << " " << n << " " << label;
              }
              continue;
            }
            std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), reference->size());
            const std::vector<Value> least(reference->begin(), reference->begin() + static_cast<std::ptrdiff_t>(take));
            const std::vector<Value> greatest(reference->end() - static_cast<std::ptrdiff_t>(take), reference->end());
            // sample shares the expectation of min: it is not random but returns the n least
            // distinct values.
            for (const auto& [name, expected] :
                 {std::pair{"min", &least}, std::pair{"sample", &least}, std::pair{"max", &greatest}}) {
              auto got = apply(name, n, *list);
              ASSERT_TRUE(got) << name << " " << n << " " << label;
              EXPECT_EQ(got->get_if<AggregateValue::List>()->values, *expected)
                  << name << " " << n << " " << label << " " << vornix_core::debug_values(*list);
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vornix_query::aggregate
