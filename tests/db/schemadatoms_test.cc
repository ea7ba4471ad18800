/*
 * Tests how datoms about attributes turn into a Schema and an Idents table. The first tests cover
 * the mapping of type keywords and the two predicates that classify a list of datoms. The derive
 * table then starts each case from a bootstrap schema, applies one batch of datoms at t 1 and
 * another at t 2, and lets the case inspect the result. The order matters because the second batch
 * is interpreted against what the first one left, such as an existing definition or a current
 * protection class.
 */
#include "db/schemadatoms.h"

#include <gtest/gtest.h>

#include <functional>

#include "db/bootstrap.h"
#include "db_fixture.h"

namespace vornix_db {
namespace {

using namespace vornix_test;
using vornix_core::Attribute;
using vornix_core::Cardinality;
using vornix_core::ProtectionEntry;
using vornix_core::Schema;
using vornix_core::Unique;
using vornix_core::ValueType;

TEST(SchemaDatoms, ValueTypeOfLooksAtTheNameOnly) {
  // The namespace is ignored, so anything/long and a bare long both give Long. The name must match
  // exactly, including case: Long and str give nothing, while long and string do.
  const std::pair<const char*, std::optional<ValueType>> cases[] = {
      {"db.type/boolean", ValueType::Bool}, {"db.type/long", ValueType::Long},
      {"db.type/double", ValueType::Double}, {"db.type/instant", ValueType::Instant},
      {"db.type/uuid", ValueType::Uuid},     {"db.type/keyword", ValueType::Keyword},
      {"db.type/string", ValueType::Str},    {"db.type/bytes", ValueType::Bytes},
      {"db.type/ref", ValueType::Ref},       {"anything/long", ValueType::Long},
      {"long", ValueType::Long},             {"db.type/str", std::nullopt},
      {"db.type/Long", std::nullopt},        {"db.type/tuple", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(schemadatoms::value_type_of(Keyword::parse(text)), want) << text;
  }
}

TEST(SchemaDatoms, SchemaChangeNeedsANamingAttributeOnASystemEntity) {
  const EntityId A = sys(100);
  struct Case {
    const char* name;
    std::vector<Datom> datoms;
    bool changes;
    bool naming;
  };
  // Neither predicate looks at the value or at whether a datom is an assertion: a kValueType datom
  // holding the Long 0 still counts, and so does a retraction. touches_naming asks for a naming
  // attribute on any entity; changes_schema also requires the entity to be a system one, where the
  // highest id is (1 << 42) - 1.
  const Case cases[] = {
      {"no datoms", {}, false, false},
      {"plain user fact", {add(user(1), A, lng(1), 2)}, false, false},
      {"valueType on system entity", {add(A, bootstrap::kValueType, lng(0), 2)}, true, true},
      {"retraction counts too", {retract(A, bootstrap::kDoc, str("x"), 2)}, true, true},
      {"doc on user entity", {add(user(1), bootstrap::kDoc, str("x"), 2)}, false, true},
      {"ident on user entity", {add(user(1), bootstrap::kIdent, lng(0), 2)}, false, true},
      {"txInstant is not naming", {add(tx(2), bootstrap::kTxInstant, lng(0), 2)}, false, false},
      {"schemaUpdate attributes are not naming", {add(A, sys(90), str("me"), 2)}, false, false},
      {"last system sequence", {add(EntityId((std::uint64_t{1} << 42) - 1), bootstrap::kRetired, lng(0), 2)}, true, true},
      {"first tx-partition entity", {add(tx(0), bootstrap::kRetired, lng(0), 2)}, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schemadatoms::changes_schema(c.datoms), c.changes) << c.name;
    EXPECT_EQ(schemadatoms::touches_naming(c.datoms), c.naming) << c.name;
  }
}

// Each case applies `before` at t 1, then `datoms` at t 2, to a bootstrap schema.
TEST(SchemaDatoms, DeriveTable) {
  // Keyword values are ids from this object's interner, so derive must be given the same interner
  // to turn them back into names.
  Names n;
  const EntityId A = sys(100);
  const EntityId C = sys(500);  // a protection class
  const Value long_t = n.kw("db.type/long");
  const Value many = n.kw("db.cardinality/many");
  const Value one = n.kw("db.cardinality/one");
  const Value identity = n.kw("db.unique/identity");
  const Value unique_value = n.kw("db.unique/value");
  const Value name_kw = n.kw("person/name");
  // An id that this test never interned, standing for a keyword that cannot be resolved.
  const Value unresolved = Value::make_keyword(99999);
  // Builds a first batch that defines A as a Long and then adds the given datoms. Flags,
  // cardinality and uniqueness need a definition to act on, so cases about them start from here.
  auto def = [&](std::initializer_list<Datom> more) {
    std::vector<Datom> v{add(A, bootstrap::kValueType, long_t, 1)};
    v.insert(v.end(), more);
    return v;
  };
  // Gives a null pointer when the entity has no definition, which is how cases verify that nothing
  // was created.
  auto attr = [](const Schema& s, EntityId id) { return s.get(id); };
  using Check = std::function<void(const Schema&, const Idents&)>;
  struct Case {
    const char* name;
    std::vector<Datom> before;
    std::vector<Datom> datoms;
    // Runs once, after both batches. The lambdas capture this test's locals by reference, which is
    // fine since they are called before the test returns.
    Check check;
  };
  // Documentation is retracted by value. Asserting "new" over "old" and retracting "new" leaves no
  // text and does not bring "old" back, whereas retracting "other" leaves "new" in place.
  const Case cases[] = {
      {"valueType creates the attribute with defaults", {}, {add(A, bootstrap::kValueType, long_t, 2)},
       [&](const Schema& s, const Idents&) {
         // The pointer is dereferenced on the next line, so a failure has to leave this lambda
         // here.
         ASSERT_NE(attr(s, A), nullptr);
         // Comparing whole attributes checks the defaults too: fields that no datom set must equal
         // those of a freshly built Attribute.
         EXPECT_EQ(*attr(s, A), (Attribute{A, ValueType::Long}));
       }},
      {"any namespace names a type", {}, {add(A, bootstrap::kValueType, n.kw("anything/long"), 2)},
       [&](const Schema& s, const Idents&) { EXPECT_EQ(attr(s, A)->value_type, ValueType::Long); }},
      {"unknown type name creates nothing", {}, {add(A, bootstrap::kValueType, n.kw("db.type/tuple"), 2)},
       [&](const Schema& s, const Idents&) { EXPECT_EQ(attr(s, A), nullptr); }},
      {"unresolvable keyword creates nothing", {}, {add(A, bootstrap::kValueType, unresolved, 2)},
       [&](const Schema& s, const Idents&) { EXPECT_EQ(attr(s, A), nullptr); }},
      {"cardinality without a definition creates nothing", {}, {add(A, bootstrap::kCardinality, many, 2)},
       [&](const Schema& s, const Idents&) { EXPECT_EQ(attr(s, A), nullptr); }},
      {"valueType is applied before the other attributes, whatever the list order", {},
       {add(A, bootstrap::kCardinality, many, 2), add(A, bootstrap::kIndex, Value::make_bool(true), 2),
        add(A, bootstrap::kValueType, long_t, 2)},
       [&](const Schema& s, const Idents&) {
         // Cardinality on an undefined attribute creates nothing, so applying this list in its
         // given order would lose both settings. Handling valueType first keeps them.
         EXPECT_EQ(attr(s, A)->cardinality, Cardinality::Many);
         EXPECT_TRUE(attr(s, A)->indexed);
       }},
      {"cardinality one after many", def({add(A, bootstrap::kCardinality, many, 1)}),
       {add(A, bootstrap::kCardinality, one, 2)},
       [&](const Schema& s, const Idents&) { EXPECT_EQ(attr(s, A)->cardinality, Cardinality::One); }},
      {"retracting valueType and cardinality changes nothing", def({add(A, bootstrap::kCardinality, many, 1)}),
       {retract(A, bootstrap::kValueType, long_t, 2), retract(A, bootstrap::kCardinality, many, 2)},
       [&](const Schema& s, const Idents&) {
         // A definition cannot be withdrawn by retraction. The attribute stays Long, and its
         // cardinality stays Many instead of returning to the default.
         EXPECT_EQ(attr(s, A)->value_type, ValueType::Long);
         EXPECT_EQ(attr(s, A)->cardinality, Cardinality::Many);
       }},
      {"unique identity makes the attribute indexed", def({}), {add(A, bootstrap::kUnique, identity, 2)},
       [&](const Schema& s, const Idents&) {
         EXPECT_EQ(attr(s, A)->unique, Unique::Identity);
         // No kIndex datom was given; the flag follows from uniqueness.
         EXPECT_TRUE(attr(s, A)->indexed);
       }},
      {"unique value", def({}), {add(A, bootstrap::kUnique, unique_value, 2)},
       [&](const Schema& s, const Idents&) { EXPECT_EQ(attr(s, A)->unique, Unique::Value); }},
      {"retracting unique keeps the indexing it brought", def({add(A, bootstrap::kUnique, identity, 1)}),
       {retract(A, bootstrap::kUnique, identity, 2)},
       [&](const Schema& s, const Idents&) {
         EXPECT_FALSE(attr(s, A)->unique.has_value());
         // Nothing records why the attribute became indexed, as far as the result shows: the flag
         // outlives the uniqueness that set it, and an explicit kIndex false is what turns
         // indexing off on a non-unique attribute.
         EXPECT_TRUE(attr(s, A)->indexed);
       }},
      {"index false on a unique attribute stays indexed", def({add(A, bootstrap::kUnique, identity, 1)}),
       {add(A, bootstrap::kIndex, Value::make_bool(false), 2)},
       [&](const Schema& s, const Idents&) { EXPECT_TRUE(attr(s, A)->indexed); }},
      {"index false turns indexing off", def({add(A, bootstrap::kIndex, Value::make_bool(true), 1)}),
       {add(A, bootstrap::kIndex, Value::make_bool(false), 2)},
       [&](const Schema& s, const Idents&) { EXPECT_FALSE(attr(s, A)->indexed); }},
      {"flags from non-boolean values are false", def({add(A, bootstrap::kNoHistory, Value::make_bool(true), 1)}),
       {add(A, bootstrap::kIsComponent, lng(1), 2), add(A, bootstrap::kNoHistory, lng(1), 2)},
       [&](const Schema& s, const Idents&) {
         EXPECT_FALSE(attr(s, A)->is_component);
         // The first batch set this flag to true, so the Long 1 really overwrites it with false
         // and is not just skipped.
         EXPECT_FALSE(attr(s, A)->no_history);
       }},
      {"component and no-history flags", def({}),
       {add(A, bootstrap::kIsComponent, Value::make_bool(true), 2),
        add(A, bootstrap::kNoHistory, Value::make_bool(true), 2)},
       [&](const Schema& s, const Idents&) {
         EXPECT_TRUE(attr(s, A)->is_component);
         EXPECT_TRUE(attr(s, A)->no_history);
       }},
      {"doc asserted then retracted removes the documentation", def({add(A, bootstrap::kDoc, str("old"), 1)}),
       {add(A, bootstrap::kDoc, str("new"), 2), retract(A, bootstrap::kDoc, str("new"), 2)},
       [&](const Schema& s, const Idents&) { EXPECT_FALSE(s.docs.contains(A)); }},
      {"retracting another doc keeps the asserted one", def({}),
       {add(A, bootstrap::kDoc, str("new"), 2), retract(A, bootstrap::kDoc, str("other"), 2)},
       [&](const Schema& s, const Idents&) { EXPECT_EQ(s.docs.at(A), "new"); }},
      {"a non-text doc removes the documentation", def({add(A, bootstrap::kDoc, str("old"), 1)}),
       {add(A, bootstrap::kDoc, lng(5), 2)},
       [&](const Schema& s, const Idents&) { EXPECT_FALSE(s.docs.contains(A)); }},
      {"doc on an entity without a definition", {}, {add(user(1), bootstrap::kDoc, str("d"), 2)},
       [&](const Schema& s, const Idents&) {
         // Documentation is kept in a map of its own, keyed by entity, so it needs no attribute
         // definition and can describe a user entity.
         EXPECT_EQ(s.docs.at(user(1)), "d");
         EXPECT_EQ(attr(s, user(1)), nullptr);
       }},
      {"protection set on a never-protected attribute", def({}), {add(A, bootstrap::kProtection, ref(C), 2)},
       [&](const Schema& s, const Idents&) {
         // An entry holds the basis t at which the class took effect, here 2 from the second
         // batch.
         EXPECT_EQ(s.protection(A).entries, (std::vector<ProtectionEntry>{{2, C}}));
         EXPECT_TRUE(s.is_protected(A));
       }},
      {"protection set to the current class appends nothing", def({add(A, bootstrap::kProtection, ref(C), 1)}),
       {add(A, bootstrap::kProtection, ref(C), 2)},
       [&](const Schema& s, const Idents&) {
         // The timeline records changes only, so asserting the class that is already current keeps
         // the single entry from t 1.
         EXPECT_EQ(s.protection(A).entries, (std::vector<ProtectionEntry>{{1, C}}));
       }},
      {"protection retracted appends an unprotected entry", def({add(A, bootstrap::kProtection, ref(C), 1)}),
       {retract(A, bootstrap::kProtection, ref(C), 2)},
       [&](const Schema& s, const Idents&) {
         // The entry for C stays, and an entry without a class follows it. Protection is judged by
         // the last entry, while the earlier ones still tell which classes values may have been
         // sealed under.
         EXPECT_EQ(s.protection(A).entries, (std::vector<ProtectionEntry>{{1, C}, {2, std::nullopt}}));
         EXPECT_FALSE(s.is_protected(A));
       }},
      {"protection retracted on a never-protected attribute does nothing", def({}),
       {retract(A, bootstrap::kProtection, ref(C), 2)},
       [&](const Schema& s, const Idents&) { EXPECT_TRUE(s.protection(A).empty()); }},
      {"retired and unretired", def({add(A, bootstrap::kRetired, Value::make_bool(true), 1)}),
       {add(user(1), bootstrap::kRetired, Value::make_bool(true), 2), retract(A, bootstrap::kRetired, Value::make_bool(true), 2)},
       [&](const Schema& s, const Idents&) { EXPECT_EQ(s.retired, (std::set<EntityId>{user(1)})); }},
      {"ident names an entity; a retracted ident removes no name", def({add(A, bootstrap::kIdent, name_kw, 1)}),
       {retract(A, bootstrap::kIdent, name_kw, 2), add(user(1), bootstrap::kIdent, n.kw("person/age"), 2),
        add(user(2), bootstrap::kIdent, unresolved, 2)},
       [&](const Schema&, const Idents& ids) {
         // The retraction is ignored, so lookups by the old keyword keep working.
         EXPECT_EQ(ids.entid(Keyword::parse("person/name")), A);
         EXPECT_EQ(ids.entid(Keyword::parse("person/age")), user(1));
         // The keyword id has no name behind it, so the datom is passed over without stopping the
         // others in the batch.
         EXPECT_EQ(ids.ident(user(2)), nullptr);
       }},
      {"renaming keeps the old name resolving", def({add(A, bootstrap::kIdent, name_kw, 1)}),
       {add(A, bootstrap::kIdent, n.kw("person/full-name"), 2)},
       [&](const Schema&, const Idents& ids) {
         // Lookup by keyword is many to one after a rename: both names lead to A, while the
         // reverse lookup gives only the newest name.
         EXPECT_EQ(ids.entid(Keyword::parse("person/name")), A);
         EXPECT_EQ(ids.entid(Keyword::parse("person/full-name")), A);
         EXPECT_EQ(ids.ident(A)->to_string(), ":person/full-name");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, since derive changes both objects in place.
    Schema schema;
    Idents idents;
    bootstrap::install(schema, idents);
    // The t passed in matches the one in the batch's datoms. Cases without a first batch pass an
    // empty list here.
    schemadatoms::derive(schema, idents, n.interner, 1, c.before);
    schemadatoms::derive(schema, idents, n.interner, 2, c.datoms);
    c.check(schema, idents);
  }
}

}  // namespace
}  // namespace vornix_db
