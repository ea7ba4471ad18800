/*
 * Tests buffer padding, the associated data, sealing and opening of values, and redaction bodies.
 * Sealing tests pass a value through seal_value, inspect the class, epoch, type and body length of
 * the Sealed result, and hand it to open_value with the same schema and keys. Refusal tests are
 * tables whose rows point at a schema or key map derived from the fixture, and they compare the
 * complete error, including the ids and epoch inside it. Tests that need a schema, keys or
 * interner build their own, so no state passes between them.
 */
#include "db/protect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/seal_plaintext.h"
#include "protect_fixture.h"

namespace vornix_db::protect {
namespace {

using namespace vornix_test;
using vornix_core::Keyword;
using vornix_core::KeywordInterner;
using vornix_core::Sealed;
using vornix_core::SharedBytes;
using vornix_core::Uuid;

TEST(Pad, RoundsUpToTheBlock) {
  struct Case {
    std::size_t length;
    std::optional<std::uint32_t> block;
    std::size_t padded;
  } cases[] = {
      {5, 8, 8}, {8, 8, 8}, {9, 8, 16}, {0, 8, 0}, {5, 0, 5}, {5, std::nullopt, 5}, {5, 1, 5},
  };
  // Lengths already on a block boundary stay as they are: 8 stays 8 with block 8, 9 goes to 16,
  // and an empty buffer gets no block at all. A block of 0, a block of 1 and an absent block all
  // leave the length unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ByteBuffer b(c.length, 0xAA);
    pad(b, c.block);
    ASSERT_EQ(b.size(), c.padded);
    // Just the added tail is checked. For length 5 and block 8 these are indices 5, 6 and 7; when
    // nothing was added the loop does not run.
    for (std::size_t i = c.length; i < b.size(); ++i) EXPECT_EQ(b[i], 0);
  }
}

TEST(SealAad, LayoutOfTheFixedFields) {
  // Each byte of the epoch and entity id is different, so a swapped byte order would show up in
  // the comparison.
  ByteBuffer aad = seal_aad("k1", 0x01020304, EntityId(0x1122334455667788), ValueType::Bytes);
  ASSERT_EQ(aad.size(), 14u + 2 + 4 + 8 + 1);
  const ByteBuffer tail(aad.begin() + 14, aad.end());
  // After the label come the key identity as raw bytes, the epoch in 4 bytes and the attribute id
  // in 8, both most significant byte first, and then the value type's number, which is 7 for
  // Bytes. Sealing and opening must build identical bytes, so a change to this layout makes bodies
  // sealed earlier fail to authenticate.
  EXPECT_EQ(tail, (ByteBuffer{'k', '1', 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 7}));
  // The first 14 bytes are one fixed label, whatever the fields.
  const ByteBuffer other = seal_aad("other", 9, EntityId(1), ValueType::Long);
  EXPECT_EQ(ByteBuffer(aad.begin(), aad.begin() + 14), ByteBuffer(other.begin(), other.begin() + 14));
}

// Every value type seals and opens to itself, with and without padding; sealing is deterministic.
TEST(SealValue, RoundTripsEveryValueType) {
  KeywordInterner interner;
  // Keyword values carry just an interner id, so the same interner has to serve the plaintext
  // encoding and the opening.
  const std::uint64_t ns_kw = interner.intern(Keyword::make("db", "ident"));
  const std::uint64_t bare_kw = interner.intern(Keyword::make(std::nullopt, "bare"));
  // Padding fills with zero bytes, so a value that holds zeros of its own must come back with each
  // of them in place.
  const std::uint8_t raw[] = {0, 1, 0, 255};
  const Value values[] = {
      Value::make_bool(false),
      Value::make_bool(true),
      Value::make_long(std::numeric_limits<std::int64_t>::min()),
      Value::make_long(-1),
      Value::make_double(-0.0),
      Value::make_double(std::numeric_limits<double>::infinity()),
      Value::make_instant(-86'400'000),
      Value::make_uuid(Uuid{0xFFFFFFFFFFFFFFFF, 0}),
      Value::make_keyword(ns_kw),
      Value::make_keyword(bare_kw),
      Value::make_str(""),
      Value::make_str(std::string_view("a\0b", 3)),
      Value::make_str("ünïcode"),
      Value::make_bytes(SharedBytes(std::span<const std::uint8_t>(raw))),
      Value::make_bytes(SharedBytes()),
      Value::make_ref(EntityId(0x0000'0800'0000'0001)),
  };
  for (std::optional<std::uint32_t> padding : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{32}}) {
    Schema schema = protect_schema();
    // Padding is a property of the class, so it is set on kC1 and applies to each of the kTyped
    // attributes.
    schema.classes[kC1].padding = padding;
    const KeyMap keys = all_keys();
    for (const Value& v : values) {
      SCOPED_TRACE(v.debug() + (padding ? " padded" : ""));
      // Picks the attribute whose declared type equals the value's type, so the type check passes.
      // A Bytes value, type number 7, goes to attribute 707.
      const EntityId attr(kTyped + static_cast<std::uint8_t>(v.value_type()));
      auto sealed = seal_value(schema, keys, attr, v, interner);
      ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
      const Sealed& s = *sealed->get_if<Sealed>();
      EXPECT_EQ(s.class_id, kC1);
      EXPECT_EQ(s.epoch, 2u);
      EXPECT_EQ(s.vtype, v.value_type());
      const std::size_t plain = vornix_core::encode_seal_plaintext(v, interner)->size();
      // The body is 16 bytes longer than the plaintext after padding. A 33-byte plaintext would
      // give 33 + 16 = 49 bytes without padding, and (33 + 31) / 32 * 32 + 16 = 80 with it.
      EXPECT_EQ(s.body.size(), (padding ? (plain + 31) / 32 * 32 : plain) + 16);
      EXPECT_EQ(seal_value(schema, keys, attr, v, interner), sealed);
      EXPECT_EQ(open_value(schema, keys, attr, *sealed->get_if<Sealed>(), interner), v);
    }
  }
}

TEST(SealValue, RefusalsInOrder) {
  KeywordInterner interner;
  const KeyMap keys = all_keys();
  Schema schema = protect_schema();
  // The changed copies each differ from the fixture in one setting of kC1, so the error can be
  // traced to that setting.
  Schema entity_scope = schema;
  entity_scope.classes[kC1].scope = vornix_core::ProtectionScope::Entity;
  Schema missing_class = schema;
  missing_class.classes.erase(kC1);
  Schema next_epoch = schema;
  // The key map holds kC1 at epoch 2 only. Sealing asks for the key of the current epoch and does
  // not fall back to an older one, hence NoKey with epoch 3.
  next_epoch.classes[kC1].current_epoch = 3;
  // Labelled Str like kSecret, so the refusal comes from encoding the plaintext and not from the
  // type check.
  const Value already = Value::make_sealed(Sealed{kC1, 2, ValueType::Str, SharedBytes(std::string_view("x"))});

  struct Case {
    const char* what;
    const Schema* schema;
    EntityId attr;
    Value value;
    ProtectError error;
  } cases[] = {
      {"never protected", &schema, kPlain, Value::make_str("a"), ProtectError::NotProtected{kPlain}},
      {"protection dropped", &schema, kDropped, Value::make_str("a"), ProtectError::NotProtected{kDropped}},
      {"class missing", &missing_class, kSecret, Value::make_str("a"), ProtectError::ClassNotInstalled{kC1}},
      // Scope is checked before the type.
      {"entity scope", &entity_scope, kSecret, Value::make_long(1), ProtectError::EntityScope{kC1}},
      {"wrong type", &schema, kSecret, Value::make_long(1), ProtectError::WrongType{kSecret, ValueType::Str}},
      {"no definition: Str assumed", &schema, kBare, Value::make_long(1),
       ProtectError::WrongType{kBare, ValueType::Str}},
      {"no key at the current epoch", &next_epoch, kSecret, Value::make_str("a"), ProtectError::NoKey{kC1, 3}},
      {"already sealed", &schema, kSecret, already,
       ProtectError::SealPlaintext{vornix_core::SealPlaintextError::Nested{}}},
      {"unknown keyword", &schema, EntityId(kTyped + 5), Value::make_keyword(77),
       ProtectError::SealPlaintext{vornix_core::SealPlaintextError::UnresolvedKeyword{77}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = seal_value(*c.schema, keys, c.attr, c.value, interner);
    ASSERT_FALSE(r.has_value());
    // Comparing whole errors also checks their contents. The scope row breaks two rules at once, a
    // Long for a Str attribute under an entity-scoped class, and so fixes which one is reported.
    EXPECT_EQ(r.error(), c.error) << r.error().to_string();
  }
  // An attribute without definition seals a Str.
  EXPECT_TRUE(seal_value(schema, keys, kBare, Value::make_str("a"), interner).has_value());
}

// A body is bound to its attribute, epoch, type and the class's key identity.
TEST(OpenValue, BodiesAuthenticateOnlyWhereTheyWereSealed) {
  KeywordInterner interner;
  const KeyMap keys = all_keys();
  const Schema schema = protect_schema();
  const Value v = Value::make_str("secret");
  const Value sealed = *seal_value(schema, keys, kSecret, v, interner);
  const Sealed& s = *sealed.get_if<Sealed>();
  // Edits a copy of the sealed value's fields and wraps it again. Unless the edit replaces the
  // body, the bytes are the genuine ones, so a failure is due to the changed label alone.
  auto relabel = [&](auto edit) {
    Sealed copy = s;
    edit(copy);
    return Value::make_sealed(copy);
  };
  Schema renamed = schema;
  // The class id and the key stay the same; only the identity string that enters the associated
  // data changes, and that is enough to make the body fail.
  renamed.classes[kC1].key_id = "k1-rotated";
  Schema gone = schema;
  gone.classes.erase(kC1);
  KeyMap epoch3 = keys;
  // Puts the epoch 2 key under epoch 3 as well, so that the lookup succeeds and the relabelled
  // epoch is caught by authentication. Without this entry the row would end in NoKey.
  epoch3[{kC1, 3}] = keys.at({kC1, 2});
  SharedBytes flipped = [&] {
    // The bytes are copied before the flip because s.body belongs to the sealed value that the
    // other rows still use.
    std::vector<std::uint8_t> b(s.body.data(), s.body.data() + s.body.size());
    b[0] ^= 1;
    return SharedBytes(b);
  }();

  // Both attributes are Str under kC1 with the same key and epoch, so the difference can only come
  // from the attribute id.
  EXPECT_NE(seal_value(schema, keys, EntityId(kTyped + 6), v, interner), sealed);  // another attribute
  struct Case {
    const char* what;
    const Schema* schema;
    const KeyMap* keys;
    EntityId attr;
    Value value;
    ProtectError error;
  } cases[] = {
      {"other attribute, same class", &schema, &keys, EntityId(kTyped + 6), sealed,
       ProtectError::NotAuthenticated{kC1, 2}},
      {"key identity changed", &renamed, &keys, kSecret, sealed, ProtectError::NotAuthenticated{kC1, 2}},
      {"relabelled type", &schema, &keys, kSecret, relabel([](Sealed& x) { x.vtype = ValueType::Bytes; }),
       ProtectError::NotAuthenticated{kC1, 2}},
      {"relabelled epoch", &schema, &epoch3, kSecret, relabel([](Sealed& x) { x.epoch = 3; }),
       ProtectError::NotAuthenticated{kC1, 3}},
      {"flipped body bit", &schema, &keys, kSecret, relabel([&](Sealed& x) { x.body = flipped; }),
       ProtectError::NotAuthenticated{kC1, 2}},
      {"epoch without key", &schema, &keys, kSecret, relabel([](Sealed& x) { x.epoch = 9; }),
       ProtectError::NoKey{kC1, 9}},
      {"class never used by the attribute", &schema, &keys, kSecret, relabel([](Sealed& x) { x.class_id = kC0; }),
       ProtectError::NeverSealedUnder{kSecret, kC0}},
      {"class uninstalled", &gone, &keys, kSecret, sealed, ProtectError::ClassNotInstalled{kC1}},
  };
  // The row relabelled to kC0 keeps epoch 2, for which kC0 has no key, yet it reports
  // NeverSealedUnder: the attribute's timeline is checked before the key is looked up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = open_value(*c.schema, *c.keys, c.attr, *c.value.get_if<Sealed>(), interner);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << r.error().to_string();
  }
}

TEST(OpenValue, AnEarlierClassOfTheAttributeStillOpens) {
  KeywordInterner interner;
  const KeyMap keys = all_keys();
  Schema then = protect_schema();
  // With kC0 as the last entry it is the current class, so seal_value uses it as it would have
  // before kC1 took over.
  then.set_protection(kOld, timeline({kC0}));
  const Value v = Value::make_str("from before");
  const Value sealed = *seal_value(then, keys, kOld, v, interner);
  EXPECT_EQ(sealed.get_if<Sealed>()->class_id, kC0);
  // Opening goes by the class recorded in the sealed value, not the current one. kC0 is accepted
  // because it is still in the timeline of kOld, and its key at epoch 1 must still be in the map.
  EXPECT_EQ(open_value(protect_schema(), keys, kOld, *sealed.get_if<Sealed>(), interner), v);
}

TEST(RedactionBody, EqualForEqualPlaintextsOfOneAttribute) {
  // The body is computed from the attribute and the value without any class key, so equality of
  // redacted values can be tested without opening them.
  const auto a = redaction_body(kSecret, Value::make_str("x"));
  EXPECT_EQ(a, redaction_body(kSecret, Value::make_str("x")));
  EXPECT_NE(a, redaction_body(kSecret, Value::make_str("y")));
  EXPECT_NE(a, redaction_body(kOld, Value::make_str("x")));
}

}  // namespace
}  // namespace vornix_db::protect
