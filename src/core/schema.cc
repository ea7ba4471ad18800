/*
 * Renders schema records as one-line debug text, and reads and edits the schema's tables, which
 * are keyed by entity id. Inserts replace the whole record under an id. Setters given an empty
 * timeline, false or no doc erase the entry instead, so absence is how the tables store "nothing
 * set".
 */
#include "core/schema.h"

#include "core/text.h"

namespace vornix_core {
namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string Attribute::debug() const {
  std::string out = "Attribute { id: " + id.debug() +
                    ", value_type: " + std::string(debug_name(value_type)) + ", cardinality: " +
                    (cardinality == Cardinality::One ? "One" : "Many") + ", unique: ";
  if (unique) {
    out += std::string("Some(") + (*unique == Unique::Identity ? "Identity" : "Value") + ")";
  } else {
    out += "None";
  }
  // The std::string wrapper is needed because two C strings cannot be joined with +.
  out += std::string(", is_component: ") + bool_text(is_component) +
         ", indexed: " + bool_text(indexed) + ", no_history: " + bool_text(no_history) + " }";
  return out;
}

std::string ProtectionClass::debug() const {
  // Both arrays are indexed by the enum's numeric value, so their order and length must match the
  // enumerators; a value past the end would read out of bounds.
  static constexpr const char* kMissing[] = {"Redact", "Hide", "Error"};
  static constexpr const char* kLegacy[] = {"Redact", "PassThrough"};
  std::string out = "ProtectionClass { id: " + id.debug() + ", key_id: " + quote(key_id) +
                    ", algorithm: Aes256GcmSiv, scope: " +
                    (scope == ProtectionScope::Attribute ? "Attribute" : "Entity") + ", padding: ";
  out += padding ? "Some(" + std::to_string(*padding) + ")" : std::string("None");
  out += std::string(", on_missing_key: ") + kMissing[static_cast<int>(on_missing_key)] +
         ", legacy_plaintext: " + kLegacy[static_cast<int>(legacy_plaintext)] +
         ", current_epoch: " + std::to_string(current_epoch) + " }";
  return out;
}

// Entries with t 5 and a class, then t 9 and none, give "ProtectionTimeline([(5, Some(...)), (9,
// None)])".
std::string ProtectionTimeline::debug() const {
  std::string out = "ProtectionTimeline([";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    out += std::to_string(entries[i].t);
    out += ", ";
    if (entries[i].class_id) {
      out += "Some(";
      out += entries[i].class_id->debug();
      out += ')';
    } else {
      out += "None";
    }
    out += ')';
  }
  out += "])";
  return out;
}

// The result points into the table, so it must not outlive its entry; nullptr when the id is
// absent.
const Attribute* Schema::get(EntityId attr) const {
  auto it = attrs.find(attr);
  return it == attrs.end() ? nullptr : &it->second;
}

void Schema::insert(Attribute attribute) {
  // The id is copied first so that the key does not depend on an object being moved from in the
  // same call.
  EntityId id = attribute.id;
  attrs.insert_or_assign(id, std::move(attribute));
}

const ProtectionClass* Schema::protection_class(EntityId class_id) const {
  auto it = classes.find(class_id);
  return it == classes.end() ? nullptr : &it->second;
}

void Schema::insert_class(ProtectionClass cls) {
  EntityId id = cls.id;
  classes.insert_or_assign(id, std::move(cls));
}

// An attribute with no stored timeline yields the shared UNPROTECTED, so callers need no null
// check.
const ProtectionTimeline& Schema::protection(EntityId attr) const {
  auto it = protection_timelines.find(attr);
  return it == protection_timelines.end() ? UNPROTECTED : it->second;
}

// The last entry alone decides, whatever its t: a class followed by none gives false, none
// followed by a class gives true.
bool Schema::is_protected(EntityId attr) const {
  const ProtectionTimeline& tl = protection(attr);
  return !tl.entries.empty() && tl.entries.back().class_id.has_value();
}

void Schema::set_protection(EntityId attr, ProtectionTimeline timeline) {
  if (timeline.empty()) {
    protection_timelines.erase(attr);
  } else {
    protection_timelines.insert_or_assign(attr, std::move(timeline));
  }
}

void Schema::set_retired(EntityId attr, bool is_retired) {
  if (is_retired) {
    retired.insert(attr);
  } else {
    retired.erase(attr);
  }
}

// An empty string is still stored as a doc; only nullopt removes it.
void Schema::set_doc(EntityId entity, std::optional<std::string> doc) {
  if (doc) {
    docs.insert_or_assign(entity, std::move(*doc));
  } else {
    docs.erase(entity);
  }
}

}  // namespace vornix_core
