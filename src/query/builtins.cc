/*
 * Runs the functions and predicates built into queries. A table sorted by name maps each one to a
 * plain function that takes the name as called and the arguments; call finds the entry and runs
 * it, while native hands out the pointer so that one lookup can serve repeated calls. Each
 * function checks its own arguments and answers with a Test, a Scalar or an error. Small helpers,
 * some of them templates over a condition, let several names share one body. No state is kept
 * between calls.
 */
#include "query/builtins.h"


#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/text.h"
#include "core/unicode.h"

namespace vornix_query::builtins {

using vornix_core::Bytes;
using vornix_core::EntityId;
using vornix_core::Instant;
using vornix_core::KeywordId;
using vornix_core::Sealed;
using vornix_core::Str;
using vornix_core::TotalF64;
using vornix_core::Uuid;
using vornix_core::Value;

namespace {

using Args = std::span<const Value>;
using Result = QueryResult<CallResult>;

// Has no positive counterpart in 64 bits, so dividing it by -1 or negating it must be caught
// before the operation.
constexpr std::int64_t kMinLong = std::numeric_limits<std::int64_t>::min();

// The three messages of the table, each naming the function as called.
QueryError wrong_count(std::string_view name) {
  return QueryError::Arity{"wrong number of arguments to " + std::string(name)};
}
QueryError type_error(std::string_view name, Args args) {
  return QueryError::Type{std::string(name) + " cannot be applied to " +
                          vornix_core::debug_values(args)};
}
QueryError overflowed(std::string_view name) {
  return QueryError::Type{std::string(name) + " overflowed"};
}
QueryError division_by_zero() { return QueryError::Type{"division by zero"}; }

Result test(bool b) { return CallResult{CallResult::Test{b}}; }
Result scalar(Value v) { return CallResult{CallResult::Scalar{std::move(v)}}; }

const std::int64_t* long_of(const Value& v) { return v.get_if<std::int64_t>(); }

// The count is tested before the type, so inc without arguments is an arity error and inc of a
// string a type error.
QueryResult<std::int64_t> one_long(std::string_view name, Args args) {
  if (args.size() != 1) return std::unexpected(wrong_count(name));
  if (const std::int64_t* x = long_of(args[0])) return *x;
  return std::unexpected(type_error(name, args));
}

// Doubles are refused and not converted: quot of 7.0 and 2 is a type error.
QueryResult<std::pair<std::int64_t, std::int64_t>> two_longs(std::string_view name, Args args) {
  if (args.size() != 2) return std::unexpected(wrong_count(name));
  const std::int64_t* a = long_of(args[0]);
  const std::int64_t* b = long_of(args[1]);
  if (!a || !b) return std::unexpected(type_error(name, args));
  return std::pair{*a, *b};
}

// The string at `pos`; nothing when it is missing or not a string.
std::optional<std::string_view> string_arg(Args args, std::size_t pos) {
  // Callers cannot tell a missing argument from one of another type, so both end in their type
  // error.
  if (pos >= args.size()) return std::nullopt;
  if (const Str* s = args[pos].get_if<Str>()) return s->view();
  return std::nullopt;
}

// --- arithmetic --------------------------------------------------------------------------------

enum class Op { Add, Sub, Mul };

// Returns true on overflow, like the builtins it wraps, and leaves the wrapped result in *out;
// callers must test the answer before they use it.
bool checked(Op op, std::int64_t a, std::int64_t b, std::int64_t* out) {
  switch (op) {
    case Op::Add: return __builtin_add_overflow(a, b, out);
    case Op::Sub: return __builtin_sub_overflow(a, b, out);
    case Op::Mul: return __builtin_mul_overflow(a, b, out);
  }
  return true;
}

// Doubles raise no overflow error here: a result too large becomes an infinity.
double apply(Op op, double a, double b) {
  switch (op) {
    case Op::Add: return a + b;
    case Op::Sub: return a - b;
    case Op::Mul: return a * b;
  }
  return 0;
}

// Left to right; the accumulator stays a Long while no Double takes part.
Result fold_numeric(std::string_view name, Op op, Args args) {
  if (args.empty()) return std::unexpected(wrong_count(name));
  bool is_double = false;
  std::int64_t li = 0;
  double ld = 0;
  if (const std::int64_t* x = long_of(args[0])) {
    li = *x;
  } else if (const TotalF64* d = args[0].get_if<TotalF64>()) {
    is_double = true;
    ld = d->value;
  } else {
    return std::unexpected(type_error(name, args));
  }
  // Comes after the type check, so a lone number is returned unchanged and a lone string is still
  // refused.
  if (args.size() == 1) return scalar(args[0]);
  for (const Value& v : args.subspan(1)) {
    if (const std::int64_t* x = long_of(v)) {
      if (is_double) {
        ld = apply(op, ld, static_cast<double>(*x));
      } else if (checked(op, li, *x, &li)) {
        return std::unexpected(overflowed(name));
      }
    } else if (const TotalF64* d = v.get_if<TotalF64>()) {
      // The first Double turns the running Long into a Double for good: for 1, 2, 0.5, 3 the total
      // goes 1, 3, 3.5, 6.5. Overflow is checked only before that point, so the order of the
      // arguments can decide whether the sum of large Longs fails.
      if (!is_double) {
        ld = static_cast<double>(li);
        is_double = true;
      }
      ld = apply(op, ld, d->value);
    } else {
      return std::unexpected(type_error(name, args));
    }
  }
  return scalar(is_double ? Value::make_double(ld) : Value::make_long(li));
}

Result add(std::string_view name, Args args) { return fold_numeric(name, Op::Add, args); }
Result multiply(std::string_view name, Args args) { return fold_numeric(name, Op::Mul, args); }
Result subtract(std::string_view name, Args args) {
  // Negation is computed as 0 - x, which brings the overflow check for the smallest Long with it.
  // Without this case the fold would return a single argument unchanged.
  if (args.size() == 1) {
    const Value pair[] = {Value::make_long(0), args[0]};
    return fold_numeric(name, Op::Sub, pair);
  }
  return fold_numeric(name, Op::Sub, args);
}

// Two Longs that divide evenly stay a Long, anything else becomes a Double: 6 by 3 gives 2, 7 by 2
// gives 3.5.
Result divide(std::string_view name, Args args) {
  if (args.size() != 2) return std::unexpected(wrong_count(name));
  const std::int64_t* a = long_of(args[0]);
  const std::int64_t* b = long_of(args[1]);
  if (a && b) {
    // Applies to two Longs only; once a Double takes part, the floating-point division below
    // decides the result.
    if (*b == 0) return std::unexpected(division_by_zero());
    // The one exact quotient that does not fit; C++ leaves it undefined.
    if (*a == kMinLong && *b == -1) return std::unexpected(overflowed(name));
    // Both checks above must come first, since % is undefined for a zero divisor and for the
    // smallest Long with -1.
    if (*a % *b == 0) return scalar(Value::make_long(*a / *b));
  }
  auto x = as_num(args[0]);
  auto y = as_num(args[1]);
  if (!x || !y) return std::unexpected(type_error(name, args));
  return scalar(Value::make_double(x->as_double() / y->as_double()));
}

Result quot(std::string_view name, Args args) {
  auto ab = two_longs(name, args);
  if (!ab) return std::unexpected(std::move(ab.error()));
  auto [a, b] = *ab;
  if (b == 0) return std::unexpected(division_by_zero());
  if (a == kMinLong && b == -1) return std::unexpected(overflowed(name));
  // Rounds towards zero: -7 by 2 gives -3.
  return scalar(Value::make_long(a / b));
}

// Truncated remainder; any number divided by -1 leaves 0 (C++ leaves kMinLong % -1 undefined).
std::int64_t truncated_rem(std::int64_t a, std::int64_t b) { return b == -1 ? 0 : a % b; }

// The remainder takes the sign of the dividend: -7 by 2 gives -1. There is no overflow case,
// because truncated_rem answers a divisor of -1 itself.
Result rem(std::string_view name, Args args) {
  auto ab = two_longs(name, args);
  if (!ab) return std::unexpected(std::move(ab.error()));
  auto [a, b] = *ab;
  if (b == 0) return std::unexpected(division_by_zero());
  return scalar(Value::make_long(truncated_rem(a, b)));
}

// The result is never negative, whatever the sign of the divisor: -7 by 3 and -7 by -3 both give
// 2, and 7 by -3 gives 1.
Result mod(std::string_view name, Args args) {
  auto ab = two_longs(name, args);
  if (!ab) return std::unexpected(std::move(ab.error()));
  auto [a, b] = *ab;
  if (b == 0) return std::unexpected(division_by_zero());
  std::int64_t r = truncated_rem(a, b);
  if (r < 0) {
    // |b| may be 2^63; since |r| < |b| the sum lies in [0, 2^63) and is computed unsigned.
    std::uint64_t abs_b = b < 0 ? 0 - static_cast<std::uint64_t>(b) : static_cast<std::uint64_t>(b);
    // For -7 by 3, r is -1, which as unsigned is 2^64-1; adding 3 wraps round to 2.
    r = static_cast<std::int64_t>(static_cast<std::uint64_t>(r) + abs_b);
  }
  return scalar(Value::make_long(r));
}

Result inc(std::string_view name, Args args) {
  auto x = one_long(name, args);
  if (!x) return std::unexpected(std::move(x.error()));
  std::int64_t r;
  // The largest Long plus one is reported as an error and does not wrap to the smallest.
  if (__builtin_add_overflow(*x, 1, &r)) return std::unexpected(overflowed(name));
  return scalar(Value::make_long(r));
}

Result dec(std::string_view name, Args args) {
  auto x = one_long(name, args);
  if (!x) return std::unexpected(std::move(x.error()));
  std::int64_t r;
  if (__builtin_sub_overflow(*x, 1, &r)) return std::unexpected(overflowed(name));
  return scalar(Value::make_long(r));
}

Result abs_fn(std::string_view name, Args args) {
  // A wrong number of arguments falls through to the type error at the end, unlike in inc and dec.
  if (args.size() == 1) {
    if (const std::int64_t* x = long_of(args[0])) {
      if (*x == kMinLong) return std::unexpected(overflowed(name));
      return scalar(Value::make_long(*x < 0 ? -*x : *x));
    }
    if (const TotalF64* d = args[0].get_if<TotalF64>()) {
      // Clearing the sign bit also makes a negative NaN positive.
      std::uint64_t bits = d->bits() & ~(std::uint64_t{1} << 63);
      return scalar(Value::make_double(std::bit_cast<double>(bits)));
    }
  }
  return std::unexpected(type_error(name, args));
}

// --- ordering ----------------------------------------------------------------------------------

// The first of equal values wins: a later value replaces the current one only when it compares
// strictly in the wanted direction.
Result extreme(std::string_view name, Args args, std::strong_ordering wanted) {
  if (args.empty()) return std::unexpected(wrong_count(name));
  // Scanned before the loop so that a sealed value is reported even when an earlier pair cannot be
  // compared, and also when it is the only argument, which the loop would never look at.
  if (const Sealed* s = first_sealed(args)) return std::unexpected(QueryError::Unreadable{s->class_id});
  std::size_t best = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto c = compare(args[i], args[best]);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c == wanted) best = i;
  }
  return scalar(args[best]);
}

