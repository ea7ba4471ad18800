// The schema half of a database value: attribute definitions, protection classes, the protection
// history of each attribute, retired attributes and documentation strings. A plain value: copies
// share nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/value_type.h"

namespace vornix_core {

enum class Cardinality : std::uint8_t { One = 0, Many = 1 };
enum class Unique : std::uint8_t { Identity = 0, Value = 1 };

struct Attribute {
  EntityId id;
  ValueType value_type = ValueType::Str;
  Cardinality cardinality = Cardinality::One;
  std::optional<Unique> unique;
  bool is_component = false;
  bool indexed = false;
  bool no_history = false;

  friend bool operator==(const Attribute&, const Attribute&) = default;
  std::string debug() const;
};

enum class SealAlgorithm : std::uint8_t { Aes256GcmSiv = 0 };
enum class ProtectionScope : std::uint8_t { Attribute = 0, Entity = 1 };
enum class MissingKeyPolicy : std::uint8_t { Redact = 0, Hide = 1, Error = 2 };
enum class LegacyPlaintextPolicy : std::uint8_t { Redact = 0, PassThrough = 1 };

struct ProtectionClass {
  EntityId id;
  // Kept as plain text (possibly empty); it becomes a key identity only when a key is requested.
  std::string key_id;
  SealAlgorithm algorithm = SealAlgorithm::Aes256GcmSiv;
  ProtectionScope scope = ProtectionScope::Attribute;
  // Plaintexts are zero-padded to a multiple of this; absent or 0 means no padding.
  std::optional<std::uint32_t> padding;
  MissingKeyPolicy on_missing_key = MissingKeyPolicy::Redact;
  LegacyPlaintextPolicy legacy_plaintext = LegacyPlaintextPolicy::Redact;
  std::uint32_t current_epoch = 0;

  friend bool operator==(const ProtectionClass&, const ProtectionClass&) = default;
  std::string debug() const;
};

struct ProtectionEntry {
  std::uint64_t t = 0;
  std::optional<EntityId> class_id;  // absent: protection removed at t
  friend bool operator==(const ProtectionEntry&, const ProtectionEntry&) = default;
};

// Entries in the order the protection changed; the last is the current protection.
struct ProtectionTimeline {
  std::vector<ProtectionEntry> entries;

  bool empty() const { return entries.empty(); }
  friend bool operator==(const ProtectionTimeline&, const ProtectionTimeline&) = default;
  std::string debug() const;
};

// The timeline of an attribute that was never protected.
inline const ProtectionTimeline UNPROTECTED{};

struct Schema {
  std::map<EntityId, Attribute> attrs;
  std::map<EntityId, ProtectionClass> classes;
  std::map<EntityId, ProtectionTimeline> protection_timelines;
  std::map<EntityId, std::string> docs;
  std::set<EntityId> retired;

  const Attribute* get(EntityId attr) const;
  void insert(Attribute attribute);
  const ProtectionClass* protection_class(EntityId class_id) const;
  void insert_class(ProtectionClass cls);
  // Never absent: UNPROTECTED for an attribute without a timeline.
  const ProtectionTimeline& protection(EntityId attr) const;
  bool is_protected(EntityId attr) const;
  bool has_protection() const { return !protection_timelines.empty(); }
  // An empty timeline removes the attribute's entry.
  void set_protection(EntityId attr, ProtectionTimeline timeline);
  void set_retired(EntityId attr, bool retired);
  void set_doc(EntityId entity, std::optional<std::string> doc);

  friend bool operator==(const Schema&, const Schema&) = default;
};

}  // namespace vornix_core
