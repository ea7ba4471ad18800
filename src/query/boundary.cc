/*
 * Translates between the database's typed values and EDN. edn_to_value switches on the EDN kind
 * and hands tagged forms to tagged_to_value, which yields nothing for a tag or payload it does not
 * accept; value_to_edn visits the value's alternatives and gives each one a form. Keywords go
 * through the database's interner both ways. The directions are not exact inverses: an entity id
 * leaves as a plain Long and would be read back as a Long.
 */
#include "query/boundary.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/text.h"

namespace vornix_query::boundary {

using vornix_core::EntityId;
using vornix_core::Keyword;
using vornix_core::Value;

namespace {

// Lets a keyword without an id still become a value, so the caller gets a result and not a failed
// conversion.
constexpr std::uint64_t kNoKeyword = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxLong = std::numeric_limits<std::int64_t>::max();

// Gives -1 for anything but a hex digit, so a uuid written with dashes is refused by parse_uuid.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An optional '+', then one or more hex digits whose value is below 2^128.
std::optional<vornix_core::Uuid> parse_uuid(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned __int128 u = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    // The test is on the value and not the length: 33 digits starting with 0 pass, while 33
    // starting with 1 fail at the last digit.
    if (u >> 124) return std::nullopt;  // a fifth nibble shifted out would lose digits
    u = (u << 4) | static_cast<unsigned>(d);
  }
  return vornix_core::Uuid::from_u128(u);
}

std::int64_t saturate(std::uint64_t x) { return static_cast<std::int64_t>(x > kMaxLong ? kMaxLong : x); }

// A known tag with the wrong payload leaves its branch and reaches the shared empty result. The
// sign is tested before the casts to unsigned, where -1 would become a huge id.
std::optional<Value> tagged_to_value(const std::string& tag, const Edn& v) {
  if (tag == "inst") {
    if (v.is(Edn::Kind::Long)) return Value::make_instant(v.as_long());
  } else if (tag == "uuid") {
    if (v.is(Edn::Kind::Str)) {
      if (auto u = parse_uuid(v.as_str())) return Value::make_uuid(*u);
    }
  } else if (tag == "eid") {
    if (v.is(Edn::Kind::Long) && v.as_long() >= 0) {
      return Value::make_ref(EntityId(static_cast<std::uint64_t>(v.as_long())));
    }
  } else if (tag == "tx") {
    if (v.is(Edn::Kind::Long) && v.as_long() >= 0) {
      return Value::make_ref(EntityId::tx_entity(static_cast<std::uint64_t>(v.as_long())));
    }
  }
  return std::nullopt;
}

// 32 lower-case hex digits, leading zeros kept.
std::string uuid_hex(vornix_core::Uuid u) {
  std::string out;
  out.reserve(32);
  // The fixed width keeps the zeros at the top of each half; without it the low half's digits
  // would shift and name another uuid.
  vornix_core::append_hex(out, u.hi, 16);
  vornix_core::append_hex(out, u.lo, 16);
  return out;
}

// The names of the value types in ValueType order, as in :db.type/string.
constexpr std::string_view kTypeNames[] = {"boolean", "long",    "double", "instant", "uuid",
                                           "keyword", "string", "bytes",  "ref"};

Edn sealed_to_edn(const vornix_db::Db& db, const vornix_core::Sealed& s) {
  const Keyword* ident = db.idents ? db.idents->ident(s.class_id) : nullptr;
  Edn cls = ident ? Edn::make_keyword(*ident) : Edn::make_long(saturate(s.class_id.value));
  // The type's number indexes kTypeNames directly, so the table must follow the enum's order and
  // cover it.
  Edn type = Edn::make_keyword(
      Keyword::make("db.type", std::string(kTypeNames[static_cast<std::uint8_t>(s.vtype)])));
  Edn::Pairs pairs;
  pairs.reserve(2);
  pairs.emplace_back(Edn::make_keyword(Keyword::make(std::nullopt, "class")), std::move(cls));
  pairs.emplace_back(Edn::make_keyword(Keyword::make(std::nullopt, "type")), std::move(type));
  return Edn::make_tagged("vornix/redacted", Edn::make_map(std::move(pairs)));
}

}  // namespace

std::optional<Value> edn_to_value(const vornix_db::Db* db, const Edn& edn) {
  switch (edn.kind()) {
    case Edn::Kind::Bool: return Value::make_bool(edn.as_bool());
    case Edn::Kind::Long: return Value::make_long(edn.as_long());
    case Edn::Kind::Double: return Value::make_double(edn.as_double());
    case Edn::Kind::Str: return Value::make_str(edn.as_str());
    case Edn::Kind::Keyword: {
      std::optional<std::uint64_t> id;
      // Both the database and its interner may be null; `id` then stays empty and the value gets
      // kNoKeyword.
      if (db && db->interner) id = db->interner->get(edn.as_keyword());
      return Value::make_keyword(id.value_or(kNoKeyword));
    }
    case Edn::Kind::Tagged: return tagged_to_value(edn.tag(), edn.tagged_value());
    default: return std::nullopt;
  }
}

Edn value_to_edn(const vornix_db::Db& db, const Value& value) {
  // std::visit needs a call that fits every alternative, so a new kind of value must be given its
  // form here.
  struct Render {
    const vornix_db::Db& db;
    Edn operator()(bool b) const { return Edn::make_bool(b); }
    Edn operator()(std::int64_t x) const { return Edn::make_long(x); }
    Edn operator()(vornix_core::TotalF64 d) const { return Edn::make_double(d.value); }
    Edn operator()(vornix_core::Instant i) const {
      return Edn::make_tagged("inst", Edn::make_long(i.millis));
    }
    Edn operator()(vornix_core::Uuid u) const {
      return Edn::make_tagged("uuid", Edn::make_str(uuid_hex(u)));
    }
    Edn operator()(vornix_core::KeywordId k) const {
      if (db.interner) {
        if (auto kw = db.interner->resolve(k.id)) return Edn::make_keyword(std::move(*kw));
      }
      // Ids too large for a Long are written as -1, so an unresolved kNoKeyword appears as #kw -1.
      return Edn::make_tagged("kw", Edn::make_long(k.id > kMaxLong ? -1 : static_cast<std::int64_t>(k.id)));
    }
    Edn operator()(const vornix_core::Str& s) const { return Edn::make_str(std::string(s.view())); }
    Edn operator()(const vornix_core::Bytes& b) const {
      return Edn::make_tagged("bytes", Edn::make_str(vornix_core::hex_bytes(b.bytes.span())));
    }
    // The tag is dropped, and an id of 2^63 or more is written as 2^63-1.
    Edn operator()(EntityId e) const { return Edn::make_long(saturate(e.value)); }
    Edn operator()(const vornix_core::Sealed& s) const { return sealed_to_edn(db, s); }
  };
  return std::visit(Render{db}, value.data);
}

}  // namespace vornix_query::boundary