Result min_fn(std::string_view name, Args args) {
  return extreme(name, args, std::strong_ordering::less);
}
Result max_fn(std::string_view name, Args args) {
  return extreme(name, args, std::strong_ordering::greater);
}

// Every adjacent pair must satisfy `holds`; a sealed value makes the answer false, any other
// comparison failure is returned.
template <bool (*holds)(std::strong_ordering)>
Result chain(std::string_view, Args args) {
  // With no argument or just one there is no pair and the answer is true. The first pair that
  // fails ends the walk, so < over 2, 1, "a" is false and the string is never compared.
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto c = compare(args[i - 1], args[i]);
    if (!c) {
      if (c.error().is<QueryError::Unreadable>()) return test(false);
      return std::unexpected(std::move(c.error()));
    }
    if (!holds(*c)) return test(false);
  }
  return test(true);
}

// Named functions, so that each can be a template argument of chain and every operator gets a
// function of the table's type.
bool is_lt(std::strong_ordering c) { return c < 0; }
bool is_gt(std::strong_ordering c) { return c > 0; }
bool is_le(std::strong_ordering c) { return c <= 0; }
bool is_ge(std::strong_ordering c) { return c >= 0; }

// Whether every adjacent pair compares equal; a pair that cannot be compared is unequal.
bool all_adjacent_equal(Args args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto c = compare(args[i - 1], args[i]);
    if (!c || *c != 0) return false;
  }
  return true;
}

