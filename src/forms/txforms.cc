/*
 * Gives EDN found in attribute, entity and value positions its typed meaning against one database
 * value. The longest path is tx_value: it reads the attribute's definition, then sends a ref
 * through entity_ref and, if needed, a database lookup, and sends anything else through
 * scalar_value and coerce. Scalar parsers answer malformed input with an empty optional, and the
 * functions returning TxFormResult turn that into an error quoting the form. Sealed values have a
 * reader and a writer here that must agree on keys and ranges.
 */
#include "forms/txforms.h"

#include <array>
#include <limits>
#include <utility>

#include "core/text.h"

namespace vornix_forms {
namespace {

using vornix_core::Keyword;
using Kind = Edn::Kind;

// In ValueType code order.
constexpr std::array<std::string_view, vornix_core::kValueTypeCount> kTypeNames = {
    "boolean", "long", "double", "instant", "uuid", "keyword", "string", "bytes", "ref"};

// Gives 0 to 15, or -1 for any other character, which callers must test before shifting.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes plain hex digits only, so the hyphenated spelling gives none. "1f" reads as 1 * 16 + 15 =
// 31. Thirty-two f digits just fit; one more digit after them would push out the top four bits and
// is refused.
std::optional<vornix_core::Uuid> parse_uuid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned __int128 acc = 0;
  for (char c : text) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    // Leading zeros are allowed; only the value must fit in 128 bits.
    if (acc >> 124 != 0) return std::nullopt;
    acc = (acc << 4) | static_cast<unsigned>(d);
  }
  return vornix_core::Uuid::from_u128(acc);
}

// Both the untagged hex string and the "bytes"-tagged one.
std::optional<std::vector<std::uint8_t>> sealed_body(const Edn& edn) {
  if (edn.is(Kind::Str)) return decode_hex(edn.as_str());
  if (edn.is(Kind::Tagged) && edn.tag() == "bytes" && edn.tagged_value().is(Kind::Str)) {
    return decode_hex(edn.tagged_value().as_str());
  }
  return std::nullopt;
}

std::optional<Value> tagged_scalar(const Edn& edn) {
  const std::string& tag = edn.tag();
  const Edn& inner = edn.tagged_value();
  if (tag == "eid") {
    // Entity ids are unsigned, so a cast would turn -1 into 2^64 - 1; negatives are refused
    // instead.
    if (!inner.is(Kind::Long) || inner.as_long() < 0) return std::nullopt;
    return Value::make_ref(EntityId(static_cast<std::uint64_t>(inner.as_long())));
  }
  if (tag == "inst") {
    if (!inner.is(Kind::Long)) return std::nullopt;
    return Value::make_instant(inner.as_long());
  }
  if (tag == "uuid") {
    if (!inner.is(Kind::Str)) return std::nullopt;
    auto u = parse_uuid(inner.as_str());
    if (!u) return std::nullopt;
    return Value::make_uuid(*u);
  }
  if (tag == "bytes") {
    if (!inner.is(Kind::Str)) return std::nullopt;
    auto bytes = decode_hex(inner.as_str());
    if (!bytes) return std::nullopt;
    return Value::make_bytes(*bytes);
  }
  if (tag == kSealedTag) return sealed_value(inner);
  return std::nullopt;
}

// The keys of a sealed-value map, built once.
struct SealedKeys {
  Edn cls = Edn::keyword("class");
  Edn epoch = Edn::keyword("epoch");
  Edn vtype = Edn::keyword("vtype");
  Edn body = Edn::keyword("body");
};

// Built on first use, which C++ makes thread-safe and which avoids relying on initialisation order
// between source files.
const SealedKeys& sealed_keys() {
  static const SealedKeys keys;
  return keys;
}

bool is_current_tx(const Keyword& k) { return k.ns && *k.ns == "db" && k.name == "current-tx"; }

// The caller must already have checked that the form is a vector of exactly two items, since both
// are indexed directly.
TxFormResult<EntityRef> lookup_ref(const vornix_db::Db& db, const Edn& edn) {
  const Edn& a = edn.items()[0];
  const Edn& v = edn.items()[1];
  auto attr = attr_of(*db.idents, a);
  if (!attr) return std::unexpected(std::move(attr.error()));
  // An ident can name an entity that is not an attribute, so a keyword that resolved may still
  // have no definition here.
  const vornix_core::Attribute* def = db.schema.get(*attr);
  if (!def) return std::unexpected(TxFormError::unknown_attribute(attr->debug()));
  std::optional<Value> value;
  if (v.is(Kind::Keyword)) {
    // Looked up, never added: a keyword the database has not seen names no stored value.
    auto id = db.interner->get(v.as_keyword());
    // The largest id stands for an unseen keyword, so the form still becomes a lookup ref and is
    // not an error at this point.
    value = Value::make_keyword(id.value_or(std::numeric_limits<std::uint64_t>::max()));
  } else {
    // Only fills the parameter: keywords took the other branch and tagged values intern nothing,
    // so it stays empty.
    KeywordInterner fresh;
    value = scalar_value(v, fresh);
    if (!value) return std::unexpected(TxFormError::bad_value(edn.to_string()));
  }
  // Coerced as a value position would be, so a 5 written for a double attribute is looked up as
  // 5.0.
  return EntityRef{EntityRef::LookupRef{*attr, coerce(std::move(*value), def->value_type)}};
}

}  // namespace

