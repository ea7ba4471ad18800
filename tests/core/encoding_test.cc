/*
 * Pins the sortable byte encoding of values and the datom keys built from it. Fixed tables fix the
 * bytes in both directions and the error for each malformed input, while generated values check
 * that decoding undoes encoding and that byte order agrees with value order. The same round-trip
 * rules then run inside a fuzz target, which aborts when one breaks and starts from seeds made by
 * the encoder.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "core/datom.h"
#include "support/fuzz_driver.h"
#include "support/value_gen.h"

namespace vornix_core {
namespace {

using Bytes_ = std::vector<std::uint8_t>;

// Takes two digits per byte and skips spaces between pairs, so "10 01" gives 0x10, 0x01 and empty
// text gives no bytes. Digits must come in whole pairs, and text that is not hex makes stoi throw.
Bytes_ hex(std::string_view text) {
  Bytes_ out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Value str_bytes(std::string_view s) { return Value::make_str(s); }

TEST(Encoding, GoldenBytes) {
  // The explicit length keeps the zero inside the string; built from the bare literal it would end
  // after "a".
  const std::string zero_inside("a\0b", 3);
  // The first byte is the type tag. Longs have their sign bit flipped, so -1 (7F FF...) sorts just
  // below 0 (80 00...), and -0.0 likewise lands just below 0.0. In strings and bytes a zero
  // becomes 00 FF and 00 00 ends the payload. A sealed value is eight bytes of entity, four bytes
  // for the 2, a type byte, then escaped bytes.
  struct Case {
    Value value;
    const char* encoded;
  } cases[] = {
      {Value::make_long(-1), "20 7F FF FF FF FF FF FF FF"},
      {Value::make_long(0), "20 80 00 00 00 00 00 00 00"},
      {Value::make_double(-0.0), "30 7F FF FF FF FF FF FF FF"},
      {Value::make_double(0.0), "30 80 00 00 00 00 00 00 00"},
      {str_bytes(zero_inside), "70 61 00 FF 62 00 00"},
      {str_bytes(""), "70 00 00"},
      // Longer than one eight-byte ASCII step, then a two-byte character.
      {str_bytes("abcdefgh\xC3\xA9"), "70 61 62 63 64 65 66 67 68 C3 A9 00 00"},
      {Value::make_bytes(SharedBytes(std::string_view("abcdefghi\0j", 11))),
       "80 61 62 63 64 65 66 67 68 69 00 FF 6A 00 00"},
      {Value::make_bytes(SharedBytes(std::string_view("\0", 1))), "80 00 FF 00 00"},
      {Value::make_bool(true), "10 01"},
      {Value::make_instant(0), "40 80 00 00 00 00 00 00 00"},
      {Value::make_uuid(Uuid{1, 2}), "50 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02"},
      {Value::make_keyword(7), "60 00 00 00 00 00 00 00 07"},
      {Value::make_ref(EntityId(0x100)), "90 00 00 00 00 00 00 01 00"},
      {Value::make_sealed(Sealed{EntityId(5), 2, ValueType::Str, SharedBytes(std::string_view("\x01"))}),
       "A0 00 00 00 00 00 00 00 05 00 00 00 02 06 01 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.debug());
    EXPECT_EQ(encode_value(c.value), hex(c.encoded));
    auto decoded = decode_value(hex(c.encoded));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->consumed, hex(c.encoded).size());
  }
}

TEST(Encoding, DecodeFailures) {
  // Running out of input is truncation, except right after a 00: that byte needs FF or 00 behind
  // it, so "70 61 00" is an invalid escape while "70 61" is truncated. UTF-8 is judged on the
  // unescaped text, which is why 00 FF 80 fails: the 80 follows a real zero and continues no
  // character.
  struct Case {
    const char* input;
    DecodeError error;
    const char* text;
  } cases[] = {
      {"", DecodeError::truncated(), "truncated sortable value"},
      {"10", DecodeError::truncated(), "truncated sortable value"},
      {"11", DecodeError::unknown_tag(0x11), "unknown value tag 0x11"},
      {"00", DecodeError::unknown_tag(0x00), "unknown value tag 0x0"},
      {"B0 00", DecodeError::unknown_tag(0xB0), "unknown value tag 0xb0"},
      {"20 00 00", DecodeError::truncated(), "truncated sortable value"},
      {"70 61 00", DecodeError::invalid_escape(), "invalid escaped bytes"},
      {"70 61 00 01", DecodeError::invalid_escape(), "invalid escaped bytes"},
      {"70 61", DecodeError::truncated(), "truncated sortable value"},
      {"70", DecodeError::truncated(), "truncated sortable value"},
      {"70 FF 00 00", DecodeError::invalid_utf8(), "invalid UTF-8 string"},
      {"70 ED A0 80 00 00", DecodeError::invalid_utf8(), "invalid UTF-8 string"},  // surrogate
      {"70 C0 80 00 00", DecodeError::invalid_utf8(), "invalid UTF-8 string"},     // overlong
      // The same failures after a run of eight ASCII bytes.
      {"70 61 62 63 64 65 66 67 68 FF 00 00", DecodeError::invalid_utf8(), "invalid UTF-8 string"},
      {"70 61 62 63 64 65 66 67 68 00 FF 80 00 00", DecodeError::invalid_utf8(), "invalid UTF-8 string"},
      {"70 61 62 63 64 65 66 67 68 00 01", DecodeError::invalid_escape(), "invalid escaped bytes"},
      {"70 61 62 63 64 65 66 67 68 00 FF 69", DecodeError::truncated(), "truncated sortable value"},
      {"A0 00 00 00 00 00 00 00 05 00 00 00 02 09 01", DecodeError::unknown_value_type(9),
       "unknown value type tag 0x9"},
      {"A0 00 00 00 00 00 00 00 05 00 00 00 02 06", DecodeError::truncated(),
       "truncated sortable value"},
      {"A0 00 00 00 00 00 00 00 05 00 00 00 02", DecodeError::truncated(),
       "truncated sortable value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = decode_value(hex(c.input));
    // Stops the test on an unexpected success, since the lines below read the error.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

// The value sits in front of other fields in every datom key, so the decoder has to stop at its
// end and say where that is. Here tag and payload take two bytes and the FF bytes stay unread.
TEST(Encoding, DecodeReportsConsumedAndIgnoresTrailingBytes) {
  auto r = decode_value(hex("10 02 FF FF"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value, Value::make_bool(true));
  EXPECT_EQ(r->consumed, 2u);
}

// "ab" ends in 00 00, "ab\0" goes on with 00 FF and "abc" with 63. The first 00 is below 63 and
// the second below FF, so a prefix sorts before its extensions without any stored length.
TEST(Encoding, TerminatorSortsFirst) {
  const std::string ab0("ab\0", 3);
  auto ab = encode_value(str_bytes("ab"));
  EXPECT_LT(ab, encode_value(str_bytes(ab0)));
  EXPECT_LT(ab, encode_value(str_bytes("abc")));
}

// Reduces an ordering to -1, 0 or 1, so byte order and value order can be compared as plain
// integers.
int sign(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }
int sign_bytes(const Bytes_& a, const Bytes_& b) {
  return sign(SharedBytes::compare_bytes(a, b));
}

TEST(Encoding, RoundTripAndOrderProperties) {
  vornix_test::ValueGen gen(42);
  for (int i = 0; i < 20000; ++i) {
    Value a = gen.value();
    // Half the pairs share a variant, so payload order is exercised, not just tags.
    Value b = gen.below(2) ? gen.value_of_index(a.variant_index()) : gen.value();
    Bytes_ ea = encode_value(a), eb = encode_value(b);
    auto da = decode_value(ea);
    ASSERT_TRUE(da.has_value()) << a.debug();
    EXPECT_EQ(da->value, a) << a.debug();
    EXPECT_EQ(da->consumed, ea.size());
    // Equality counts too: equal values must give identical bytes, and different values must never
    // share an encoding.
    EXPECT_EQ(sign_bytes(ea, eb), sign(a <=> b)) << a.debug() << " vs " << b.debug();
  }
}

TEST(DatomKey, RoundTripsThroughEveryIndex) {
  vornix_test::ValueGen gen(7);
  for (int i = 0; i < 5000; ++i) {
    // The shift clears the top bit of the transaction id, because the key stores that id and the
    // added flag together in eight bytes, leaving 63 bits for the id.
    Datom d{EntityId(gen.u64()), EntityId(gen.u64()), gen.value(),
            EntityId(gen.u64() >> 1), gen.below(2) == 1};
    for (std::uint8_t ix = 0; ix < kIndexCount; ++ix) {
      auto index = static_cast<Index>(ix);
      // The index has to be given again for decoding, as the key bytes hold only the fields and
      // not their order.
      auto back = Datom::from_key(index, d.key(index));
      ASSERT_TRUE(back.has_value()) << d.debug();
      EXPECT_EQ(*back, d) << d.debug();
    }
  }
}

TEST(DatomKey, LayoutOfEachIndex) {
  Datom d{EntityId(1), EntityId(2), Value::make_bool(true), EntityId(3), true};
  const char* e = "00 00 00 00 00 00 00 01";
  const char* a = "00 00 00 00 00 00 00 02";
  const char* v = "10 01";
  // Transaction 3 with the added flag set: 3 * 2 + 1 = 7.
  const char* txa = "00 00 00 00 00 00 00 07";
  // Leaves a space after each part, which hex skips, including the last one.
  auto join = [](std::initializer_list<const char*> parts) {
    std::string s;
    for (auto p : parts) s += std::string(p) + " ";
    return hex(s);
  };
  EXPECT_EQ(d.key(Index::Eavt), join({e, a, v, txa}));
  EXPECT_EQ(d.key(Index::Aevt), join({a, e, v, txa}));
  EXPECT_EQ(d.key(Index::Avet), join({a, v, e, txa}));
  EXPECT_EQ(d.key(Index::Vaet), join({v, a, e, txa}));
}

TEST(DatomKey, FromKeyFailures) {
  Datom d{EntityId(1), EntityId(2), Value::make_long(5), EntityId(3), false};
  for (std::uint8_t ix = 0; ix < kIndexCount; ++ix) {
    auto index = static_cast<Index>(ix);
    SCOPED_TRACE(int(ix));
    Bytes_ key = d.key(index);
    Bytes_ longer = key;
    longer.push_back(0);
    EXPECT_EQ(Datom::from_key(index, longer).error(), DecodeError::trailing_bytes());
    Bytes_ shorter(key.begin(), key.end() - 1);
    EXPECT_EQ(Datom::from_key(index, shorter).error(), DecodeError::truncated());
    // A key here has 8 + 8 + 9 + 8 = 33 bytes, so n runs from 0 to 32. Each proper prefix must be
    // refused, whichever field the cut falls in.
    for (std::size_t n = 0; n < key.size(); ++n) {
      auto r = Datom::from_key(index, std::span(key).first(n));
      EXPECT_FALSE(r.has_value()) << n;
    }
  }
  // A value decoding error passes through unchanged.
  EXPECT_EQ(Datom::from_key(Index::Vaet, hex("11 00")).error(), DecodeError::unknown_tag(0x11));
}

// Returns 0 for input that is rejected or survives the round trip, and aborts otherwise, so a
// broken rule looks like a crash to the driver.
extern "C" int FuzzDecoders(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto v = decode_value(in); v) {
    // Whatever decodes must encode back to the bytes it came from.
    Bytes_ again = encode_value(v->value);
    // Comparing sizes first keeps std::equal inside the input, as it reads as many bytes there as
    // the new encoding has.
    if (again.size() != v->consumed || !std::equal(again.begin(), again.end(), in.begin())) {
      // Bool payloads other than 0 and 1 decode to true; everything else is canonical.
      if (!(in[0] == 0x10 && in[1] > 1)) std::abort();
    }
  }
  (void)decode_escaped(in);
  for (std::uint8_t ix = 0; ix < kIndexCount; ++ix) {
    auto index = static_cast<Index>(ix);
    if (auto d = Datom::from_key(index, in); d) {
      // Compares datoms rather than key bytes: a bool payload of 02 decodes to true and is written
      // back as 01, so the bytes may differ while the datom does not.
      auto again = Datom::from_key(index, d->key(index));
      if (!again || !(*again == *d)) std::abort();
    }
  }
  return 0;
}

TEST(EncodingFuzz, DecodersNeverCrash) {
  std::vector<Bytes_> seeds;
  vornix_test::ValueGen gen(99);
  for (int i = 0; i < 64; ++i) {
    Datom d{EntityId(gen.u64()), EntityId(gen.u64()), gen.value(), EntityId(gen.u64() >> 1), true};
    seeds.push_back(encode_value(d.v));
    // Rotates through the four key orders, giving 16 key seeds for each beside the 64 bare values.
    seeds.push_back(d.key(static_cast<Index>(i % 4)));
  }
  vornix_test::run_fuzz(&FuzzDecoders, seeds);
}

}  // namespace
}  // namespace vornix_core
