/*
 * Checks the built-in attribute table and its installation into a schema and a name table. The
 * tests pin fixed entity ids, since stored datoms refer to attributes by id. Installation has to
 * be repeatable and may meet existing entries: it replaces definitions under built-in ids, but
 * leaves docs, other attributes and earlier names in place.
 */
#include "db/bootstrap.h"

#include <gtest/gtest.h>

namespace vornix_db {
namespace {

using vornix_core::Attribute;
using vornix_core::Cardinality;
using vornix_core::EntityId;
using vornix_core::Schema;
using vornix_core::ValueType;

TEST(Bootstrap, EighteenAttributesWithOnlyIdentAndTxInstantIndexed) {
  auto attrs = bootstrap::attributes();
  ASSERT_EQ(attrs.size(), 18u);
  EXPECT_EQ(attrs.front().first.to_string(), ":db/ident");
  // Pins the order of the list as well as its content.
  EXPECT_EQ(attrs[11].first.to_string(), ":db.schemaUpdate/requester");
  for (const auto& [kw, attr] : attrs) {
    SCOPED_TRACE(kw.to_string());
    const bool ident = attr.id == EntityId(10);
    EXPECT_EQ(attr.indexed, ident || attr.id == EntityId(50));
    EXPECT_EQ(attr.unique.has_value(), ident);
    EXPECT_FALSE(attr.is_component);
    EXPECT_FALSE(attr.no_history);
    EXPECT_EQ(attr.cardinality,
              attr.id.value == 95 || attr.id.value == 96 ? Cardinality::Many : Cardinality::One);
  }
}

TEST(Bootstrap, InstallIsIdempotentAndResolvesNames) {
  Schema once, twice;
  Idents ids_once, ids_twice;
  bootstrap::install(once, ids_once);
  bootstrap::install(twice, ids_twice);
  // The second installation meets its own entries and must neither add nor change any.
  bootstrap::install(twice, ids_twice);
  EXPECT_EQ(once, twice);
  EXPECT_EQ(ids_once, ids_twice);
  EXPECT_EQ(ids_once.entid(Keyword::parse("db/txInstant")), EntityId(50));
  ASSERT_NE(ids_once.ident(EntityId(96)), nullptr);
  EXPECT_EQ(ids_once.ident(EntityId(96))->to_string(), ":db.schemaUpdate/ack");
  EXPECT_EQ(once.get(EntityId(50))->value_type, ValueType::Instant);
}

TEST(Bootstrap, OverwritesBuiltInDefinitionsOnly) {
  Schema s;
  // Id 62 is built in and gets a deliberately wrong type and cardinality; 500 is not, so its
  // definition has to survive.
  s.insert(Attribute{EntityId(62), ValueType::Long, Cardinality::Many});
  s.insert(Attribute{EntityId(500), ValueType::Long});
  s.set_doc(EntityId(62), "kept");
  bootstrap::install_schema(s);
  EXPECT_EQ(s.get(EntityId(62))->value_type, ValueType::Str);
  EXPECT_EQ(s.get(EntityId(62))->cardinality, Cardinality::One);
  EXPECT_EQ(s.get(EntityId(500))->value_type, ValueType::Long);
  EXPECT_EQ(s.docs.at(EntityId(62)), "kept");
  // Unused ids between and after the built-in ones; a definition here would mean that an id has
  // shifted.
  for (std::uint64_t gap : {11, 39, 46, 49, 51, 61, 63, 79, 82, 89, 97}) {
    EXPECT_EQ(s.get(EntityId(gap)), nullptr) << gap;
  }
}

TEST(Idents, RenamedEntityAnswersToBothNames) {
  Idents ids;
  ids.insert(Keyword::parse("old/name"), EntityId(7));
  // Names map to ids many to one: the second insert adds a name and becomes the one that ident
  // returns.
  ids.insert(Keyword::parse("new/name"), EntityId(7));
  EXPECT_EQ(ids.entid(Keyword::parse("old/name")), EntityId(7));
  EXPECT_EQ(ids.entid(Keyword::parse("new/name")), EntityId(7));
  EXPECT_EQ(ids.ident(EntityId(7))->to_string(), ":new/name");
  // An earlier name of a built-in id still resolves to it after installation.
  Schema s;
  ids.insert(Keyword::parse("my/ident"), EntityId(10));
  // Installing inserts :db/ident for id 10 after my/ident, so the built-in name becomes the
  // printed one.
  bootstrap::install(s, ids);
  EXPECT_EQ(ids.entid(Keyword::parse("my/ident")), EntityId(10));
  EXPECT_EQ(ids.ident(EntityId(10))->to_string(), ":db/ident");
}

}  // namespace
}  // namespace vornix_db