// Empty text gives an empty vector, not none. "0aFF" gives the bytes 10 and 255.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // A byte of a multi-byte character is never a hex digit, so pieces that split a character fail
    // here too.
    int hi = hex_digit(text[i]);
    int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::optional<ValueType> value_type_named(std::string_view name) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    // The position in the table is the type's code, so "string" at index 6 becomes ValueType 6.
    // Reordering the table would change what names mean.
    if (kTypeNames[i] == name) return static_cast<ValueType>(i);
  }
  return std::nullopt;
}

// The keyword case is the only one that touches the interner. A false, zero or empty string is a
// present value, distinct from the empty optional that means the form is not a scalar.
std::optional<Value> scalar_value(const Edn& edn, KeywordInterner& interner) {
  switch (edn.kind()) {
    case Kind::Bool:
      return Value::make_bool(edn.as_bool());
    case Kind::Long:
      return Value::make_long(edn.as_long());
    case Kind::Double:
      return Value::make_double(edn.as_double());
    case Kind::Str:
      return Value::make_str(edn.as_str());
    case Kind::Keyword:
      return Value::make_keyword(interner.intern(edn.as_keyword()));
    case Kind::Tagged:
      return tagged_scalar(edn);
    case Kind::Nil:
    case Kind::Symbol:
    case Kind::List:
    case Kind::Vector:
    case Kind::Map:
    case Kind::Set:
      break;
  }
  return std::nullopt;
}

