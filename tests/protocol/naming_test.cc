/*
 * Checks that a naming payload, a count followed by keywords, becomes an interner whose ids follow
 * the order of first appearance. Malformed payloads must give the exact error text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/naming.h"
#include "support/wire_writers.h"

namespace vornix_protocol {
namespace {

using vornix_core::Keyword;
using vornix_test::hex_bytes;
using vornix_test::to_hex;

// Text ids start at 1 and keyword ids at 0, so a is text 1 but keyword 0. The repeated a uses up
// no id: c stands fourth in the list and still gets id 2.
TEST(DecodeNaming, RepeatedKeywordKeepsItsFirstId) {
  // a, b, a, c: the third entry is a reference to text id 1.
  const std::string hex = "04 61 00 01 61 61 00 01 62 61 01 61 00 01 63";
  const std::vector<Keyword> names = {Keyword::parse("a"), Keyword::parse("b"), Keyword::parse("a"),
                                      Keyword::parse("c")};
  EXPECT_EQ(to_hex(vornix_test::write_naming(names)), to_hex(hex_bytes(hex)));
  auto interner = decode_naming(hex_bytes(hex));
  ASSERT_TRUE(interner) << interner.error().to_string();
  EXPECT_EQ(interner->get(Keyword::parse("a")), 0u);
  EXPECT_EQ(interner->get(Keyword::parse("b")), 1u);
  EXPECT_EQ(interner->get(Keyword::parse("c")), 2u);
  EXPECT_EQ(interner->size(), 3u);
}

TEST(DecodeNaming, Errors) {
  struct Case {
    std::string hex;
    std::string error;
  };
  // Tag 71 is a string, which is refused even though its text would make a valid keyword.
  // Reference 2 fails because no text has been read yet.
  const std::vector<Case> cases = {
      {"", "truncated wire payload"},
      {"01 71 00 01 61", "invalid wire field: interner keyword"},
      {"01 61 00 01 61 00", "trailing bytes after wire payload"},
      {"02 61 00 01 61", "truncated wire payload"},
      {"01 61 02", "invalid intern reference 2"},
  };
  for (const auto& c : cases) {
    auto r = decode_naming(hex_bytes(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().to_string(), c.error) << c.hex;
  }
  auto empty = decode_naming(hex_bytes("00"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
}

}  // namespace
}  // namespace vornix_protocol
