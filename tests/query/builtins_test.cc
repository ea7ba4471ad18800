/*
 * Runs the query built-ins on tables of values and compares the outcome, as text, with what is
 * expected. A case passes through check to run, which hands the name and arguments to call and
 * renders either the result or the error. The expected strings therefore fix three things at once:
 * the kind of result, the type of the value in it and the exact wording of errors, so a change to
 * debug or render_error shows up here too. Ordering, display text and the debug form of results
 * have their own loops or direct expectations. The tests share constants only and can run in any
 * order.
 */
#include "query/builtins.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "query/test_values.h"

namespace vornix_query::builtins {
namespace {

using namespace vornix_query::testing;  // NOLINT

const double kInf = std::numeric_limits<double>::infinity();
// A NaN given by its bits, sign bit clear, so that payload and sign are known. Sign matters here:
// compare puts this one above infinity and kNegNaN below the smallest Long.
const double kNaN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
const double kNegNaN = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});
// 2^63, one more than the largest signed 64-bit integer. A Ref holding it has no Long counterpart,
// so arithmetic and comparison reject it where a small Ref such as 10 is accepted.
const std::uint64_t kBigRef = std::uint64_t{1} << 63;

// Folds success and failure into one string, so that a table can list both side by side. Their
// prefixes keep them apart: results start with Scalar( or Test(, errors with a word and a colon
// such as Type: or Arity:.
std::string run(std::string_view name, const std::vector<Value>& args) {
  auto r = call(name, args);
  return r ? r->debug() : render_error(r.error());
}

struct Case {
  const char* name;
  std::vector<Value> args;
  const char* expected;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the rows after a failing one still run. The name and
    // arguments are printed because all rows of a table fail at this same source line.
    EXPECT_EQ(run(c.name, c.args), c.expected)
        << c.name << " " << vornix_core::debug_values(c.args);
  }
}

// Arguments are folded from the left, and the running total's type decides whether a step can
// overflow. {kMax, 1, 1.0} fails, since kMax + 1 is computed on Longs before the double is
// reached, while {0.5, kMax, 1} succeeds, the total being a Double from the start. A single
// argument is still type checked, as the lone "a" shows.
TEST(BuiltinsTest, ArithmeticFolds) {
  // Unary minus takes the same path with a starting value of Long 0, which explains three rows:
  // the error for "a" lists Long(0) as its first operand, -kMin overflows, and 0.0 keeps its
  // positive sign.
  check({
      {"+", {}, "Arity: arity error: wrong number of arguments to +"},
      {"+", {D(1.5)}, "Scalar(Double(TotalF64(1.5)))"},
      {"+", {D(kNegNaN)}, "Scalar(Double(TotalF64(NaN)))"},
      {"+", {L(1)}, "Scalar(Long(1))"},
      {"+", {S("a")}, R"(Type: type error: + cannot be applied to [Str("a")])"},
      {"+", {I(1), L(1)}, "Type: type error: + cannot be applied to [Instant(1), Long(1)]"},
      {"+", {L(1), R(1)}, "Type: type error: + cannot be applied to [Long(1), Ref(EntityId(1))]"},
      {"+", {L(1), L(2), L(3)}, "Scalar(Long(6))"},
      {"+", {L(kMax), L(1)}, "Type: type error: + overflowed"},
      {"+", {L(kMax), L(1), D(1.0)}, "Type: type error: + overflowed"},
      {"+", {L(kMax), D(1.0)}, "Scalar(Double(TotalF64(9.223372036854776e18)))"},
      {"+", {D(0.5), L(kMax), L(1)}, "Scalar(Double(TotalF64(9.223372036854776e18)))"},
      {"*", {L(2), D(3.5)}, "Scalar(Double(TotalF64(7.0)))"},
      {"*", {L(6), L(7)}, "Scalar(Long(42))"},
      {"*", {L(kMin), L(-1)}, "Type: type error: * overflowed"},
      {"*", {L(std::int64_t{1} << 32), L(std::int64_t{1} << 31)}, "Type: type error: * overflowed"},
      {"-", {L(5)}, "Scalar(Long(-5))"},
      {"-", {D(2.0)}, "Scalar(Double(TotalF64(-2.0)))"},
      {"-", {D(0.0)}, "Scalar(Double(TotalF64(0.0)))"},  // 0 - x, not a sign flip
      {"-", {L(10), L(3), L(2)}, "Scalar(Long(5))"},
      {"-", {L(kMin)}, "Type: type error: - overflowed"},
      {"-", {L(kMin), L(1)}, "Type: type error: - overflowed"},
      {"-", {S("a")}, R"(Type: type error: - cannot be applied to [Long(0), Str("a")])"},
      {"-", {}, "Arity: arity error: wrong number of arguments to -"},
  });
}