// Each field is checked before anything is built, and the first that is missing or out of range
// ends the reading with none.
std::optional<Value> sealed_value(const Edn& edn) {
  const SealedKeys& keys = sealed_keys();
  const Edn* cls = edn.get(keys.cls);
  if (!cls || !cls->is(Kind::Long) || cls->as_long() < 0) return std::nullopt;
  const Edn* epoch = edn.get(keys.epoch);
  // The epoch is stored in 32 bits: 4294967295 is accepted and 4294967296 is refused, where a cast
  // would make it 0.
  if (!epoch || !epoch->is(Kind::Long) || epoch->as_long() < 0 ||
      epoch->as_long() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const Edn* vtype = edn.get(keys.vtype);
  if (!vtype || !vtype->is(Kind::Keyword)) return std::nullopt;
  // Only the name part is compared; the keyword's namespace plays no part.
  auto type = value_type_named(vtype->as_keyword().name);
  if (!type) return std::nullopt;
  const Edn* body = edn.get(keys.body);
  if (!body) return std::nullopt;
  auto bytes = sealed_body(*body);
  if (!bytes) return std::nullopt;
  // Both casts keep their values because of the range checks above.
  return Value::make_sealed(Sealed{EntityId(static_cast<std::uint64_t>(cls->as_long())),
                                   static_cast<std::uint32_t>(epoch->as_long()), *type,
                                   vornix_core::SharedBytes(*bytes)});
}

Edn sealed_to_edn(const Sealed& sealed) {
  constexpr auto kMaxLong = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A larger id cast to a signed long would come out negative, and sealed_value refuses a negative
  // class.
  const auto cls = static_cast<std::int64_t>(std::min(sealed.class_id.value, kMaxLong));
  std::string vtype = "db.type/";
  vtype += kTypeNames[static_cast<std::size_t>(sealed.vtype)];
  // Keys in EDN order, so the map is the same whichever way it is compared or encoded.
  Edn::Pairs pairs;
  pairs.reserve(4);
  pairs.emplace_back(Edn::keyword("body"),
                     Edn::make_str(vornix_core::hex_bytes(sealed.body.span())));
  pairs.emplace_back(Edn::keyword("class"), Edn::make_long(cls));
  pairs.emplace_back(Edn::keyword("epoch"), Edn::make_long(sealed.epoch));
  pairs.emplace_back(Edn::keyword("vtype"), Edn::keyword(vtype));
  return Edn::make_tagged(std::string(kSealedTag), Edn::make_map(std::move(pairs)));
}

// Acts only on a Long. Other values, sealed ones included, pass through with the type they have.
Value coerce(Value value, ValueType type) {
  const std::int64_t* n = value.get_if<std::int64_t>();
  if (!n) return value;
  switch (type) {
    case ValueType::Double:
      // Longs beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
      return Value::make_double(static_cast<double>(*n));
    case ValueType::Instant:
      return Value::make_instant(*n);
    case ValueType::Ref:
      // A negative number cannot be an entity id, so it stays a Long and no error is raised here.
      if (*n >= 0) return Value::make_ref(EntityId(static_cast<std::uint64_t>(*n)));
      return value;
    default:
      return value;
  }
}

// Separates a position that is not a keyword, a bad form, from a keyword the database does not
// know. Whether the entity found is really an attribute is left for the caller to check in the
// schema.
TxFormResult<EntityId> attr_of(const vornix_db::Idents& idents, const Edn& edn) {
  if (!edn.is(Kind::Keyword)) {
    return std::unexpected(TxFormError::bad_form("attribute position " + edn.to_string()));
  }
  auto id = idents.entid(edn.as_keyword());
  if (!id) return std::unexpected(TxFormError::unknown_attribute(edn.as_keyword().to_string()));
  return *id;
}

// The kind of EDN decides the reading: 17 is an id, "p" a tempid, a keyword an ident and a
// two-item vector a lookup ref. Cases that break out share the bad-position error at the end.
TxFormResult<EntityRef> entity_ref(const vornix_db::Db& db, const Edn& edn) {
  switch (edn.kind()) {
    case Kind::Long:
      if (edn.as_long() < 0) break;
      return EntityRef{EntityRef::Id{EntityId(static_cast<std::uint64_t>(edn.as_long()))}};
    case Kind::Str:
      return EntityRef{EntityRef::Tempid{edn.as_str()}};
    case Kind::Keyword: {
      const Keyword& k = edn.as_keyword();
      // Tested before the ident table, so :db/current-tx gives the reserved tempid without needing
      // an ident of that name.
      if (is_current_tx(k)) return EntityRef{EntityRef::Tempid{std::string(kCurrentTxTempid)}};
      auto id = db.idents->entid(k);
      if (!id) return std::unexpected(TxFormError::unknown_attribute(k.to_string()));
      return EntityRef{EntityRef::Id{*id}};
    }
    case Kind::Vector:
      if (edn.items().size() != 2) break;
      // The lookup ref is only typed here, not resolved; tx_value does the database lookup.
      return lookup_ref(db, edn);
    case Kind::Tagged:
      if (edn.tag() != "eid" || !edn.tagged_value().is(Kind::Long) ||
          edn.tagged_value().as_long() < 0) {
        break;
      }
      return EntityRef{
          EntityRef::Id{EntityId(static_cast<std::uint64_t>(edn.tagged_value().as_long()))}};
    default:
      break;
  }
  return std::unexpected(TxFormError::bad_entity_position(edn.to_string()));
}

TxFormResult<Value> tx_value(const vornix_db::Db& db, KeywordInterner& interner, EntityId attribute,
                             const Edn& edn) {
  const vornix_core::Attribute* def = db.schema.get(attribute);
  if (!def) return std::unexpected(TxFormError::unknown_attribute(attribute.debug()));
  // Ref attributes take entity positions, not scalars, so a string here is read as a tempid and a
  // sealed value is a bad entity position.
  if (def->value_type == ValueType::Ref) {
    auto ref = entity_ref(db, edn);
    if (!ref) return std::unexpected(std::move(ref.error()));
    if (auto* id = std::get_if<EntityRef::Id>(&ref->data)) return Value::make_ref(id->id);
    // Covers both strings and :db/current-tx, since entity_ref gives each as a tempid and neither
    // has an id yet.
    if (auto* tempid = std::get_if<EntityRef::Tempid>(&ref->data)) {
      return std::unexpected(TxFormError::bad_value("value-position tempid \"" + tempid->text +
                                                    "\" must be resolved by the client"));
    }
    const auto& lookup = std::get<EntityRef::LookupRef>(ref->data);
    // Resolved against the database value passed in, so an entity that this value does not hold is
    // reported as unresolved.
    auto found = db.lookup(lookup.attribute, lookup.value);
    if (!found) {
      return std::unexpected(
          TxFormError::bad_value("lookup ref " + edn.to_string() + " did not resolve"));
    }
    return Value::make_ref(*found);
  }
  auto value = scalar_value(edn, interner);
  if (!value) return std::unexpected(TxFormError::bad_value(edn.to_string()));
  // A 5 for an instant attribute becomes an Instant, while a string written for a long attribute
  // comes back as a string, because coerce changes only Longs.
  return coerce(std::move(*value), def->value_type);
}

}  // namespace vornix_forms
