/*
 * Pins how keywords are parsed, printed and ordered, and how values compare, share storage and
 * print. Value comparison is checked along one ascending list that runs through the variants, with
 * separate checks for the doubles where built-in comparison behaves differently. The expected
 * debug strings are exact, so a change in spacing or escaping fails here.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "core/keyword.h"

namespace vornix_core {
namespace {

// The split is at the first slash, and only when there is text on both sides: "a/b/c" gives "a"
// and "b/c", while "/abc" and "abc/" stay whole names. A leading colon is not removed, so
// ":db/ident" has the namespace ":db".
TEST(Keyword, Parse) {
  struct Case {
    const char* text;
    std::optional<std::string> ns;
    std::string name;
  } cases[] = {
      {"db/ident", "db", "ident"}, {"a/b/c", "a", "b/c"},  {"a//b", "a", "/b"},
      {"/abc", {}, "/abc"},        {"abc/", {}, "abc/"},   {"/", {}, "/"},
      {"", {}, ""},                {":db/ident", ":db", "ident"}, {"find", {}, "find"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Keyword k = Keyword::parse(c.text);
    EXPECT_EQ(k.ns, c.ns);
    EXPECT_EQ(k.name, c.name);
  }
}

TEST(Keyword, TextAndDebugForms) {
  // An empty namespace is not an absent one: it still prints its slash.
  EXPECT_EQ(Keyword::make(std::string(""), "x").to_string(), ":/x");
  EXPECT_EQ(Keyword::make(std::nullopt, "x").to_string(), ":x");
  EXPECT_EQ(Keyword::parse("db/ident").to_string(), ":db/ident");
  EXPECT_EQ(Keyword::parse("db/ident").debug(), R"(Keyword { namespace: Some("db"), name: "ident" })");
  EXPECT_EQ(Keyword::parse("find").debug(), R"(Keyword { namespace: None, name: "find" })");
}

TEST(Keyword, OrderIsNamespaceFirstAbsentBeforePresent) {
  EXPECT_LT(Keyword::parse("zzz"), Keyword::make(std::string(""), "a"));
  // The namespace decides before the name: "a" is a prefix of "ab" and sorts first, although the
  // name "z" is greater than "a".
  EXPECT_LT(Keyword::parse("a/z"), Keyword::parse("ab/a"));
  EXPECT_LT(Keyword::parse("a/b"), Keyword::parse("b/a"));
}

TEST(Value, OrderAcrossAndWithinVariants) {
  // A quiet NaN with a clear sign bit, built from its bits so that its place after positive
  // infinity is well defined.
  const double nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
  // Each value sorts strictly before the next.
  const Value ordered[] = {
      Value::make_bool(false),
      Value::make_bool(true),
      Value::make_long(std::numeric_limits<std::int64_t>::min()),
      Value::make_long(5),
      Value::make_double(-std::numeric_limits<double>::infinity()),
      Value::make_double(-0.0),
      Value::make_double(0.0),
      Value::make_double(1.0),
      Value::make_double(std::numeric_limits<double>::infinity()),
      Value::make_double(nan),
      Value::make_instant(0),
      Value::make_uuid(Uuid{0, ~0ull}),
      Value::make_uuid(Uuid{1, 0}),
      Value::make_keyword(3),
      Value::make_keyword(7),
      Value::make_str("aa"),
      Value::make_str("ab"),
      Value::make_str("abc"),
      Value::make_bytes(SharedBytes(std::string_view("\xff"))),
      Value::make_ref(EntityId(1)),
      Value::make_sealed(Sealed{EntityId(1), 0, ValueType::Bool, SharedBytes()}),
      Value::make_sealed(Sealed{EntityId(1), 0, ValueType::Long, SharedBytes()}),
  };
  // Only neighbours are compared, so the order of distant entries follows by transitivity.
  // Checking inequality as well keeps == consistent with <.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(ordered[i].debug() + " < " + ordered[i + 1].debug());
    EXPECT_LT(ordered[i], ordered[i + 1]);
    EXPECT_NE(ordered[i], ordered[i + 1]);
  }
  // Built-in double comparison gives the opposite answer in both cases: NaN differs from itself
  // and the two zeros are equal.
  EXPECT_EQ(Value::make_double(nan), Value::make_double(nan));
  EXPECT_NE(Value::make_double(-0.0), Value::make_double(0.0));
}

TEST(Value, CopiesShareTheirBuffer) {
  Value a = Value::make_str("shared text");
  Value b = a;
  // Bound by reference on purpose: copying the bytes here would add owners and break the expected
  // count of 2.
  const auto& sa = std::get<Str>(a.data).bytes;
  const auto& sb = std::get<Str>(b.data).bytes;
  EXPECT_TRUE(sa.same_buffer(sb));
  EXPECT_EQ(sa.use_count(), 2u);
  EXPECT_EQ(a, b);
}

TEST(Value, DebugForms) {
  struct Case {
    Value value;
    const char* debug;
  } cases[] = {
      {Value::make_bool(true), "Bool(true)"},
      {Value::make_long(-5), "Long(-5)"},
      {Value::make_double(1.0), "Double(TotalF64(1.0))"},
      {Value::make_double(-0.0), "Double(TotalF64(-0.0))"},
      {Value::make_instant(1700), "Instant(1700)"},
      {Value::make_uuid(Uuid::from_u128((static_cast<unsigned __int128>(0x0123456789abcdefull) << 64) |
                                        0xfedcba9876543210ull)),
       "Uuid(01234567-89ab-cdef-fedc-ba9876543210)"},
      {Value::make_keyword(7), "Keyword(7)"},
      {Value::make_str("a\"\n\xc3\xa9"), "Str(\"a\\\"\\n\xc3\xa9\")"},
      {Value::make_bytes(SharedBytes(std::string_view("\x01\xff", 2))), "Bytes([1, 255])"},
      {Value::make_ref(EntityId(9)), "Ref(EntityId(9))"},
      {Value::make_sealed(Sealed{EntityId(5), 1, ValueType::Str, SharedBytes(std::string_view("\x02"))}),
       "Sealed(Sealed { class: EntityId(5), epoch: 1, vtype: Str, body: [2] })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.debug(), c.debug);
  std::vector<Value> list = {Value::make_long(1), Value::make_str("x")};
  EXPECT_EQ(debug_values(list), R"([Long(1), Str("x")])");
  EXPECT_EQ(EntityId(42).to_string(), "42");
  EXPECT_EQ(EntityId(42).debug(), "EntityId(42)");
  // Transaction entities start at 2^42, so 5 maps to 4398046511109.
  EXPECT_EQ(EntityId::tx_entity(5).value, (std::uint64_t{1} << 42) + 5);
}

}  // namespace
}  // namespace vornix_core
