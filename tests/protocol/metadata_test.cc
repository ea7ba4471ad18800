/*
 * Checks the decoding of metadata, which is a schema payload followed by a naming payload, each
 * behind a four-byte big-endian length. The sample bytes are first matched against the test writer
 * and then decoded. The error cases separate faults in the framing from faults inside a payload.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/metadata.h"
#include "support/wire_writers.h"

namespace vornix_protocol {
namespace {

using vornix_core::EntityId;
using vornix_core::Keyword;
using vornix_test::hex_bytes;
using vornix_test::to_hex;

// Schema: no attributes, ident :a -> 5. Naming: :a, :b. Each payload has its own string table,
// so both spell out the text a.
constexpr const char* kValid =
    "00 00 00 07 00 01 61 00 01 61 05 "
    "00 00 00 09 02 61 00 01 61 61 00 01 62";

TEST(DecodeMetadata, SchemaAndNamingWithSeparateStringTables) {
  const std::vector<Keyword> names = {Keyword::parse("a"), Keyword::parse("b")};
  vornix_test::WireSchema schema;
  schema.idents = {{Keyword::parse("a"), 5}};
  EXPECT_EQ(to_hex(vornix_test::write_metadata(vornix_test::write_schema(schema),
                                               vornix_test::write_naming(names))),
            to_hex(hex_bytes(kValid)));

  auto r = decode_metadata(hex_bytes(kValid));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->idents.entid(Keyword::parse("a")), EntityId(5));
  // Naming ids follow list order from 0, so :b, the second name, gets 1.
  EXPECT_EQ(r->interner.get(Keyword::parse("b")), 1u);
}

TEST(DecodeMetadata, Errors) {
  struct Case {
    std::string hex;
    std::string error;
  };
  // With the first length at 8 instead of 7, the schema takes one byte of the second length, and
  // the rest reads as 00 00 09 02, or 2306, with nothing behind it. The result is a truncation and
  // not trailing bytes in the schema, so the framing is checked before the schema is decoded.
  const std::vector<Case> cases = {
      {"00 00 00", "truncated wire payload"},
      {std::string(kValid) + " 00", "trailing bytes after wire payload"},
      {"00 00 00 08 00 01 61 00 01 61 05 00 00 00 09 02", "truncated wire payload"},  // L1 too long
      {"FF FF FF FF 00", "truncated wire payload"},
      {"00 00 00 02 00 00", "truncated wire payload"},  // no second length
      {"00 00 00 02 00 00 00 00 00 05 00", "truncated wire payload"},
      // Framing is sound; the payloads themselves fail.
      {"00 00 00 01 00 00 00 00 01 00", "truncated wire payload"},
      {"00 00 00 02 00 00 00 00 00 02 01 00", "invalid wire field: interner keyword"},
      {"00 00 00 02 00 00 00 00 00 03 01 71 00", "truncated wire payload"},
  };
  for (const auto& c : cases) {
    auto r = decode_metadata(hex_bytes(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().to_string(), c.error) << c.hex;
  }
}

}  // namespace
}  // namespace vornix_protocol