Result equal_fn(std::string_view, Args args) {
  // Checked first because a lone sealed argument forms no pair and would otherwise count as equal
  // to itself.
  if (first_sealed(args)) return test(false);
  return test(all_adjacent_equal(args));
}

Result not_equal_fn(std::string_view, Args args) {
  // Not the plain negation of equal_fn: with a sealed argument both answer false, and with fewer
  // than two arguments nothing can differ. One unequal neighbour is enough, so 1, 1, 2 gives true.
  if (first_sealed(args) || args.size() < 2) return test(false);
  return test(!all_adjacent_equal(args));
}

// --- predicates --------------------------------------------------------------------------------

template <bool (*holds)(std::int64_t)>
Result long_predicate(std::string_view name, Args args) {
  // A wrong count or a value that is not a Long is an error here, while bool_predicate answers
  // false.
  auto x = one_long(name, args);
  if (!x) return std::unexpected(std::move(x.error()));
  return test(holds(*x));
}

// Compared with 0 and not with 1, because x % 2 is -1 for a negative odd number.
bool is_odd(std::int64_t x) { return x % 2 != 0; }
bool is_even(std::int64_t x) { return x % 2 == 0; }
bool is_zero(std::int64_t x) { return x == 0; }
bool is_pos(std::int64_t x) { return x > 0; }
bool is_neg(std::int64_t x) { return x < 0; }