// Two Longs give a Long when the division is exact (-6 / 3 is -2) and a Double otherwise (7 / 2 is
// 3.5). Zero is an error only as a Long dividing a Long; a double zero or a pair of Instants goes
// through floating point and gives inf. kMin / -1 must be caught apart, because 2^63 does not fit
// in a Long. Unlike +, this operator accepts Instants and small Refs.
TEST(BuiltinsTest, Division) {
  check({
      {"/", {L(7), L(2)}, "Scalar(Double(TotalF64(3.5)))"},
      {"/", {L(-6), L(3)}, "Scalar(Long(-2))"},
      {"/", {L(kMin), L(1)}, "Scalar(Long(-9223372036854775808))"},
      {"/", {L(kMin), L(-1)}, "Type: type error: / overflowed"},
      {"/", {L(1), L(0)}, "Type: type error: division by zero"},
      {"/", {L(1), D(0.0)}, "Scalar(Double(TotalF64(inf)))"},
      {"/", {I(5), I(0)}, "Scalar(Double(TotalF64(inf)))"},
      {"/", {I(10), L(4)}, "Scalar(Double(TotalF64(2.5)))"},
      {"/", {R(10), L(4)}, "Scalar(Double(TotalF64(2.5)))"},
      {"/", {R(kBigRef), L(1)},
       "Type: type error: / cannot be applied to [Ref(EntityId(9223372036854775808)), Long(1)]"},
      {"/", {L(1), B(true)}, "Type: type error: / cannot be applied to [Long(1), Bool(true)]"},
      {"/", {SEAL(5), L(1)},
       "Type: type error: / cannot be applied to [Sealed(Sealed { class: EntityId(5), epoch: 1, "
       "vtype: Long, body: [1] }), Long(1)]"},
      {"/", {L(1)}, "Arity: arity error: wrong number of arguments to /"},
      {"/", {L(1), L(2), L(3)}, "Arity: arity error: wrong number of arguments to /"},
  });
}

// quot truncates toward zero, rem takes the sign of the dividend, and mod is never negative
// whatever the sign of the divisor. For -7 and 2: quot is -3, rem is -1, and mod is -1 + 2 = 1;
// for -7 and -2 mod is again 1.
TEST(BuiltinsTest, IntegerDivision) {
  // The rows with kMin guard the edges of the range. kMin % -1 is undefined in C++, as its
  // quotient does not fit, yet rem and mod must answer 0. mod of -5 by kMin has to add 2^63 to -5
  // without ever forming 2^63 as a Long, giving 9223372036854775803.
  check({
      {"quot", {L(-7), L(2)}, "Scalar(Long(-3))"},
      {"rem", {L(-7), L(2)}, "Scalar(Long(-1))"},
      {"mod", {L(-7), L(2)}, "Scalar(Long(1))"},
      {"rem", {L(7), L(-2)}, "Scalar(Long(1))"},
      {"mod", {L(7), L(-2)}, "Scalar(Long(1))"},
      {"mod", {L(-7), L(-2)}, "Scalar(Long(1))"},
      {"mod", {L(-6), L(3)}, "Scalar(Long(0))"},
      {"quot", {L(kMin), L(-1)}, "Type: type error: quot overflowed"},
      {"rem", {L(kMin), L(-1)}, "Scalar(Long(0))"},
      {"mod", {L(kMin), L(-1)}, "Scalar(Long(0))"},
      {"quot", {L(kMin), L(kMin)}, "Scalar(Long(1))"},
      {"rem", {L(-5), L(kMin)}, "Scalar(Long(-5))"},
      {"mod", {L(5), L(kMin)}, "Scalar(Long(5))"},
      {"mod", {L(-5), L(kMin)}, "Scalar(Long(9223372036854775803))"},
      {"mod", {L(kMin), L(kMin)}, "Scalar(Long(0))"},
      {"mod", {L(kMin), L(kMax)}, "Scalar(Long(9223372036854775806))"},
      {"quot", {L(1), L(0)}, "Type: type error: division by zero"},
      {"rem", {L(1), L(0)}, "Type: type error: division by zero"},
      {"mod", {L(0), L(0)}, "Type: type error: division by zero"},
      {"quot", {D(1.0), L(2)},
       "Type: type error: quot cannot be applied to [Double(TotalF64(1.0)), Long(2)]"},
      {"quot", {L(1)}, "Arity: arity error: wrong number of arguments to quot"},
      {"mod", {L(1), L(2), L(3)}, "Arity: arity error: wrong number of arguments to mod"},
  });
}

