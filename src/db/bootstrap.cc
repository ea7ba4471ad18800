/*
 * Builds the built-in attributes from one constant table and writes them into a caller's schema
 * and idents. Both install functions draw on attributes(), which makes new pairs from the rows on
 * each call, so no state is shared between callers beyond the read-only table.
 */
#include "db/bootstrap.h"

namespace vornix_db::bootstrap {

using vornix_core::Attribute;
using vornix_core::Cardinality;
using vornix_core::EntityId;
using vornix_core::Keyword;
using vornix_core::Unique;
using vornix_core::ValueType;

std::vector<std::pair<Keyword, Attribute>> attributes() {
  // One built-in attribute in compact form. The ids from 10 to 81 also stand as constants in
  // bootstrap.h, so a changed id must be changed in both places.
  struct Row {
    std::uint64_t id;
    const char* ns;
    const char* name;
    ValueType type;
    Cardinality cardinality;
    bool unique_identity;
    bool indexed;
  };
  constexpr Cardinality One = Cardinality::One, Many = Cardinality::Many;
  static constexpr Row kRows[] = {
      {10, "db", "ident", ValueType::Keyword, One, true, true},
      {40, "db", "valueType", ValueType::Keyword, One, false, false},
      {41, "db", "cardinality", ValueType::Keyword, One, false, false},
      {42, "db", "unique", ValueType::Keyword, One, false, false},
      {43, "db", "isComponent", ValueType::Bool, One, false, false},
      {44, "db", "index", ValueType::Bool, One, false, false},
      {45, "db", "noHistory", ValueType::Bool, One, false, false},
      {50, "db", "txInstant", ValueType::Instant, One, false, true},
      {62, "db", "doc", ValueType::Str, One, false, false},
      {80, "db", "protection", ValueType::Ref, One, false, false},
      {81, "db", "retired", ValueType::Bool, One, false, false},
      {90, "db.schemaUpdate", "requester", ValueType::Str, One, false, false},
      {91, "db.schemaUpdate", "desiredDigest", ValueType::Str, One, false, false},
      {92, "db.schemaUpdate", "planDigest", ValueType::Str, One, false, false},
      {93, "db.schemaUpdate", "observedBasis", ValueType::Long, One, false, false},
      {94, "db.schemaUpdate", "tool", ValueType::Str, One, false, false},
      {95, "db.schemaUpdate", "class", ValueType::Str, Many, false, false},
      {96, "db.schemaUpdate", "ack", ValueType::Str, Many, false, false},
  };
  std::vector<std::pair<Keyword, Attribute>> out;
  out.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    Attribute attr;
    attr.id = EntityId(r.id);
    attr.value_type = r.type;
    attr.cardinality = r.cardinality;
    // Attributes without the flag keep the default of Attribute::unique. Only db/ident sets it;
    // db/txInstant, by contrast, is indexed without being unique.
    if (r.unique_identity) attr.unique = Unique::Identity;
    attr.indexed = r.indexed;
    // The row {95, "db.schemaUpdate", "class", ...} becomes the keyword with that namespace and
    // name, paired with an attribute of id 95, type Str and cardinality Many.
    out.emplace_back(Keyword::make(std::string(r.ns), r.name), attr);
  }
  return out;
}

void install_schema(vornix_core::Schema& schema) {
  // The keyword is not used here; a caller that also needs names resolved to ids calls install
  // instead.
  for (auto& [keyword, attr] : attributes()) schema.insert(attr);
}

void install(vornix_core::Schema& schema, Idents& idents) {
  // One list feeds both loops, so the id stored for a keyword is the id its attribute has in the
  // schema.
  auto attrs = attributes();
  for (auto& [keyword, attr] : attrs) schema.insert(attr);
  for (auto& [keyword, attr] : attrs) idents.insert(keyword, attr.id);
}

}  // namespace vornix_db::bootstrap