// Never fails: a wrong count or a value that is not a boolean is neither true nor false, so both
// predicates answer false.
template <bool kWanted>
Result bool_predicate(std::string_view, Args args) {
  if (args.size() != 1) return test(false);
  const bool* b = args[0].get_if<bool>();
  return test(b && *b == kWanted);
}

Result identity(std::string_view name, Args args) {
  if (args.size() != 1) return std::unexpected(wrong_count(name));
  return scalar(args[0]);
}

// --- strings -----------------------------------------------------------------------------------

Result str_fn(std::string_view, Args args) {
  std::string out;
  // Without arguments the result is the empty string.
  for (const Value& v : args) out += value_to_display(v);
  return scalar(Value::make_str(out));
}

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character. "é" is C3 A9
// and so counts once.
bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Byte offset of the character at index `chars`, or s.size() when the string is shorter.
std::size_t char_offset(std::string_view s, std::uint64_t chars) {
  // For "aéb" and index 2, the lead bytes at 0 and 1 bring `chars` down to 0, the continuation
  // byte at 2 is skipped, and the lead byte at 3 is the answer.
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if (is_lead_byte(s[i])) {
      if (chars == 0) return i;
      --chars;
    }
  }
  return s.size();
}

// Counts characters, not bytes, and looks at the first argument only.
Result count_fn(std::string_view name, Args args) {
  auto s = string_arg(args, 0);
  if (!s) return std::unexpected(type_error(name, args));
  std::uint64_t n = static_cast<std::uint64_t>(std::count_if(s->begin(), s->end(), is_lead_byte));
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(QueryError::Type{"count overflowed"});
  }
  return scalar(Value::make_long(static_cast<std::int64_t>(n)));
}

