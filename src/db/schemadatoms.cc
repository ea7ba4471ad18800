/*
 * Folds the datoms that describe attributes into a schema and an ident table. derive first reduces
 * them to one final value per entity and attribute in an ordered map, then walks that map twice,
 * for names and then for schema entries. An absent value in the map stands for a retraction. The
 * two span predicates use the same attribute list as derive, so callers can test a batch by the
 * same rule that the fold applies.
 */
#include "db/schemadatoms.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "db/bootstrap.h"

namespace vornix_db::schemadatoms {

using vornix_core::Attribute;
using vornix_core::Cardinality;
using vornix_core::Datom;
using vornix_core::EntityId;
using vornix_core::KeywordId;
using vornix_core::Keyword;
using vornix_core::KeywordInterner;
using vornix_core::ProtectionEntry;
using vornix_core::Schema;
using vornix_core::Str;
using vornix_core::Unique;
using vornix_core::Value;
using vornix_core::ValueType;

namespace {

// A new attribute here also needs a case in derive's switch; without one it reaches the default
// branch and its value has no effect on the schema.
constexpr EntityId kNamingAttributes[] = {
    bootstrap::kIdent,   bootstrap::kValueType, bootstrap::kCardinality, bootstrap::kUnique,
    bootstrap::kIsComponent, bootstrap::kIndex, bootstrap::kNoHistory,  bootstrap::kDoc,
    bootstrap::kProtection,  bootstrap::kRetired,
};

bool is_naming(EntityId a) {
  return std::find(std::begin(kNamingAttributes), std::end(kNamingAttributes), a) !=
         std::end(kNamingAttributes);
}

// The keyword a value names, when it is a keyword the interner knows.
std::optional<Keyword> keyword_of(const std::optional<Value>& v, const KeywordInterner& interner) {
  // Absent values and values of another type give the same empty result, so a caller that must
  // tell a retraction apart tests v itself, as the kUnique case does.
  if (!v) return std::nullopt;
  const KeywordId* id = v->get_if<KeywordId>();
  if (!id) return std::nullopt;
  return interner.resolve(id->id);
}

// Absence and non-boolean values read as false, so retracting a flag turns it off.
bool is_true(const std::optional<Value>& v) { return v && *v == Value::make_bool(true); }

// Appends to the attribute's timeline only when the class changes. With a last entry of class A
// from t 5, asserting B at t 9 adds (9, B), and a retraction at t 12 adds (12, none). An empty
// timeline counts as no class, so a retraction there adds nothing.
void derive_protection(Schema& schema, EntityId attr, std::uint64_t t,
                       const std::optional<Value>& v) {
  std::optional<EntityId> next;
  if (v) {
    if (const EntityId* c = v->get_if<EntityId>()) next = *c;
  }
  vornix_core::ProtectionTimeline timeline = schema.protection(attr);
  const std::optional<EntityId> current =
      timeline.empty() ? std::nullopt : timeline.entries.back().class_id;
  if (current == next) return;
  timeline.entries.push_back(ProtectionEntry{t, next});
  schema.set_protection(attr, std::move(timeline));
}

}  // namespace

std::optional<ValueType> value_type_of(const Keyword& keyword) {
  static constexpr std::pair<std::string_view, ValueType> kNames[] = {
      {"boolean", ValueType::Bool}, {"long", ValueType::Long},       {"double", ValueType::Double},
      {"instant", ValueType::Instant}, {"uuid", ValueType::Uuid},    {"keyword", ValueType::Keyword},
      {"string", ValueType::Str},   {"bytes", ValueType::Bytes},     {"ref", ValueType::Ref},
  };
  for (const auto& [name, type] : kNames) {
    if (keyword.name == name) return type;
  }
  // derive takes the empty result as no change of type.
  return std::nullopt;
}

bool changes_schema(std::span<const Datom> datoms) {
  return std::any_of(datoms.begin(), datoms.end(), [](const Datom& d) {
    // Both conditions must hold for the same datom.
    return is_naming(d.a) && d.e.partition() == EntityId::kSystemPartition;
  });
}

bool touches_naming(std::span<const Datom> datoms) {
  return std::any_of(datoms.begin(), datoms.end(), [](const Datom& d) { return is_naming(d.a); });
}

void derive(Schema& schema, Idents& idents, const KeywordInterner& interner, std::uint64_t t,
            std::span<const Datom> datoms) {
  // 1. The value each (entity, attribute) is left with; absent when retracted or never asserted.
  std::map<std::pair<EntityId, EntityId>, std::optional<Value>> net;
  for (const Datom& d : datoms) {
    if (!is_naming(d.a)) continue;
    // The lookup creates the entry even for a retraction, so the passes below still see that this
    // attribute was touched.
    std::optional<Value>& entry = net[{d.e, d.a}];
    // A retraction clears only the value it names. Replacing "one" by "many" therefore ends with
    // "many" whether the retraction of "one" comes before or after the assertion.
    if (d.added) {
      entry = d.v;
    } else if (entry && *entry == d.v) {
      entry.reset();
    }
  }

  // 2. Names. A retracted ident removes no name.
  for (const auto& [key, v] : net) {
    if (key.second != bootstrap::kIdent) continue;
    if (std::optional<Keyword> kw = keyword_of(v, interner)) idents.insert(*kw, key.first);
  }

  // 3. Schema, each entry seeing the changes of the entries before it.
  for (const auto& [key, v] : net) {
    const auto [entity, attr] = key;
    if (attr == bootstrap::kIdent) continue;
    const Attribute* existing = schema.get(entity);
    // Changes go to a copy that is stored at the end of the iteration. For a new attribute the
    // copy is dropped until the value type has been stored, so its cardinality, uniqueness and
    // flags take hold only if their entries sort after kValueType.
    Attribute def = existing ? *existing : Attribute{entity};
    const bool indexed_before = def.indexed;
    bool indexed = indexed_before;
    bool created = false;
    const std::optional<Keyword> kw = keyword_of(v, interner);

    switch (attr.value) {
      case bootstrap::kValueType.value:
        if (kw) {
          if (std::optional<ValueType> type = value_type_of(*kw)) {
            def.value_type = *type;
            created = true;
          }
        }
        break;
      case bootstrap::kCardinality.value:
        // A retraction or an unknown name matches neither line and keeps the current cardinality.
        if (kw && kw->name == "one") def.cardinality = Cardinality::One;
        if (kw && kw->name == "many") def.cardinality = Cardinality::Many;
        break;
      case bootstrap::kUnique.value:
        // Only a retraction clears uniqueness; an unknown keyword leaves it as it was.
        if (!v) def.unique.reset();
        if (kw && kw->name == "identity") def.unique = Unique::Identity;
        if (kw && kw->name == "value") def.unique = Unique::Value;
        break;
      case bootstrap::kIsComponent.value: def.is_component = is_true(v); break;
      // Turning this off on an attribute that is still unique has no effect, because the flag is
      // combined with uniqueness below.
      case bootstrap::kIndex.value: indexed = is_true(v); break;
      case bootstrap::kNoHistory.value: def.no_history = is_true(v); break;
      case bootstrap::kDoc.value: {
        const Str* text = v ? v->get_if<Str>() : nullptr;
        // Written straight to the schema, so it does not depend on the insert below. A retracted
        // or non-string value clears the text.
        schema.set_doc(entity, text ? std::optional<std::string>(text->view()) : std::nullopt);
        break;
      }
      case bootstrap::kProtection.value: derive_protection(schema, entity, t, v); break;
      case bootstrap::kRetired.value: schema.set_retired(entity, is_true(v)); break;
      default: break;
    }
    // Uniqueness implies indexing; removing it leaves indexing that was on.
    def.indexed = indexed || def.unique.has_value();
    // Only a value type brings an attribute into existence.
    if (created || existing) schema.insert(def);
  }
}

}  // namespace vornix_db::schemadatoms
