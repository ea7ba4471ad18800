// A small people database for pull tests: a schema with one attribute of each sort pull tells
// apart, its idents, and builders for entities and datoms.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/datom.h"
#include "core/keyword.h"
#include "core/schema.h"
#include "db/db.h"
#include "db/idents.h"
#include "edn/edn.h"

namespace vornix_query::testing {

using vornix_core::Datom;
using vornix_core::EntityId;
using vornix_core::Keyword;

inline constexpr EntityId kName{100};     // string, one
inline constexpr EntityId kFriend{101};   // ref, many
inline constexpr EntityId kSelf{102};     // ref, one
inline constexpr EntityId kTags{103};     // string, many
inline constexpr EntityId kAddress{104};  // ref, one, component
inline constexpr EntityId kStreet{105};   // string, one
inline constexpr EntityId kNext{106};     // ref, one
inline constexpr EntityId kAge{107};      // long, one
inline constexpr EntityId kUndefined{108};  // an ident without an attribute definition

inline EntityId ent(std::uint64_t seq) { return EntityId::from_parts(EntityId::kUserPartition, seq); }

inline vornix_core::Schema people_schema() {
  using vornix_core::Cardinality;
  using vornix_core::ValueType;
  vornix_core::Schema s;
  s.insert({kName, ValueType::Str});
  s.insert({kFriend, ValueType::Ref, Cardinality::Many});
  s.insert({kSelf, ValueType::Ref});
  s.insert({kTags, ValueType::Str, Cardinality::Many});
  s.insert({kAddress, ValueType::Ref, Cardinality::One, std::nullopt, true});
  s.insert({kStreet, ValueType::Str});
  s.insert({kNext, ValueType::Ref});
  s.insert({kAge, ValueType::Long});
  return s;
}

inline vornix_db::Idents people_idents() {
  vornix_db::Idents ids;
  const std::pair<const char*, EntityId> names[] = {
      {"person/name", kName},     {"person/friend", kFriend}, {"person/self", kSelf},
      {"person/tags", kTags},     {"person/address", kAddress}, {"address/street", kStreet},
      {"person/next", kNext},     {"person/age", kAge},       {"person/undefined", kUndefined},
  };
  for (const auto& [text, id] : names) ids.insert(Keyword::parse(text), id);
  return ids;
}

// The people database holding the datoms, all asserted by transaction 1.
inline vornix_db::Db people_db(const std::vector<Datom>& datoms = {},
                               vornix_core::Schema schema = people_schema(),
                               vornix_db::Idents idents = people_idents()) {
  vornix_db::Db db = vornix_db::Db::make(std::move(schema)).with_naming(std::move(idents), {});
  if (datoms.empty()) return db;
  return db.apply_transaction(1, datoms);
}

inline Datom fact(EntityId e, EntityId a, vornix_core::Value v) {
  return Datom{e, a, std::move(v), EntityId::tx_entity(1), true};
}

// Short EDN constructors for patterns and expected results.
inline Edn EL(std::int64_t x) { return Edn::make_long(x); }
inline Edn ES(std::string s) { return Edn::make_str(std::move(s)); }
inline Edn EK(std::string_view text) { return Edn::keyword(text); }
inline Edn ESym(std::string s) { return Edn::make_symbol(std::move(s)); }
inline Edn EV(std::initializer_list<Edn> items) { return Edn::make_vector(items); }
inline Edn ELst(std::initializer_list<Edn> items) { return Edn::make_list(items); }
inline Edn EM(std::initializer_list<Edn::Pair> pairs) { return Edn::make_map(pairs); }

}  // namespace vornix_query::testing