// inc and dec take exactly one Long and report a wrong count as an arity error. abs takes a Long
// or a Double and reports a wrong count as a type error, so the two kinds of failure must not be
// merged.
TEST(BuiltinsTest, IncDecAbs) {
  check({
      {"inc", {L(1)}, "Scalar(Long(2))"},
      {"inc", {L(kMax)}, "Type: type error: inc overflowed"},
      {"dec", {L(kMin)}, "Type: type error: dec overflowed"},
      {"dec", {L(0)}, "Scalar(Long(-1))"},
      {"inc", {D(1.0)}, "Type: type error: inc cannot be applied to [Double(TotalF64(1.0))]"},
      {"inc", {}, "Arity: arity error: wrong number of arguments to inc"},
      {"dec", {L(1), L(2)}, "Arity: arity error: wrong number of arguments to dec"},
      {"abs", {L(-5)}, "Scalar(Long(5))"},
      {"abs", {L(kMax)}, "Scalar(Long(9223372036854775807))"},
      {"abs", {L(kMin)}, "Type: type error: abs overflowed"},
      {"abs", {D(-0.0)}, "Scalar(Double(TotalF64(0.0)))"},
      {"abs", {D(-kInf)}, "Scalar(Double(TotalF64(inf)))"},
      {"abs", {L(1), L(2)}, "Type: type error: abs cannot be applied to [Long(1), Long(2)]"},
      {"abs", {}, "Type: type error: abs cannot be applied to []"},
      {"abs", {I(-1)}, "Type: type error: abs cannot be applied to [Instant(-1)]"},
  });
  // Checked by bits, because the debug text of a NaN is the same for both signs and a table row
  // could not tell whether abs cleared the sign.
  auto r = call("abs", std::vector<Value>{D(kNegNaN)});
  ASSERT_TRUE(r);
  // Only the top bit changes, 0xFFF8... to 0x7FF8...; the payload stays.
  EXPECT_EQ(r->get_if<CallResult::Scalar>()->value.get_if<vornix_core::TotalF64>()->bits(),
            0x7FF8000000000000u);
}

// The winner is returned as given, with its own type, and a tie keeps the earlier argument: min of
// 1 and 1.0 is the Long, max of 1.0 and 1 is the Double. The error for {"a", 1} names Long(1)
// first, so the new argument is compared against the best so far, in that order.
TEST(BuiltinsTest, MinMax) {
  // Sealed arguments are looked for before anything is compared. In the last row "a" and 1 could
  // not be compared either, yet the error is about class 7, the first sealed one; a lone sealed
  // argument fails as well.
  check({
      {"min", {L(1), D(1.0)}, "Scalar(Long(1))"},
      {"max", {D(1.0), L(1)}, "Scalar(Double(TotalF64(1.0)))"},
      {"max", {L(1), D(2.5)}, "Scalar(Double(TotalF64(2.5)))"},
      {"min", {D(kNaN), L(1), I(0)}, "Scalar(Instant(0))"},
      {"max", {S("b"), S("c"), S("a")}, R"(Scalar(Str("c")))"},
      {"max", {L(3)}, "Scalar(Long(3))"},
      {"min", {S("a"), L(1)}, R"(Type: type error: cannot compare Long(1) with Str("a"))"},
      {"min", {}, "Arity: arity error: wrong number of arguments to min"},
      {"max", {SEAL(5)}, "Unreadable: protection class 5 is not readable without its key"},
      {"min", {S("a"), L(1), SEAL(7), SEAL(8)},
       "Unreadable: protection class 7 is not readable without its key"},
  });
}