// A non-negative Long at `pos`.
std::optional<std::int64_t> long_arg(Args args, std::size_t pos) {
  if (pos >= args.size()) return std::nullopt;
  const std::int64_t* x = long_of(args[pos]);
  // A negative number is treated like a missing one, so the casts to unsigned in subs cannot wrap.
  if (!x || *x < 0) return std::nullopt;
  return *x;
}

// Takes the characters from start up to but not including end: "hello" with 1 and 3 gives "el".
// Positions past the end are clamped, so 3 and 99 give "lo".
Result subs(std::string_view name, Args args) {
  auto s = string_arg(args, 0);
  auto start = long_arg(args, 1);
  if (!s || !start) return std::unexpected(type_error(name, args));
  std::size_t from = char_offset(*s, static_cast<std::uint64_t>(*start));
  std::size_t to = s->size();
  if (args.size() >= 3) {
    auto end = long_arg(args, 2);
    if (!end) return std::unexpected(type_error(name, args));
    // An end at or before the start gives an empty string, not an error.
    if (*end <= *start) return scalar(Value::make_str(""));
    to = char_offset(*s, static_cast<std::uint64_t>(*end));
  }
  // Reached when start lies at or past the end of the string, where both offsets are s->size().
  if (from >= to) return scalar(Value::make_str(""));
  return scalar(Value::make_str(s->substr(from, to - from)));
}

template <bool kUpper>
Result change_case(std::string_view name, Args args) {
  auto s = string_arg(args, 0);
  if (!s) return std::unexpected(type_error(name, args));
  return scalar(Value::make_str(kUpper ? vornix_core::to_upper_case(*s) : vornix_core::to_lower_case(*s)));
}

// The first argument is the text and the second what is looked for in it; an empty second string
// satisfies all three conditions. Arguments after the second are ignored.
template <bool (*holds)(std::string_view, std::string_view)>
Result string_predicate(std::string_view name, Args args) {
  auto a = string_arg(args, 0);
  auto b = string_arg(args, 1);
  if (!a || !b) return std::unexpected(type_error(name, args));
  return test(holds(*a, *b));
}

bool starts_with(std::string_view a, std::string_view b) { return a.starts_with(b); }
bool ends_with(std::string_view a, std::string_view b) { return a.ends_with(b); }
bool includes(std::string_view a, std::string_view b) { return a.find(b) != std::string_view::npos; }

// --- the table ---------------------------------------------------------------------------------

using Fn = Result (*)(std::string_view, Args);
// The function is handed the name at each call, so a shared body such as fold_numeric can report
// the operator that was used.
struct Entry {
  std::string_view name;
  Fn fn;
};

// Sorted by name for binary search.
constexpr std::array<Entry, 36> kTable = {{
    {"!=", not_equal_fn},
    {"*", multiply},
    {"+", add},
    {"-", subtract},
    {"/", divide},
    {"<", chain<is_lt>},
    {"<=", chain<is_le>},
    {"=", equal_fn},
    {"==", equal_fn},
    {">", chain<is_gt>},
    {">=", chain<is_ge>},
    {"abs", abs_fn},
    {"count", count_fn},
    {"dec", dec},
    {"ends-with?", string_predicate<ends_with>},
    {"even?", long_predicate<is_even>},
    {"false?", bool_predicate<false>},
    {"identity", identity},
    {"inc", inc},
    {"includes?", string_predicate<includes>},
    {"lower-case", change_case<false>},
    {"max", max_fn},
    {"min", min_fn},
    {"mod", mod},
    {"neg?", long_predicate<is_neg>},
    {"not=", not_equal_fn},
    {"odd?", long_predicate<is_odd>},
    {"pos?", long_predicate<is_pos>},
    {"quot", quot},
    {"rem", rem},
    {"starts-with?", string_predicate<starts_with>},
    {"str", str_fn},
    {"subs", subs},
    {"true?", bool_predicate<true>},
    {"upper-case", change_case<true>},
    {"zero?", long_predicate<is_zero>},
}};

