// Typed values of transaction forms: what the EDN in one value position of a form means for a
// given attribute, and the EDN form of a sealed value. Whole forms are the transactor's business;
// the peer types single values only so that it can seal them before they leave the process.
//
// Every function is pure apart from the keyword table the caller passes in, which gains a keyword
// only on the way to a successful result.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.h"
#include "core/keyword_interner.h"
#include "core/value.h"
#include "db/db.h"
#include "db/idents.h"
#include "forms/tx_form_error.h"
#include "edn/edn.h"

namespace vornix_forms {

using vornix_core::EntityId;
using vornix_core::KeywordInterner;
using vornix_core::Sealed;
using vornix_core::Value;
using vornix_core::ValueType;
using vornix_query::Edn;

// The temporary id that :db/current-tx stands for in an entity position. The transactor resolves
// a tempid with exactly this text to the entity of the transaction being committed.
inline constexpr std::string_view kCurrentTxTempid = "vornix.tx/current";

// The tag of a value sealed before it reached the peer, around a map of :body, :class, :epoch and
// :vtype.
inline constexpr std::string_view kSealedTag = "vornix/sealed";

// What an entity position names.
struct EntityRef {
  struct Id {
    EntityId id;
    friend bool operator==(const Id&, const Id&) = default;
  };
  struct Tempid {
    std::string text;
    friend bool operator==(const Tempid&, const Tempid&) = default;
  };
  struct LookupRef {
    EntityId attribute;
    Value value;
    friend bool operator==(const LookupRef&, const LookupRef&) = default;
  };
  std::variant<Id, Tempid, LookupRef> data;
  friend bool operator==(const EntityRef&, const EntityRef&) = default;
};

template <class T>
using TxFormResult = std::expected<T, TxFormError>;

// Pairs of hex digits (either case) in text order; none for an odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// The type a :db.type/<name> keyword's name denotes ("string" -> Str); none for another name.
std::optional<ValueType> value_type_named(std::string_view name);

// The typed value written in a value position, before the attribute's type is considered. Keywords
// are interned into `interner`. None for nil, symbols, collections and unknown or malformed tags.
std::optional<Value> scalar_value(const Edn& edn, KeywordInterner& interner);

// The Sealed value of a sealed-value map (the inner value of the sealed tag); none when a key is
// missing or has the wrong form.
std::optional<Value> sealed_value(const Edn& edn);

// The tagged EDN form of a sealed value, which sealed_value reads back. Class ids above
// 2^63 - 1 are written as 2^63 - 1.
Edn sealed_to_edn(const Sealed& sealed);

// Widens a Long to the attribute's Double, Instant or (when not negative) Ref type; every other
// value is returned as it is.
Value coerce(Value value, ValueType type);

// The attribute an attribute position names; only ident keywords are accepted.
TxFormResult<EntityId> attr_of(const vornix_db::Idents& idents, const Edn& edn);

// The entity an entity position names: an id, a temporary id or a lookup ref.
TxFormResult<EntityRef> entity_ref(const vornix_db::Db& db, const Edn& edn);

// The value the database would store for `attribute` given the EDN of its value position.
// Keywords of a keyword-valued position are interned into `interner`.
TxFormResult<Value> tx_value(const vornix_db::Db& db, KeywordInterner& interner, EntityId attribute,
                             const Edn& edn);

}  // namespace vornix_forms
