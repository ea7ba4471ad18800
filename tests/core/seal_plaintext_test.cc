/*
 * Checks the byte form a value takes before it is sealed and how it is read back. Encoding turns a
 * keyword id into its text through the interner, and decoding turns that text into an id in the
 * reader's interner, so ids need not match between the two sides. Decoding also compares the
 * stored type with the declared one, and sealed values are refused in both directions.
 */
#include "core/seal_plaintext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornix_core {
namespace {

using Buf = std::vector<std::uint8_t>;

// Keywords are written exactly like strings, so this gives the expected bytes for encoding and the
// input for decoding.
Buf str_encoding(std::string_view text) { return encode_value(Value::make_str(text)); }

TEST(SealPlaintext, KeywordsAreWrittenAsTheirTextWithoutColon) {
  KeywordInterner interner;
  const std::uint64_t ident = interner.intern(Keyword::make("db", "ident"));
  const std::uint64_t bare = interner.intern(Keyword::make(std::nullopt, "bare"));
  const std::uint64_t slashed = interner.intern(Keyword::make(std::nullopt, "a/b"));
  // The first case spells out its bytes, which pins the format without relying on encode_value.
  // The others compare with the string encoding.
  struct Case {
    std::uint64_t id;
    Buf expected;
  } cases[] = {
      {ident, Buf{0x70, 'd', 'b', '/', 'i', 'd', 'e', 'n', 't', 0, 0}},
      {bare, str_encoding("bare")},
      {slashed, str_encoding("a/b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(encode_seal_plaintext(Value::make_keyword(c.id), interner), c.expected);
  }
  // Id 999 was never interned, so there is no text to write, and the error carries the id.
  EXPECT_EQ(encode_seal_plaintext(Value::make_keyword(999), interner).error(),
            SealPlaintextError(SealPlaintextError::UnresolvedKeyword{999}));
}

TEST(SealPlaintext, KeywordsComeBackThroughTheReadersInterner) {
  KeywordInterner interner;
  const std::uint64_t global = interner.intern(Keyword::make("db", "ident"));
  auto decode_kw = [&](std::string_view text) {
    auto v = decode_seal_plaintext(str_encoding(text), ValueType::Keyword, interner);
    EXPECT_TRUE(v.has_value()) << text;
    return v->get_if<KeywordId>()->id;
  };
  // Already global: its global id; new: a local id, the same each time.
  EXPECT_EQ(decode_kw("db/ident"), global);
  // Text the interner has not seen gets an id from the local range, and decoding it again must
  // find that same id instead of adding another.
  const std::uint64_t local = decode_kw("x/y");
  EXPECT_GE(local, kFirstLocalKeywordId);
  EXPECT_EQ(decode_kw("x/y"), local);
  // The text form does not tell a name with a slash from a namespace.
  EXPECT_EQ(interner.resolve(decode_kw("a/b")), Keyword::make("a", "b"));
}

TEST(SealPlaintext, DecodeChecksTheDeclaredType) {
  KeywordInterner interner;
  Buf padded = str_encoding("hi");
  // Five zero bytes follow the complete string encoding. The decoder must stop at the end of the
  // value and ignore them.
  padded.resize(padded.size() + 5, 0);
  const Buf long_enc = encode_value(Value::make_long(7));
  const Buf sealed_enc =
      encode_value(Value::make_sealed(Sealed{EntityId(5), 1, ValueType::Str, SharedBytes(std::string_view("x"))}));
  // encode_value writes the keyword's id, not its text. That form is refused even when Keyword is
  // declared, which is why the expected error names the same type twice.
  const Buf keyword_id_enc = encode_value(Value::make_keyword(3));

  // A case with a value expects success and leaves error unused; one without expects exactly that
  // error text. The sealed case declares Str yet expects the nesting error, so that check wins
  // over the type mismatch.
  struct Case {
    const char* what;
    Buf bytes;
    ValueType declared;
    std::optional<Value> value;
    std::string error;
  } cases[] = {
      {"padding ignored", padded, ValueType::Str, Value::make_str("hi"), ""},
      {"long", long_enc, ValueType::Long, Value::make_long(7), ""},
      {"str declared long", padded, ValueType::Long, std::nullopt,
       "seal plaintext holds a Str where the header declares Long"},
      {"long declared keyword", long_enc, ValueType::Keyword, std::nullopt,
       "seal plaintext holds a Long where the header declares Keyword"},
      {"keyword id declared keyword", keyword_id_enc, ValueType::Keyword, std::nullopt,
       "seal plaintext holds a Keyword where the header declares Keyword"},
      {"sealed, whatever declared", sealed_enc, ValueType::Str, std::nullopt, "sealed values cannot nest"},
      {"empty", Buf{}, ValueType::Str, std::nullopt, "malformed seal plaintext: truncated sortable value"},
      {"unknown tag", Buf{0xEE}, ValueType::Str, std::nullopt, "malformed seal plaintext: unknown value tag 0xee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = decode_seal_plaintext(c.bytes, c.declared, interner);
    if (c.value) {
      EXPECT_EQ(v, *c.value);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().to_string(), c.error);
    }
  }
  EXPECT_EQ(encode_seal_plaintext(Value::make_sealed(Sealed{}), interner).error(),
            SealPlaintextError(SealPlaintextError::Nested{}));
}

}  // namespace
}  // namespace vornix_core
