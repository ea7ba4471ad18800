// Small builders for database-value tests: entity ids by partition, datoms, an interner that
// knows the keywords schema datoms use, and a small schema.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/datom.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/db.h"

namespace vornix_test {

using vornix_core::Datom;
using vornix_core::EntityId;
using vornix_core::Keyword;
using vornix_core::KeywordInterner;
using vornix_core::Value;

inline EntityId user(std::uint64_t seq) { return EntityId::from_parts(EntityId::kUserPartition, seq); }
inline EntityId tx(std::uint64_t t) { return EntityId::tx_entity(t); }
inline EntityId sys(std::uint64_t id) { return EntityId(id); }

inline Datom add(EntityId e, EntityId a, Value v, std::uint64_t t) { return Datom{e, a, std::move(v), tx(t), true}; }
inline Datom retract(EntityId e, EntityId a, Value v, std::uint64_t t) {
  return Datom{e, a, std::move(v), tx(t), false};
}

inline Value lng(std::int64_t x) { return Value::make_long(x); }
inline Value ref(EntityId e) { return Value::make_ref(e); }
inline Value str(std::string_view s) { return Value::make_str(s); }

// Interns keywords by their text form without the colon ("db.type/long").
struct Names {
  KeywordInterner interner;
  Value kw(std::string_view text) { return Value::make_keyword(interner.intern(Keyword::parse(text))); }
};

// A small schema with one attribute of each sort the index rules tell apart.
inline const EntityId kName = sys(100);    // string, not indexed
inline const EntityId kAge = sys(101);     // long, indexed
inline const EntityId kFriend = sys(102);  // ref, many
inline const EntityId kLog = sys(103);     // string, no history

inline vornix_core::Schema test_schema() {
  using vornix_core::Cardinality;
  using vornix_core::ValueType;
  vornix_core::Schema s;
  s.insert({kName, ValueType::Str});
  s.insert({kAge, ValueType::Long, Cardinality::One, std::nullopt, false, true});
  s.insert({kFriend, ValueType::Ref, Cardinality::Many});
  s.insert({kLog, ValueType::Str, Cardinality::One, std::nullopt, false, false, true});
  return s;
}

inline vornix_db::Db test_db() { return vornix_db::Db::make(test_schema()); }

// The datoms of an index in order.
inline std::vector<Datom> scan(const vornix_db::Db& db, vornix_core::Index index,
                               std::span<const std::uint8_t> prefix = {}) {
  std::vector<Datom> out;
  for (const Datom& d : db.datoms_prefix(index, prefix)) out.push_back(d);
  return out;
}

inline std::string show(const std::vector<Datom>& ds) {
  std::string s;
  for (const Datom& d : ds) s += d.debug() + "\n";
  return s;
}

}  // namespace vornix_test