// Neighbouring pairs are tested from left to right up to the first that does not hold; with fewer
// than two arguments there is no pair, and the answer is true whatever the type. A sealed argument
// makes the test false instead of raising the error that min, max and compare give. Doubles follow
// a total order, with -0.0 below 0.0 and NaN above infinity.
TEST(BuiltinsTest, Comparisons) {
  check({
      {"<", {}, "Test(true)"},
      {"<", {S("anything")}, "Test(true)"},
      {"<", {L(1), L(3), L(2)}, "Test(false)"},
      {"<=", {L(1), L(1), L(2)}, "Test(true)"},
      {"<", {L(1), D(2.5)}, "Test(true)"},
      {"<", {I(1), R(2), D(2.5), L(3)}, "Test(true)"},
      {"<", {D(-0.0), D(0.0)}, "Test(true)"},
      {"<", {D(kInf), D(kNaN)}, "Test(true)"},
      {">", {L(3), L(2), L(1)}, "Test(true)"},
      {">=", {L(2), L(2), L(3)}, "Test(false)"},
      {">=", {L(3), L(3)}, "Test(true)"},
      {"<", {B(false), B(true)}, "Test(true)"},
      {"<", {K(3), K(7)}, "Test(true)"},
      {"<", {L(1), S("a")}, R"(Type: type error: cannot compare Long(1) with Str("a"))"},
      {"<", {L(2), L(1), S("a")}, "Test(false)"},  // the first failing pair ends the call
      {"<", {SEAL(5), L(1)}, "Test(false)"},
      {">", {L(1), SEAL(5)}, "Test(false)"},
      {"<", {R(kBigRef), R(kBigRef)},
       "Type: type error: cannot compare Ref(EntityId(9223372036854775808)) with "
       "Ref(EntityId(9223372036854775808))"},
  });
}

// Numbers of different kinds are equal by value, and values of unrelated types are unequal rather
// than an error. != means "not all equal", not "all different": {1, 1, 2} is true, and one
// argument or none is false.
TEST(BuiltinsTest, Equality) {
  // With a sealed argument both = and != answer false, even when the readable ones already differ,
  // as in {1, 2, sealed}. So != cannot be written as a plain negation of =.
  check({
      {"=", {L(1), D(1.0)}, "Test(true)"},
      {"==", {L(1), D(1.0)}, "Test(true)"},
      {"=", {I(1), R(1), L(1), D(1.0)}, "Test(true)"},
      {"=", {L(1), S("1")}, "Test(false)"},
      {"=", {D(-0.0), D(0.0)}, "Test(false)"},
      {"=", {D(kNaN), D(kNaN)}, "Test(true)"},
      {"=", {S("a"), S("a"), S("b")}, "Test(false)"},
      {"=", {}, "Test(true)"},
      {"=", {L(1)}, "Test(true)"},
      {"=", {L(1), SEAL(5)}, "Test(false)"},
      {"=", {SEAL(5), SEAL(5)}, "Test(false)"},
      {"!=", {SEAL(5), SEAL(5)}, "Test(false)"},
      {"!=", {L(1), L(2), SEAL(5)}, "Test(false)"},
      {"!=", {L(1), L(2)}, "Test(true)"},
      {"!=", {L(1), L(1), L(2)}, "Test(true)"},
      {"!=", {L(1), S("a")}, "Test(true)"},
      {"!=", {L(1)}, "Test(false)"},
      {"!=", {}, "Test(false)"},
      {"not=", {L(1), D(1.0)}, "Test(false)"},
  });
}

// The number tests want exactly one Long; even 0.0 is a type error for zero?. true? and false?
// never fail in these rows: a wrong type or count just gives false. identity hands a sealed value
// back unread.
TEST(BuiltinsTest, Predicates) {
  // In C++ -3 % 2 is -1, so an odd? that looked for a remainder of 1 would miss negative numbers.
  check({
      {"odd?", {L(3)}, "Test(true)"},
      {"odd?", {L(-3)}, "Test(true)"},
      {"odd?", {L(2)}, "Test(false)"},
      {"even?", {L(-4)}, "Test(true)"},
      {"even?", {L(kMin)}, "Test(true)"},
      {"zero?", {L(0)}, "Test(true)"},
      {"zero?", {D(0.0)}, "Type: type error: zero? cannot be applied to [Double(TotalF64(0.0))]"},
      {"zero?", {}, "Arity: arity error: wrong number of arguments to zero?"},
      {"odd?", {S("1")}, R"(Type: type error: odd? cannot be applied to [Str("1")])"},
      {"pos?", {L(1)}, "Test(true)"},
      {"pos?", {L(0)}, "Test(false)"},
      {"neg?", {L(-1)}, "Test(true)"},
      {"pos?", {L(1), L(2)}, "Arity: arity error: wrong number of arguments to pos?"},
      {"true?", {L(1)}, "Test(false)"},
      {"true?", {B(true), B(true)}, "Test(false)"},
      {"true?", {B(true)}, "Test(true)"},
      {"false?", {B(false)}, "Test(true)"},
      {"false?", {L(0)}, "Test(false)"},
      {"false?", {}, "Test(false)"},
      {"identity", {SEAL(5)},
       "Scalar(Sealed(Sealed { class: EntityId(5), epoch: 1, vtype: Long, body: [1] }))"},
      {"identity", {}, "Arity: arity error: wrong number of arguments to identity"},
      {"identity", {L(1), L(2)}, "Arity: arity error: wrong number of arguments to identity"},
  });
}

