/*
 * Exercises the schema's setters and lookups, the independence of its copies, and the debug text
 * of its records. The tests work directly on Schema values: setters replace or remove what is
 * stored under an id, and public containers such as retired and docs are read to confirm that
 * nothing is left behind.
 */
#include "core/schema.h"

#include <gtest/gtest.h>

namespace vornix_core {
namespace {

constexpr EntityId kAttr{100};
constexpr EntityId kClass1{200};
constexpr EntityId kClass2{201};

TEST(Schema, ProtectionTimeline) {
  Schema s;
  EXPECT_TRUE(s.protection(kAttr).empty());
  EXPECT_FALSE(s.is_protected(kAttr));
  EXPECT_FALSE(s.has_protection());

  s.set_protection(kAttr, ProtectionTimeline{{{5, kClass1}, {9, kClass2}}});
  EXPECT_TRUE(s.is_protected(kAttr));
  // The last entry decides the current state: a class at 9 means protected, nullopt at 9 means
  // not. The earlier entry stays, so has_protection() remains true while is_protected() is false.
  s.set_protection(kAttr, ProtectionTimeline{{{5, kClass1}, {9, std::nullopt}}});
  EXPECT_FALSE(s.is_protected(kAttr));
  EXPECT_EQ(s.protection(kAttr).entries.size(), 2u);
  EXPECT_TRUE(s.has_protection());

  s.set_protection(kAttr, ProtectionTimeline{});
  EXPECT_TRUE(s.protection(kAttr).empty());
  EXPECT_FALSE(s.has_protection());

  // Setting an empty timeline on a fresh schema must leave it equal to an untouched one, so the
  // call may not leave a visible empty entry.
  Schema empty;
  empty.set_protection(kAttr, ProtectionTimeline{});
  EXPECT_EQ(empty, Schema{});
}

TEST(Schema, SettersReplaceAndRemove) {
  Schema s;
  s.set_retired(kAttr, true);
  s.set_retired(kAttr, true);
  EXPECT_EQ(s.retired.size(), 1u);
  // Clearing an id that was never retired changes nothing, and the other id stays.
  s.set_retired(EntityId(7), false);
  EXPECT_EQ(s.retired.size(), 1u);
  s.set_retired(kAttr, false);
  EXPECT_TRUE(s.retired.empty());

  s.set_doc(kAttr, std::nullopt);
  EXPECT_TRUE(s.docs.empty());
  s.set_doc(kAttr, "first");
  s.set_doc(kAttr, "second");
  EXPECT_EQ(s.docs.at(kAttr), "second");

  s.insert(Attribute{kAttr, ValueType::Long, Cardinality::Many, Unique::Value, true, true, true});
  // The second insert replaces the whole record instead of merging: Many, Unique::Value and the
  // three flags must all fall back to defaults.
  s.insert(Attribute{kAttr, ValueType::Str});
  ASSERT_NE(s.get(kAttr), nullptr);
  EXPECT_EQ(*s.get(kAttr), (Attribute{kAttr, ValueType::Str}));
  EXPECT_EQ(s.get(EntityId(1)), nullptr);

  s.insert_class(ProtectionClass{kClass1, "k1"});
  s.insert_class(ProtectionClass{kClass1, "k2"});
  EXPECT_EQ(s.protection_class(kClass1)->key_id, "k2");
}

TEST(Schema, CopiesAreIndependent) {
  Schema a;
  a.insert(Attribute{kAttr, ValueType::Long});
  Schema b = a;
  b.insert(Attribute{kAttr, ValueType::Str});
  b.set_doc(kAttr, "doc");
  EXPECT_EQ(a.get(kAttr)->value_type, ValueType::Long);
  EXPECT_TRUE(a.docs.empty());
}

TEST(Schema, DebugForms) {
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // arguments at the commas inside the braces.
  EXPECT_EQ((Attribute{EntityId(10), ValueType::Keyword, Cardinality::One, Unique::Identity, false,
                       true, false})
                .debug(),
            "Attribute { id: EntityId(10), value_type: Keyword, cardinality: One, unique: "
            "Some(Identity), is_component: false, indexed: true, no_history: false }");
  ProtectionClass c{EntityId(7), "key-a"};
  c.padding = 16;
  EXPECT_EQ(c.debug(),
            "ProtectionClass { id: EntityId(7), key_id: \"key-a\", algorithm: Aes256GcmSiv, scope: "
            "Attribute, padding: Some(16), on_missing_key: Redact, legacy_plaintext: Redact, "
            "current_epoch: 0 }");
  EXPECT_EQ((ProtectionTimeline{{{3, EntityId(7)}, {4, std::nullopt}}}).debug(),
            "ProtectionTimeline([(3, Some(EntityId(7))), (4, None)])");
}

}  // namespace
}  // namespace vornix_core