constexpr bool by_name(const Entry& a, const Entry& b) { return a.name < b.name; }
// find relies on this order; an entry put in the wrong place stops the build, where otherwise some
// names would silently not be found.
static_assert(std::is_sorted(kTable.begin(), kTable.end(), by_name));

const Entry* find(std::string_view name) {
  // The probe's null function is never called, as by_name compares names only.
  auto it = std::lower_bound(kTable.begin(), kTable.end(), Entry{name, nullptr}, by_name);
  // lower_bound gives the first name not less than the one sought, so "mix" lands on "mod"; the
  // equality test turns that into a miss.
  return it != kTable.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

QueryResult<CallResult> call(std::string_view name, std::span<const Value> args) {
  // Arity and type errors come from the function itself; only an unknown name is reported as
  // Unsupported.
  if (const Entry* e = find(name)) return e->fn(name, args);
  return std::unexpected(
      QueryError::Unsupported{"unknown function or predicate " + std::string(name)});
}

bool is_native(std::string_view name) { return find(name) != nullptr; }

// Null for an unknown name. The table is constant, so the pointer stays usable; the caller must
// pass the name itself, since error messages are built from it.
Native native(std::string_view name) {
  const Entry* e = find(name);
  return e ? e->fn : nullptr;
}

// The text that str joins together: strings come out without quotes, and ids as numbers because no
// database is at hand to name them.
std::string value_to_display(const Value& v) {
  struct Display {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t x) const { return std::to_string(x); }
    std::string operator()(TotalF64 d) const {
      // NaN and the infinities have no digits to lay out, so they are answered before
      // shortest_digits is asked.
      if (std::isnan(d.value)) return "NaN";
      if (std::isinf(d.value)) return d.value < 0 ? "-inf" : "inf";
      // Shortest round-trip digits, laid out without exponent: the fixed form of a large double
      // would spell out its exact binary value (1e23 as 99999999999999991611392).
      std::string out;
      vornix_core::append_positional(out, vornix_core::shortest_digits(d.value), false);
      return out;
    }
    std::string operator()(Instant t) const { return std::to_string(t.millis); }
    std::string operator()(Uuid u) const {
      std::string out;
      // Each half is padded to 16 digits, giving 32 in all without dashes.
      vornix_core::append_hex(out, u.hi, 16);
      vornix_core::append_hex(out, u.lo, 16);
      return out;
    }
    std::string operator()(KeywordId k) const { return ":kw" + std::to_string(k.id); }
    std::string operator()(const Str& s) const { return std::string(s.view()); }
    std::string operator()(const Bytes& b) const {
      // Two hex digits for each byte: 1 and 255 give [01, ff].
      std::string out = "[";
      bool first = true;
      for (std::uint8_t byte : b.bytes.span()) {
        if (!first) out += ", ";
        first = false;
        vornix_core::append_hex(out, byte, 2);
      }
      out += ']';
      return out;
    }
    std::string operator()(EntityId id) const { return std::to_string(id.value); }
    // A fixed text, so str reveals neither the class nor the type of a sealed value.
    std::string operator()(const Sealed&) const { return "#vornix/redacted"; }
  };
  return std::visit(Display{}, v.data);
}

// Names the kind of result around its content, so a Test of true and a Scalar holding true can be
// told apart.
std::string CallResult::debug() const {
  struct Debug {
    std::string operator()(const Test& t) const {
      return std::string("Test(") + (t.value ? "true" : "false") + ")";
    }
    std::string operator()(const Scalar& s) const { return "Scalar(" + s.value.debug() + ")"; }
    std::string operator()(const Coll& c) const {
      return "Coll(" + vornix_core::debug_values(c.values) + ")";
    }
    std::string operator()(const Rel& r) const {
      std::string out = "Rel([";
      for (std::size_t i = 0; i < r.rows.size(); ++i) {
        // The separator goes before every row but the first, so an empty relation prints as
        // Rel([]).
        if (i) out += ", ";
        out += vornix_core::debug_values(r.rows[i]);
      }
      out += "])";
      return out;
    }
  };
  return std::visit(Debug{}, data);
}

}  // namespace vornix_query::builtins