// Lengths and positions count characters, not UTF-8 bytes: the three-character text takes nine
// bytes and counts 3. subs takes a half-open range, so 1 to 3 of "hello" is "el"; an end past the
// text is cut back, a start past the end or after the end position gives "", and a negative
// position is a type error. Surplus arguments to count and subs are ignored, and too few are a
// type error, not an arity error.
TEST(BuiltinsTest, Strings) {
  // Case mapping may change the length and look at neighbours: one sharp s becomes two letters,
  // and a capital sigma is lowered differently at the end of a word. The expected text for U+0130
  // is a raw string holding a literal backslash, because debug escapes the combining dot.
  check({
      {"count", {S("\u65E5\u672C\u8A9E")}, "Scalar(Long(3))"},
      {"count", {S("")}, "Scalar(Long(0))"},
      {"count", {S("ab"), L(5)}, "Scalar(Long(2))"},
      {"count", {L(5)}, "Type: type error: count cannot be applied to [Long(5)]"},
      {"count", {}, "Type: type error: count cannot be applied to []"},
      {"subs", {S("hello"), L(1), L(3)}, R"(Scalar(Str("el")))"},
      {"subs", {S("hello"), L(1)}, R"(Scalar(Str("ello")))"},
      {"subs", {S("hello"), L(10)}, R"(Scalar(Str("")))"},
      {"subs", {S("hello"), L(5)}, R"(Scalar(Str("")))"},
      {"subs", {S("hello"), L(3), L(1)}, R"(Scalar(Str("")))"},
      {"subs", {S("hello"), L(2), L(2)}, R"(Scalar(Str("")))"},
      {"subs", {S("hello"), L(2), L(100)}, R"(Scalar(Str("llo")))"},
      {"subs", {S("hello"), L(0), L(5)}, R"(Scalar(Str("hello")))"},
      {"subs", {S("hello"), L(1), L(3), S("ignored")}, R"(Scalar(Str("el")))"},
      {"subs", {S("\u65E5\u672C\u8A9E"), L(1), L(2)}, "Scalar(Str(\"\u672C\"))"},
      {"subs", {S("hello"), L(-1)}, R"(Type: type error: subs cannot be applied to [Str("hello"), Long(-1)])"},
      {"subs", {S("hello"), L(1), L(-1)},
       R"(Type: type error: subs cannot be applied to [Str("hello"), Long(1), Long(-1)])"},
      {"subs", {S("hello"), L(1), S("x")},
       R"(Type: type error: subs cannot be applied to [Str("hello"), Long(1), Str("x")])"},
      {"subs", {S("hello")}, R"(Type: type error: subs cannot be applied to [Str("hello")])"},
      {"subs", {S("hello"), D(1.0)},
       R"(Type: type error: subs cannot be applied to [Str("hello"), Double(TotalF64(1.0))])"},
      {"str", {B(true), L(5), S("x")}, R"(Scalar(Str("true5x")))"},
      {"str", {K(7)}, R"(Scalar(Str(":kw7")))"},
      {"str", {}, R"(Scalar(Str("")))"},
      {"upper-case", {S("stra\u00DFe")}, R"(Scalar(Str("STRASSE")))"},
      {"upper-case", {S("")}, R"(Scalar(Str("")))"},
      {"lower-case", {Value::make_str(vornix_core::SharedBytes())}, R"(Scalar(Str("")))"},  // no buffer
      {"upper-case", {S("\u01C9x")}, "Scalar(Str(\"\u01C7X\"))"},
      {"lower-case", {S("\u03A3\u0391\u03A3 \u039F\u0394\u039F\u03A3")},  // final sigma
       "Scalar(Str(\"\u03C3\u03B1\u03C2 \u03BF\u03B4\u03BF\u03C2\"))"},
      {"lower-case", {S("\u0130")}, R"(Scalar(Str("i\u{307}")))"},  // root locale, not Turkish
      {"upper-case", {L(1)}, "Type: type error: upper-case cannot be applied to [Long(1)]"},
      {"lower-case", {}, "Type: type error: lower-case cannot be applied to []"},
      {"starts-with?", {S("ab"), S("abc")}, "Test(false)"},
      {"starts-with?", {S("abc"), S("ab")}, "Test(true)"},
      {"ends-with?", {S("abc"), S("bc")}, "Test(true)"},
      {"ends-with?", {S("abc"), S("ab")}, "Test(false)"},
      {"includes?", {S("abc"), S("")}, "Test(true)"},
      {"includes?", {S(""), S("")}, "Test(true)"},
      {"includes?", {S("abc"), S("bd")}, "Test(false)"},
      {"starts-with?", {S("a")}, R"(Type: type error: starts-with? cannot be applied to [Str("a")])"},
      {"includes?", {S("a"), L(1)},
       R"(Type: type error: includes? cannot be applied to [Str("a"), Long(1)])"},
  });
}

