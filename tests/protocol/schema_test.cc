// Schemas in the legacy and versioned forms, with protection classes and timelines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/schema.h"
#include "support/wire_writers.h"

namespace vornix_protocol {
namespace {

using vornix_core::EntityId;
using vornix_core::Keyword;
using vornix_test::hex_bytes;
using vornix_test::to_hex;
using vornix_test::WireSchema;

// Nine FF bytes and 01 form the varint 2^64 - 1. It stands where the legacy form has its attribute
// count, which is how the two forms are told apart; the format version follows it.
constexpr const char* kMarker = "FF FF FF FF FF FF FF FF FF 01 ";

// Any schema that decodes gives "ok", so the table checks only acceptance and error text; the
// tests after it look at the contents.
std::string error_of(const std::string& hex) {
  auto r = decode_schema(hex_bytes(hex));
  return r ? "ok" : r.error().to_string();
}

TEST(DecodeSchema, Errors) {
  struct Case {
    std::string hex;
    std::string error;
  };
  // An attribute is its id, value type, cardinality, unique and flags; an ident is a keyword and
  // an id. Versions 0 and 1 end after the idents, while version 2 must also carry a class count
  // and a timeline count, even when both are zero. Padding and epoch are limited to 32 bits: FF FF
  // FF FF 0F is 2^32 - 1 and passes, 80 80 80 80 10 is 2^32 and fails. The last case promises two
  // timeline entries for attribute 10 but holds only one.
  const std::vector<Case> cases = {
      {"00 00", "ok"},
      {"", "truncated wire payload"},
      {"00", "truncated wire payload"},
      {"00 00 00", "trailing bytes after wire payload"},
      {std::string(kMarker) + "03 00 00",
       "schema format 3 is newer than this build understands; upgrade Vornix to read this database"},
      {std::string(kMarker) + "00 00 00", "ok"},
      {std::string(kMarker) + "01 00 00", "ok"},
      {std::string(kMarker) + "02 00 00", "truncated wire payload"},  // no protection section
      {std::string(kMarker) + "02 00 00 00 00", "ok"},
      {std::string(kMarker) + "01 00 00 00 00", "trailing bytes after wire payload"},
      {"01 0A 09 00 00 00 00", "invalid wire field: value type"},
      {"01 0A 06 02 00 00 00", "invalid wire field: cardinality"},
      {"01 0A 06 00 03 00 00", "invalid wire field: unique"},
      {"01 0A 06 00 00", "truncated wire payload"},
      {"00 01 71 00 01 61 05", "invalid wire field: ident keyword"},
      {"00 01 61 00 01 61", "truncated wire payload"},
      // Protection classes: id 7, key "k", then algorithm, scope, padding, policies, epoch.
      {std::string(kMarker) + "02 00 00 01 07 71 00 01 6B 01 00 00 00 00 00 00",
       "invalid wire field: protection algorithm"},
      {std::string(kMarker) + "02 00 00 01 07 61 00 01 6B 00 00 00 00 00 00 00",
       "invalid wire field: protection class key"},
      {std::string(kMarker) + "02 00 00 01 07 71 00 01 6B 00 02 00 00 00 00 00",
       "invalid wire field: protection scope"},
      {std::string(kMarker) + "02 00 00 01 07 71 00 01 6B 00 00 80 80 80 80 10 00 00 00 00",
       "wire length out of range"},  // padding 2^32
      {std::string(kMarker) + "02 00 00 01 07 71 00 01 6B 00 00 FF FF FF FF 0F 00 00 00 00", "ok"},
      {std::string(kMarker) + "02 00 00 01 07 71 00 01 6B 00 00 00 03 00 00 00",
       "invalid wire field: on-missing-key policy"},
      {std::string(kMarker) + "02 00 00 01 07 71 00 01 6B 00 00 00 00 02 00 00",
       "invalid wire field: legacy-plaintext policy"},
      {std::string(kMarker) + "02 00 00 01 07 71 00 01 6B 00 00 00 00 00 80 80 80 80 10 00",
       "wire length out of range"},  // epoch 2^32
      {std::string(kMarker) + "02 00 00 00 01 0A 02 01 07", "truncated wire payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.hex), c.error) << c.hex;
}

TEST(DecodeSchema, LegacyAttributesAndIdents) {
  // Attribute 10: Str, many, unique identity, component and no-history; attribute 11: flags 0xF8
  // (none of the three); ident :person/name -> 10.
  const std::string hex =
      "02 0A 06 01 01 05 0B 01 00 02 F8 "
      "01 61 00 0B 70 65 72 73 6F 6E 2F 6E 61 6D 65 0A";
  WireSchema w;
  // Flags 5 sets bits 1 and 4, which come out as component and no-history with indexed left off.
  // F8 sets only bits above the lowest three, and decoding ignores them instead of failing.
  w.attributes = {{10, 6, 1, 1, 5}, {11, 1, 0, 2, 0xF8}};
  w.idents = {{Keyword::parse("person/name"), 10}};
  EXPECT_EQ(to_hex(vornix_test::write_schema(w)), to_hex(hex_bytes(hex)));

  auto r = decode_schema(hex_bytes(hex));
  ASSERT_TRUE(r) << r.error().to_string();
  // Lookup gives a pointer that is null for an unknown id, so it is asserted before use.
  const auto* a = r->schema.get(EntityId(10));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value_type, vornix_core::ValueType::Str);
  EXPECT_EQ(a->cardinality, vornix_core::Cardinality::Many);
  EXPECT_EQ(a->unique, vornix_core::Unique::Identity);
  EXPECT_TRUE(a->is_component);
  // A unique attribute is not marked as indexed on its own; the field follows the flags alone.
  EXPECT_FALSE(a->indexed);
  EXPECT_TRUE(a->no_history);
  const auto* b = r->schema.get(EntityId(11));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->unique, vornix_core::Unique::Value);
  EXPECT_FALSE(b->is_component || b->indexed || b->no_history);
  EXPECT_EQ(r->idents.entid(Keyword::parse("person/name")), EntityId(10));
  EXPECT_TRUE(r->schema.classes.empty());
}

// The string table runs across classes: class 7 spells out kek as new text, and class 8 refers
// back to it with 71 01.
TEST(DecodeSchema, ProtectionClassesAndTimelines) {
  // Version 2, attribute 20 (Str), no idents; class 7 with key "kek", entity scope, padding 16,
  // hide, pass through, epoch 3; class 8 with padding 0; timelines: attribute 20 protected by 7
  // at t 5 then unprotected at t 9; attribute 21 with no entries.
  const std::string hex = std::string(kMarker) +
                          "02 01 14 06 00 00 00 00 "
                          "02 07 71 00 03 6B 65 6B 00 01 10 01 01 03 "
                          "   08 71 01 00 00 00 00 00 00 "
                          "02 14 02 05 07 09 00 15 00";
  WireSchema w;
  w.version = 2;
  w.attributes = {{20, 6, 0, 0, 0}};
  w.classes = {{7, "kek", 0, 1, 16, 1, 1, 3}, {8, "kek", 0, 0, 0, 0, 0, 0}};
  // A class id of 0 in an entry means unprotected, so {9, 0} ends the protection that {5, 7}
  // began.
  w.timelines = {{20, {{5, 7}, {9, 0}}}, {21, {}}};
  EXPECT_EQ(to_hex(vornix_test::write_schema(w)), to_hex(hex_bytes(hex)));

  auto r = decode_schema(hex_bytes(hex));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto* c7 = r->schema.protection_class(EntityId(7));
  ASSERT_TRUE(c7);
  EXPECT_EQ(c7->key_id, "kek");
  EXPECT_EQ(c7->scope, vornix_core::ProtectionScope::Entity);
  EXPECT_EQ(c7->padding, 16u);
  EXPECT_EQ(c7->on_missing_key, vornix_core::MissingKeyPolicy::Hide);
  EXPECT_EQ(c7->legacy_plaintext, vornix_core::LegacyPlaintextPolicy::PassThrough);
  EXPECT_EQ(c7->current_epoch, 3u);
  const auto* c8 = r->schema.protection_class(EntityId(8));
  ASSERT_TRUE(c8);
  // A padding of 0 on the wire becomes an absent value, so code that reads the class never sees a
  // padding of zero.
  EXPECT_EQ(c8->padding, std::nullopt);
  const auto& t = r->schema.protection(EntityId(20));
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[0], (vornix_core::ProtectionEntry{5, EntityId(7)}));
  EXPECT_EQ(t.entries[1], (vornix_core::ProtectionEntry{9, std::nullopt}));
  // The latest entry decides: attribute 20 was protected from t 5, but the entry at t 9 lifted
  // that. The earlier entry stays in the timeline.
  EXPECT_FALSE(r->schema.is_protected(EntityId(20)));
  EXPECT_EQ(r->schema.protection_timelines.count(EntityId(21)), 0u);  // an empty list removes it
}

// Repeated ids are not an error. For attributes, classes and timelines alike, the last definition
// in the payload wins as a whole.
TEST(DecodeSchema, LaterDefinitionsReplaceEarlierOnes) {
  WireSchema w;
  w.version = 2;
  w.attributes = {{10, 6, 0, 0, 0}, {10, 1, 0, 0, 0}};
  w.classes = {{7, "a", 0, 0, 0, 0, 0, 1}, {7, "b", 0, 0, 0, 0, 0, 2}};
  // The second timeline for attribute 10 is empty, so it removes the first one instead of adding
  // nothing to it.
  w.timelines = {{10, {{1, 7}}}, {10, {}}};
  auto r = decode_schema(vornix_test::write_schema(w));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->schema.get(EntityId(10))->value_type, vornix_core::ValueType::Long);
  EXPECT_EQ(r->schema.protection_class(EntityId(7))->key_id, "b");
  // Class 7 is still defined at this point, so has_protection depends on the timelines and not on
  // whether classes exist.
  EXPECT_FALSE(r->schema.has_protection());
}

}  // namespace
}  // namespace vornix_protocol
