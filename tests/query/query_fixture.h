// Small database values for evaluator tests, built from attribute definitions and facts written
// with idents, and a runner that takes the query and its EDN inputs as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/db.h"
#include "query/edn_text.h"
#include "query/query_parser.h"
#include "query/query_run.h"

namespace vornix_query::testing {

using vornix_core::EntityId;
using vornix_core::Value;
using vornix_core::ValueType;

inline EntityId user_id(std::uint64_t seq) {
  return EntityId::from_parts(EntityId::kUserPartition, seq);
}

// Attributes get ids from 100 in the order they are declared; keywords used as values are interned
// on first use.
class TinyDb {
 public:
  TinyDb& attr(std::string_view ident, ValueType type, bool indexed = false, bool many = false,
               bool unique = false) {
    vornix_core::Attribute a;
    a.id = EntityId(100 + next_attr_++);
    a.value_type = type;
    a.indexed = indexed;
    if (many) a.cardinality = vornix_core::Cardinality::Many;
    if (unique) a.unique = vornix_core::Unique::Identity;
    schema_.insert(a);
    define(ident, a.id);
    return *this;
  }
  // Protects the attribute with a class of this id and missing-key policy from transaction 1 on.
  TinyDb& protect(std::string_view ident, EntityId class_id, vornix_core::MissingKeyPolicy policy) {
    vornix_core::ProtectionClass c;
    c.id = class_id;
    c.on_missing_key = policy;
    schema_.insert_class(c);
    schema_.set_protection(id(ident), vornix_core::ProtectionTimeline{{{1, class_id}}});
    return *this;
  }
  // An ident for an entity that is not an attribute.
  TinyDb& ident(std::string_view ident, EntityId id) {
    define(ident, id);
    return *this;
  }
  // A fact in transaction t (default 1) about the entity, naming the attribute by its ident.
  TinyDb& add(EntityId e, std::string_view attr, Value v, std::uint64_t t = 1, bool added = true) {
    datoms_.push_back({e, *idents_.entid(vornix_core::Keyword::parse(attr)), std::move(v),
                       EntityId::tx_entity(t), added});
    return *this;
  }
  Value kw(std::string_view text) {
    return Value::make_keyword(interner_.intern(vornix_core::Keyword::parse(text)));
  }
  EntityId id(std::string_view ident) const {
    return *idents_.entid(vornix_core::Keyword::parse(ident));
  }
  vornix_db::Db build() const {
    vornix_db::Db db = vornix_db::Db::make(schema_).with_naming(idents_, interner_);
    std::uint64_t t = 0;
    std::vector<vornix_core::Datom> batch;
    std::vector<vornix_core::Datom> sorted = datoms_;
    for (const auto& d : sorted) {
      const std::uint64_t dt = d.tx.sequence();
      if (dt != t && !batch.empty()) {
        db = db.apply_transaction(t, batch);
        batch.clear();
      }
      t = dt;
      batch.push_back(d);
    }
    if (!batch.empty()) db = db.apply_transaction(t, batch);
    return db;
  }

 private:
  void define(std::string_view ident, EntityId id) {
    const auto k = vornix_core::Keyword::parse(ident);
    idents_.insert(k, id);
    interner_.intern(k);
  }
  vornix_core::Schema schema_;
  vornix_db::Idents idents_;
  vornix_core::KeywordInterner interner_;
  std::vector<vornix_core::Datom> datoms_;
  std::uint64_t next_attr_ = 0;
};

// The result's EDN text, or the error's display text.
inline std::string show(const QueryResult<QueryOutput>& r) {
  return r ? r->result.to_string() : r.error().to_string();
}

// Parses `query` and runs it; a query that fails to parse reports its parse error.
inline QueryResult<QueryOutput> run_text(std::string_view query, std::vector<QInput> inputs,
                                         ExecOptions options = {}) {
  auto q = ast::parse_query(edn(query));
  if (!q) return std::unexpected(q.error());
  return run(*q, std::move(inputs), std::move(options));
}

// Runs a query against one database, the further inputs given as EDN text.
inline QueryResult<QueryOutput> run_on(const vornix_db::Db& db, std::string_view query,
                                       std::vector<std::string_view> args = {},
                                       ExecOptions options = {}) {
  std::vector<QInput> inputs{QInput::of(db)};
  for (std::string_view a : args) inputs.push_back(QInput::of(edn(a)));
  return run_text(query, std::move(inputs), std::move(options));
}

}  // namespace vornix_query::testing