// Names match exactly, case included, so STR is unknown although str exists. ground is not in the
// table either and is reported like any unknown name.
TEST(BuiltinsTest, NamesOutsideTheTable) {
  check({
      {"foo", {}, "Unsupported: unsupported: unknown function or predicate foo"},
      {"STR", {L(1)}, "Unsupported: unsupported: unknown function or predicate STR"},
      {"ground", {L(1)}, "Unsupported: unsupported: unknown function or predicate ground"},
  });
  const char* natives[] = {"+",    "*",     "-",    "/",          "quot",       "rem",
                           "mod",  "inc",   "dec",  "abs",        "min",        "max",
                           "<",    ">",     "<=",   ">=",         "=",          "==",
                           "!=",   "not=",  "odd?", "even?",      "zero?",      "pos?",
                           "neg?", "true?", "false?", "identity", "str",        "count",
                           "subs", "upper-case", "lower-case", "starts-with?", "ends-with?",
                           "includes?"};
  // Counts the list above, not the table behind is_native. A new built-in needs its name added
  // there and this number raised.
  ASSERT_EQ(std::size(natives), 36u);
  for (const char* n : natives) EXPECT_TRUE(is_native(n)) << n;
  // Near misses: a different case, an empty name and a trailing blank must not match.
  for (const char* n : {"ground", "get-else", "missing?", "Abs", "", "inc "}) {
    EXPECT_FALSE(is_native(n)) << n;
  }
}

// compare gives an ordering or an error, and unlike the < family it reports sealed values as
// unreadable, naming the left one when both are sealed.
TEST(BuiltinsTest, Compare) {
  struct CompareCase {
    Value a;
    Value b;
    const char* expected;  // "<", "=", ">" or the error
  };
  // Several rows fail if signed types slip in. The two halves of a U value compare as unsigned,
  // first half first, so 2^63 is above 1. String bytes are unsigned too: 0x7f sorts before the
  // 0xC3 that begins the accented letter, which a signed char would reverse. Two integers must not
  // go through double, since kMax - 1 and kMax round to the same one.
  const CompareCase cases[] = {
      {L(1), D(1.5), "<"},
      {D(1.0), L(1), "="},
      {I(5), L(5), "="},
      {R(5), I(6), "<"},
      {L(-1), R(0), "<"},
      {D(0.0), L(0), "="},
      {D(-0.0), L(0), "<"},
      {D(kNaN), D(kInf), ">"},
      {D(kNegNaN), L(kMin), "<"},
      {D(kNaN), D(kNaN), "="},
      {L(kMax), D(9.223372036854776e18), "="},  // the Long side is rounded to a double
      {L(kMax - 1), L(kMax), "<"},              // two integers compare exactly
      {B(false), B(true), "<"},
      {U(0, ~std::uint64_t{0}), U(1, 0), "<"},
      {U(kBigRef, 0), U(1, 0), ">"},
      {K(7), K(3), ">"},
      {S("ab"), S("abc"), "<"},
      {S("a\x7f"), S("a\u00E9"), "<"},
      {BY({1, 2}), BY({1}), ">"},
      {BY({0xff}), BY({0x01}), ">"},
      {L(1), B(true), "Type: type error: cannot compare Long(1) with Bool(true)"},
      {S("a"), BY({}), R"(Type: type error: cannot compare Str("a") with Bytes([]))"},
      {K(1), L(1), "Type: type error: cannot compare Keyword(1) with Long(1)"},
      {R(kBigRef), L(1),
       "Type: type error: cannot compare Ref(EntityId(9223372036854775808)) with Long(1)"},
      {SEAL(5), SEAL(6), "Unreadable: protection class 5 is not readable without its key"},
      {L(1), SEAL(6), "Unreadable: protection class 6 is not readable without its key"},
  };
  for (const CompareCase& c : cases) {
    auto r = compare(c.a, c.b);
    // The error is tested first, as there is no ordering to read from a failed result. Only the
    // sign of the ordering is used.
    std::string got = !r ? render_error(r.error()) : *r < 0 ? "<" : *r > 0 ? ">" : "=";
    EXPECT_EQ(got, c.expected) << c.a.debug() << " " << c.b.debug();
  }
}

