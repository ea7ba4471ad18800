// Datom lists and the typed values inside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/datoms.h"
#include "support/wire_writers.h"

namespace vornix_protocol {
namespace {

using vornix_core::Datom;
using vornix_core::EntityId;
using vornix_core::KeywordInterner;
using vornix_core::Value;
using vornix_test::hex_bytes;
using vornix_test::to_hex;

// Header of one datom: entity 5, attribute 10, transaction 2^42 + 1, added.
constexpr const char* kHead = "01 05 0A 81 80 80 80 80 80 01 01 ";

// The decoded datoms' debug forms, or "error: " and the message.
std::string outcome(const std::string& hex) {
  // A fresh interner for each call keeps one table case from leaving keywords behind that a later
  // case could find.
  KeywordInterner interner;
  auto datoms = decode_datoms(hex_bytes(hex), interner);
  if (!datoms) return "error: " + datoms.error().to_string();
  std::string out;
  // Datoms are joined in wire order, each ended by a semicolon, so an empty list gives an empty
  // string. Entity, attribute and transaction are left out, so a mistake in those fields goes
  // unnoticed here; the full comparison in TheExampleDatom covers them.
  for (const auto& d : *datoms) out += d.v.debug() + (d.added ? " added" : " retracted") + ";";
  return out;
}

// After the count 01 come entity 05, attribute 0A, a seven-byte transaction, the added byte, and
// tag 20 with a zigzag long: 0E is 14, which decodes to 7. In the transaction, 81 gives the low 1
// and the final 01 sits above six groups of seven bits, adding 2^42.
TEST(DecodeDatoms, TheExampleDatom) {
  KeywordInterner interner;
  auto datoms = decode_datoms(hex_bytes("01 05 0A 81 80 80 80 80 80 01 01 20 0E"), interner);
  ASSERT_TRUE(datoms) << datoms.error().to_string();
  ASSERT_EQ(datoms->size(), 1u);
  EXPECT_EQ((*datoms)[0], (Datom{EntityId(5), EntityId(10), Value::make_long(7),
                                 EntityId((std::uint64_t{1} << 42) + 1), true}));
}

// The writer is checked against fixed bytes as well as by round trip, since a mistake shared by
// writer and reader would cancel out in a round trip. The transaction is built with tx_entity(1)
// here and as 2^42 + 1 in the decoding test, so both spellings must give the same id.
TEST(DecodeDatoms, WriterMatchesTheExampleBytes) {
  const Datom d{EntityId(5), EntityId(10), Value::make_long(7), EntityId::tx_entity(1), true};
  EXPECT_EQ(to_hex(vornix_test::write_datoms({&d, 1})), "01 05 0A 81 80 80 80 80 80 01 01 20 0E");
}

TEST(DecodeDatoms, Table) {
  struct Case {
    std::string hex;
    std::string expected;
  };
  // Lengths and counts must match the bytes exactly: a count of 2 with one datom is truncated, and
  // one spare byte is trailing. BF F0 is the usual 3F F0 start of 1.0 with its sign bit flipped.
  // Instant 01 is zigzag for -1. In 71 00 02 68 69 the 00 announces new text of length 2, while 71
  // 01 refers to text 1 of a table that is still empty. A sealed value holds a fixed eight-byte
  // class and four-byte epoch, then a type byte, a body length and the body.
  const std::vector<Case> cases = {
      {"00", ""},
      {"", "error: truncated wire payload"},
      {std::string("02 05 0A 81 80 80 80 80 80 01 01 20 0E"), "error: truncated wire payload"},
      {std::string(kHead) + "20 0E 00", "error: trailing bytes after wire payload"},
      {"01 05 0A 01 07 20 0E", "Long(7) added;"},      // any non-zero added byte asserts
      {"01 05 0A 01 00 20 0E", "Long(7) retracted;"},
      {"01 05 0A 01", "error: truncated wire payload"},  // no added byte
      {std::string(kHead) + "10 00", "Bool(false) added;"},
      {std::string(kHead) + "10 05", "Bool(true) added;"},
      {std::string(kHead) + "30 BF F0 00 00 00 00 00 00", "Double(TotalF64(1.0)) added;"},
      {std::string(kHead) + "30 BF F0", "error: truncated wire payload"},
      {std::string(kHead) + "40 01", "Instant(-1) added;"},
      {std::string(kHead) + "50 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF",
       "Uuid(00112233-4455-6677-8899-aabbccddeeff) added;"},
      {std::string(kHead) + "50 00 11", "error: truncated wire payload"},
      {std::string(kHead) + "71 00 02 68 69", "Str(\"hi\") added;"},
      {std::string(kHead) + "81 03 01 02 FF", "Bytes([1, 2, 255]) added;"},
      {std::string(kHead) + "81 04 01 02 FF", "error: truncated wire payload"},
      {std::string(kHead) + "90 E4 00", "Ref(EntityId(100)) added;"},
      {std::string(kHead) + "A6 00 00 00 00 00 00 00 09 00 00 00 02 06 02 AA BB",
       "Sealed(Sealed { class: EntityId(9), epoch: 2, vtype: Str, body: [170, 187] }) added;"},
      {std::string(kHead) + "A6 00 00 00 00 00 00 00 09 00 00 00 02 09 00",
       "error: invalid wire field: value type"},
      {std::string(kHead) + "A6 00 00 00 00 00 00 00 09", "error: truncated wire payload"},
      {std::string(kHead) + "00", "error: unknown wire tag 0x0"},  // no nil datom value
      {std::string(kHead) + "A1 00", "error: unknown wire tag 0xa1"},
      {std::string(kHead) + "71 01", "error: invalid intern reference 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.hex), c.expected) << c.hex;
}

// Two tables are at work: text references count within the payload, while keyword ids come from
// the interner passed in and can predate the call.
TEST(DecodeDatoms, KeywordsShareOneStringTableAndTheCallersInterner) {
  KeywordInterner interner;
  // Interned first so that :x/y already has an id; the third datom spells it out as new text, yet
  // must resolve to that same id.
  const auto existing = interner.intern(vornix_core::Keyword::parse("x/y"));
  // Two datoms: :a/b (new text, id 1), then :a/b again by reference, then :x/y.
  auto datoms = decode_datoms(hex_bytes("03 01 02 03 01 61 00 03 61 2F 62"
                                        "   01 02 03 01 61 01"
                                        "   01 02 03 01 61 00 03 78 2F 79"),
                              interner);
  ASSERT_TRUE(datoms) << datoms.error().to_string();
  const auto ab = interner.get(vornix_core::Keyword::parse("a/b"));
  ASSERT_TRUE(ab);
  EXPECT_EQ((*datoms)[0].v, Value::make_keyword(*ab));
  EXPECT_EQ((*datoms)[1].v, Value::make_keyword(*ab));
  EXPECT_EQ((*datoms)[2].v, Value::make_keyword(existing));
}

// A failed decode does not roll the interner back, so a caller sharing one interner can find new
// keywords in it after an error.
TEST(DecodeDatoms, KeywordsInternedBeforeAFailureStay) {
  KeywordInterner interner;
  // The count says 2, but the input ends after the first datom, whose value is the keyword k. The
  // error is therefore met only once k has been interned.
  auto datoms = decode_datoms(hex_bytes("02 01 02 03 01 61 00 01 6B"), interner);
  ASSERT_FALSE(datoms);
  EXPECT_EQ(datoms.error(), CodecError::truncated());
  EXPECT_TRUE(interner.get(vornix_core::Keyword::parse("k")));
}

TEST(DecodeDatoms, WriterAndReaderAgreeOnEveryValueKind) {
  KeywordInterner names;
  const auto kw = names.intern(vornix_core::Keyword::parse("db/ident"));
  // The values sit at the edges of their encodings: INT64_MIN zigzags to 2^64 - 1 and needs a
  // ten-byte varint, é is one character but two UTF-8 bytes, and the byte string is empty. One
  // datom is retracted so that both states of the added flag make the trip.
  const std::vector<Datom> datoms = {
      {EntityId(1), EntityId(2), Value::make_bool(true), EntityId(3), true},
      {EntityId(1), EntityId(2), Value::make_long(INT64_MIN), EntityId(3), false},
      {EntityId(1), EntityId(2), Value::make_double(-0.0), EntityId(3), true},
      {EntityId(1), EntityId(2), Value::make_instant(INT64_MAX), EntityId(3), true},
      {EntityId(1), EntityId(2), Value::make_uuid({~0ull, 1}), EntityId(3), true},
      {EntityId(1), EntityId(2), Value::make_keyword(kw), EntityId(3), true},
      {EntityId(1), EntityId(2), Value::make_str("é"), EntityId(3), true},
      {EntityId(1), EntityId(2), Value::make_bytes(std::span<const std::uint8_t>()), EntityId(3), true},
      {EntityId(~0ull), EntityId(2), Value::make_ref(EntityId(~0ull)), EntityId(3), true},
  };
  // Decoding into a separate interner shows that the keyword travels as text in the payload and
  // not as an id of the writer's interner.
  KeywordInterner fresh;
  auto back = decode_datoms(vornix_test::write_datoms(datoms, names), fresh);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, datoms);  // the same id: db/ident is the first keyword of both interners
}

}  // namespace
}  // namespace vornix_protocol
