/*
 * Runs one table of texts through parse_u32, parse_u64 and parse_i64 and compares each result with
 * the value expected of that parser, or with no value where it must refuse the text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/decimal.h"

namespace vornix_store {
namespace {

TEST(StrictDecimal, Table) {
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string text;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  // An empty pair of braces means refusal. One leading plus is taken and leading zeros are
  // accepted, but the unsigned parsers refuse a minus even in -0. At the limits the rows come in
  // neighbours: 4294967295 fits 32 bits, while 4294967296 is refused by parse_u32 and still read
  // by the other two.
  const std::vector<Case> cases = {
      {"0", 0, 0, 0},
      {"42", 42, 42, 42},
      {"+42", 42, 42, 42},
      {"007", 7, 7, 7},
      {"-42", {}, {}, -42},
      {"-0", {}, {}, 0},
      {"", {}, {}, {}},
      {"+", {}, {}, {}},
      {"-", {}, {}, {}},
      {"++1", {}, {}, {}},
      {"+-1", {}, {}, {}},
      {"-+1", {}, {}, {}},
      {" 42", {}, {}, {}},
      {"42 ", {}, {}, {}},
      {"4 2", {}, {}, {}},
      {"\t1", {}, {}, {}},
      {"1_000", {}, {}, {}},
      {"0x10", {}, {}, {}},
      {"1e3", {}, {}, {}},
      {"\xD9\xA3", {}, {}, {}},  // ARABIC-INDIC DIGIT THREE
      {"4294967295", 4294967295u, 4294967295u, 4294967295},
      {"4294967296", {}, 4294967296u, 4294967296},
      {"18446744073709551615", {}, 18446744073709551615u, {}},
      {"18446744073709551616", {}, {}, {}},
      {"99999999999999999999999", {}, {}, {}},
      {"9223372036854775807", {}, 9223372036854775807u, kI64Max},
      {"9223372036854775808", {}, 9223372036854775808u, {}},
      {"-9223372036854775808", {}, {}, kI64Min},
      {"-9223372036854775809", {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u32(c.text), c.u32) << '"' << c.text << '"';
    EXPECT_EQ(parse_u64(c.text), c.u64) << '"' << c.text << '"';
    EXPECT_EQ(parse_i64(c.text), c.i64) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace vornix_store
