// A schema with protected attributes and the class keys that open them, for sealing and hydration
// tests. Class kC1 (key identity "k1", epoch 2) protects kSecret; kOld was sealed under kC0 (key
// "k0", epoch 1) before kC1 took over; kBare has a timeline but no definition; kDropped lost its
// protection; kTyped + t is an attribute of each value type t under kC1.
#pragma once

#include <map>
#include <memory>

#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/protect.h"
#include "support/test_keyring.h"

namespace vornix_test {

using vornix_core::EntityId;
using vornix_core::ProtectionClass;
using vornix_core::ProtectionEntry;
using vornix_core::ProtectionTimeline;
using vornix_core::Schema;
using vornix_core::Value;
using vornix_core::ValueType;
using vornix_db::protect::KeyMap;

inline const EntityId kC0(500);
inline const EntityId kC1(501);
inline const EntityId kSecret(600);
inline const EntityId kOld(601);
inline const EntityId kBare(602);
inline const EntityId kDropped(603);
inline const EntityId kPlain(604);
inline constexpr std::uint64_t kTyped = 700;

inline ProtectionClass make_class(EntityId id, std::string key_id, std::uint32_t epoch) {
  ProtectionClass c;
  c.id = id;
  c.key_id = std::move(key_id);
  c.current_epoch = epoch;
  return c;
}

inline ProtectionTimeline timeline(std::initializer_list<std::optional<EntityId>> classes) {
  ProtectionTimeline t;
  std::uint64_t basis = 1;
  for (const auto& c : classes) t.entries.push_back(ProtectionEntry{basis++, c});
  return t;
}

inline Schema protect_schema() {
  Schema s;
  s.insert_class(make_class(kC0, "k0", 1));
  s.insert_class(make_class(kC1, "k1", 2));
  s.insert({kSecret, ValueType::Str});
  s.set_protection(kSecret, timeline({kC1}));
  s.insert({kOld, ValueType::Str});
  s.set_protection(kOld, timeline({kC0, kC1}));
  s.set_protection(kBare, timeline({kC1}));
  s.insert({kDropped, ValueType::Str});
  s.set_protection(kDropped, timeline({kC1, std::nullopt}));
  s.insert({kPlain, ValueType::Str});
  for (std::uint8_t t = 0; t < vornix_core::kValueTypeCount; ++t) {
    EntityId a(kTyped + t);
    s.insert({a, static_cast<ValueType>(t)});
    s.set_protection(a, timeline({kC1}));
  }
  return s;
}

inline std::shared_ptr<const vornix_crypt::SecretKey> shared_key(std::uint8_t seed) {
  return std::make_shared<const vornix_crypt::SecretKey>(key_bytes(seed));
}

// Keys of both classes at their current epochs.
inline KeyMap all_keys() {
  KeyMap keys;
  keys[{kC0, 1}] = shared_key(10);
  keys[{kC1, 2}] = shared_key(20);
  return keys;
}

}  // namespace vornix_test