TEST(BuiltinsTest, ValueToDisplay) {
  struct DisplayCase {
    Value v;
    // A std::string rather than a literal pointer, because some rows build long runs of zeros.
    std::string text;
  };
  // Doubles are written out without an exponent and without a trailing ".0": 1.5e300 is 15 and 299
  // zeros, and 5e-324 has 323 zeros after the point before its 5. Strings come out raw, without
  // quotes or escapes. A sealed value shows a fixed marker, with neither its class nor its body.
  const DisplayCase cases[] = {
      {B(true), "true"},
      {L(-5), "-5"},
      {I(-5), "-5"},
      {D(1.0), "1"},
      {D(-0.0), "-0"},
      {D(0.5), "0.5"},
      {D(0.1), "0.1"},
      {D(1e21), "1000000000000000000000"},
      {D(1e23), "1" + std::string(23, '0')},  // shortest digits, not the exact binary value
      {D(1.5e300), "15" + std::string(299, '0')},
      {D(123.456), "123.456"},
      {D(-2.5e-5), "-0.000025"},
      {D(1.5e-7), "0.00000015"},
      {D(5e-324), "0." + std::string(323, '0') + "5"},
      {D(kNaN), "NaN"},
      {D(kNegNaN), "NaN"},
      {D(kInf), "inf"},
      {D(-kInf), "-inf"},
      {U(0x0123456789abcdef, 0x0fedcba987654321), "0123456789abcdef0fedcba987654321"},
      {U(0, 1), "00000000000000000000000000000001"},
      {K(42), ":kw42"},
      {S("a\"b\n"), "a\"b\n"},
      {BY({0x0a, 0xff}), "[0a, ff]"},
      {BY({}), "[]"},
      {R(kBigRef), "9223372036854775808"},
      {SEAL(5), "#vornix/redacted"},
  };
  // The message uses debug because display text loses the type: a Long and an Instant of -5 both
  // read "-5".
  for (const DisplayCase& c : cases) EXPECT_EQ(value_to_display(c.v), c.text) << c.v.debug();
}

// The tables above rest on this debug text. Coll and Rel are built by hand, since none of those
// calls returns one.
TEST(BuiltinsTest, CallResultDebug) {
  EXPECT_EQ(CallResult{CallResult::Test{true}}.debug(), "Test(true)");
  EXPECT_EQ(CallResult{CallResult::Scalar{L(5)}}.debug(), "Scalar(Long(5))");
  CallResult coll{CallResult::Coll{{L(1), L(2)}}};
  EXPECT_EQ(coll.debug(), "Coll([Long(1), Long(2)])");
  // Rows of different lengths print as they are, without padding.
  CallResult rel{CallResult::Rel{{{L(1)}, {L(2), S("x")}}}};
  EXPECT_EQ(rel.debug(), R"(Rel([[Long(1)], [Long(2), Str("x")]]))");
  EXPECT_EQ(CallResult{CallResult::Rel{}}.debug(), "Rel([])");
}

}  // namespace
}  // namespace vornix_query::builtins
