// A small database for transaction-form tests: one attribute of each value type, named by idents,
// and one person entity to find through lookup refs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/datom.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/db.h"
#include "db/idents.h"
#include "edn/edn.h"

namespace vornix_test::forms {

using vornix_core::EntityId;
using vornix_core::Keyword;
using vornix_core::ValueType;
using vornix_query::Edn;

inline const EntityId kOk{100};      // boolean
inline const EntityId kAge{101};     // long
inline const EntityId kScore{102};   // double
inline const EntityId kBorn{103};    // instant
inline const EntityId kId{104};      // uuid
inline const EntityId kColor{105};   // keyword
inline const EntityId kName{106};    // string
inline const EntityId kBlob{107};    // bytes
inline const EntityId kFriend{108};  // ref, many
inline const EntityId kEmail{109};   // string, unique identity
inline const EntityId kNick{110};    // string, many
inline const EntityId kKnows{112};   // ref, many
// An ident whose attribute the schema does not define.
inline const EntityId kUndefined{111};

inline const EntityId kPerson = EntityId::from_parts(EntityId::kUserPartition, 1000);
inline const EntityId kOther = EntityId::from_parts(EntityId::kUserPartition, 1001);

struct AttrSpec {
  EntityId id;
  const char* ident;
  ValueType type;
  vornix_core::Cardinality cardinality = vornix_core::Cardinality::One;
};

inline const AttrSpec kAttrs[] = {
    {kOk, "person/ok", ValueType::Bool},
    {kAge, "person/age", ValueType::Long},
    {kScore, "person/score", ValueType::Double},
    {kBorn, "person/born", ValueType::Instant},
    {kId, "person/id", ValueType::Uuid},
    {kColor, "person/color", ValueType::Keyword},
    {kName, "person/name", ValueType::Str},
    {kBlob, "person/blob", ValueType::Bytes},
    {kFriend, "person/friend", ValueType::Ref, vornix_core::Cardinality::Many},
    {kEmail, "person/email", ValueType::Str},
    {kNick, "person/nick", ValueType::Str, vornix_core::Cardinality::Many},
    {kKnows, "person/knows", ValueType::Ref, vornix_core::Cardinality::Many},
};

inline vornix_core::Schema forms_schema() {
  vornix_core::Schema s;
  for (const AttrSpec& a : kAttrs) s.insert({a.id, a.type, a.cardinality});
  s.attrs[kEmail].unique = vornix_core::Unique::Identity;
  return s;
}

// The schema may be changed (protection, say) before the value is built. The person has the email
// "ann@example.com", the color :color/red and the age 40; the other person is its friend.
inline vornix_db::Db forms_db(vornix_core::Schema schema = forms_schema()) {
  vornix_db::Idents idents;
  for (const AttrSpec& a : kAttrs) idents.insert(Keyword::parse(a.ident), a.id);
  idents.insert(Keyword::parse("person/undefined"), kUndefined);
  vornix_core::KeywordInterner interner;
  const std::uint64_t red = interner.intern(Keyword::parse("color/red"));
  vornix_db::Db db = vornix_db::Db::make(std::move(schema)).with_naming(std::move(idents), interner);
  const EntityId tx = EntityId::tx_entity(1);
  const vornix_core::Datom datoms[] = {
      {kPerson, kEmail, vornix_core::Value::make_str("ann@example.com"), tx, true},
      {kPerson, kColor, vornix_core::Value::make_keyword(red), tx, true},
      {kPerson, kAge, vornix_core::Value::make_long(40), tx, true},
      {kOther, kFriend, vornix_core::Value::make_ref(kPerson), tx, true},
  };
  return db.with_transaction_at(1, 1700000000000, datoms);
}

// Short EDN builders for tables of cases.
inline Edn L(std::int64_t x) { return Edn::make_long(x); }
inline Edn D(double d) { return Edn::make_double(d); }
inline Edn S(std::string s) { return Edn::make_str(std::move(s)); }
inline Edn K(std::string_view text) { return Edn::keyword(text); }
inline Edn Sym(std::string s) { return Edn::make_symbol(std::move(s)); }
inline Edn V(std::initializer_list<Edn> items) { return Edn::make_vector(items); }
inline Edn Lst(std::initializer_list<Edn> items) { return Edn::make_list(items); }
inline Edn St(std::initializer_list<Edn> items) { return Edn::make_set(items); }
inline Edn M(std::initializer_list<Edn::Pair> pairs) { return Edn::make_map(pairs); }
inline Edn T(std::string tag, Edn v) { return Edn::make_tagged(std::move(tag), std::move(v)); }

}  // namespace vornix_test::forms
