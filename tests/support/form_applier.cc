/*
 * Turns encoded transaction forms into datoms and applies them to an in-memory database value.
 * apply() works in three stages: it flattens the forms into Op records, resolves each one's entity
 * and value into datoms, then encodes the result and replaces db_. The stages work on local copies
 * of the interner and the id counters, and the members are assigned only after the last possible
 * refusal. Names, lookup refs and old values are all read from db_ as it stood before the
 * transaction.
 */
#include "form_applier.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "db/bootstrap.h"
#include "forms/txforms.h"
#include "protocol/codec.h"
#include "protocol/schema.h"
#include "wire_writers.h"

namespace vornix_test {

using vornix_core::Datom;
using vornix_core::EntityId;
using vornix_core::Value;
using vornix_forms::EntityRef;
using vornix_query::Edn;

namespace {

const Edn kDbId = Edn::keyword("db/id");
const Edn kDbIdent = Edn::keyword("db/ident");

struct Op {
  Edn entity;  // as written
  EntityId attribute;
  Edn value;
  bool added = true;
  // Set on all operations of a map that has :db/ident, not just the ident's own, because whichever
  // operation comes first allocates the entity's id and so fixes its partition.
  bool names_ident = false;  // the entity also gets an ident
};

}  // namespace

// The empty database still needs naming attached, since apply() dereferences both db_.idents and
// db_.interner.
FormApplier::FormApplier()
    : db_(vornix_db::Db::make({}).with_naming(vornix_db::Idents(), vornix_core::KeywordInterner())) {}

std::optional<FormApplier> FormApplier::over_schema(std::span<const std::uint8_t> schema) {
  auto decoded = vornix_protocol::decode_schema(schema);
  if (!decoded) return std::nullopt;
  FormApplier applier;
  applier.db_ = vornix_db::Db::make(std::move(decoded->schema))
                    .with_naming(std::move(decoded->idents), vornix_core::KeywordInterner());
  return applier;
}

std::expected<AppliedTx, std::string> FormApplier::apply(std::span<const std::uint8_t> bytes, std::uint64_t t,
                                                         std::int64_t instant) {
  auto forms = vornix_protocol::decode_edn(bytes);
  if (!forms) return std::unexpected(forms.error().to_string());
  if (!forms->is(Edn::Kind::Vector)) return std::unexpected("transaction data must be a vector");
  // A working copy: converting values may add keywords, and a refused transaction must not leave
  // them in db_.
  vornix_core::KeywordInterner interner = *db_.interner;

  // Flatten every form into single operations; entity maps without :db/id get their own tempid.
  std::vector<Op> ops;
  std::size_t anonymous = 0;
  for (const Edn& form : forms->items()) {
    if (form.is(Edn::Kind::Map)) {
      const Edn* id = form.get(kDbId);
      // The numbered prefix keeps two maps without an id apart, and is what the reply filter below
      // recognises.
      Edn entity = id ? *id : Edn::make_str("vornix.test/anonymous-" + std::to_string(anonymous++));
      const bool names_ident = form.get(kDbIdent) != nullptr;
      for (const auto& [k, v] : form.pairs()) {
        if (k == kDbId) continue;
        // Only idents known before this transaction resolve here, so an attribute must be
        // committed before a later transaction can use it by name.
        auto a = vornix_forms::attr_of(*db_.idents, k);
        if (!a) return std::unexpected(a.error().to_string());
        const auto* def = db_.schema.get(*a);
        const bool many = def && def->cardinality == vornix_core::Cardinality::Many;
        // For a many-valued reference, [:person/name "Ann"] is one lookup ref, while ["a" "b"] is
        // two temporary ids. Two items with a leading keyword mark the first case, which must not
        // be split into separate values.
        const bool lookup_ref = def && def->value_type == vornix_core::ValueType::Ref && v.is(Edn::Kind::Vector) &&
                                v.items().size() == 2 && v.items()[0].is(Edn::Kind::Keyword);
        if (many && (v.is(Edn::Kind::Set) || (v.is(Edn::Kind::Vector) && !lookup_ref))) {
          for (const Edn& each : v.items()) ops.push_back(Op{entity, *a, each, true, names_ident});
        } else {
          ops.push_back(Op{entity, *a, v, true, names_ident});
        }
      }
    } else if ((form.is(Edn::Kind::Vector) || form.is(Edn::Kind::List)) && form.items().size() == 4 &&
               form.items()[0].is(Edn::Kind::Keyword)) {
      const std::string op = form.items()[0].as_keyword().to_string();
      if (op != ":db/add" && op != ":db/retract") return std::unexpected("unknown operation " + op);
      auto a = vornix_forms::attr_of(*db_.idents, form.items()[2]);
      if (!a) return std::unexpected(a.error().to_string());
      // In the list form the flag covers this operation alone; other operations on the same
      // temporary id do not learn of the ident.
      ops.push_back(Op{form.items()[1], *a, form.items()[3], op == ":db/add", *a == vornix_db::bootstrap::kIdent});
    } else {
      return std::unexpected("unsupported form " + form.to_string());
    }
  }

  // Temporary ids first, in order of appearance, so references to them resolve.
  std::map<std::string, EntityId> tempids;
  // Takes the larger counter so that new ids fall behind neither the database's own sequence nor
  // the ids handed out by earlier calls.
  std::uint64_t next_user = std::max(db_.next_user_sequence, next_user_);
  std::uint64_t next_system = next_system_;
  // Resolves an entity position to an id. A temporary id is allocated on first mention, as an
  // entity or as a reference value, and later mentions find it in the map whatever their system
  // flag says. With next_system at 100000, the first new system entity gets 100000 and the next
  // 100001.
  auto entity_of = [&](const Edn& position, bool system) -> std::expected<EntityId, std::string> {
    auto ref = vornix_forms::entity_ref(db_, position);
    if (!ref) return std::unexpected(ref.error().to_string());
    if (auto* id = std::get_if<EntityRef::Id>(&ref->data)) return id->id;
    if (auto* tmp = std::get_if<EntityRef::Tempid>(&ref->data)) {
      auto it = tempids.find(tmp->text);
      if (it != tempids.end()) return it->second;
      // Names the transaction's own entity; it is not put in the map, so the reply does not list
      // it.
      if (tmp->text == vornix_forms::kCurrentTxTempid) return EntityId::tx_entity(t);
      EntityId fresh = system ? EntityId::from_parts(EntityId::kSystemPartition, next_system++)
                              : EntityId::from_parts(EntityId::kUserPartition, next_user++);
      tempids.emplace(tmp->text, fresh);
      return fresh;
    }
    const auto& lookup = std::get<EntityRef::LookupRef>(ref->data);
    auto found = db_.lookup(lookup.attribute, lookup.value);
    if (!found) return std::unexpected("lookup ref " + position.to_string() + " did not resolve");
    return *found;
  };

  std::vector<Datom> datoms;
  const EntityId tx = EntityId::tx_entity(t);
  datoms.push_back(Datom{tx, vornix_db::bootstrap::kTxInstant, Value::make_instant(instant), tx, true});
  for (const Op& op : ops) {
    auto e = entity_of(op.entity, op.names_ident);
    if (!e) return std::unexpected(e.error());
    const auto* def = db_.schema.get(op.attribute);
    Value v;
    // A string in a reference attribute is a temporary id, which only entity_of() can resolve
    // because it holds this transaction's map. A target first mentioned here goes to the user
    // partition.
    if (def && def->value_type == vornix_core::ValueType::Ref && op.value.is(Edn::Kind::Str)) {
      auto target = entity_of(op.value, false);
      if (!target) return std::unexpected(target.error());
      v = Value::make_ref(*target);
    } else {
      auto typed = vornix_forms::tx_value(db_, interner, op.attribute, op.value);
      if (!typed) return std::unexpected(typed.error().to_string());
      v = std::move(*typed);
    }
    if (op.added && def && def->cardinality == vornix_core::Cardinality::One) {
      // With 1990 stored, adding 1991 yields a retraction of 1990 followed by the assertion of
      // 1991. Adding 1990 again retracts nothing but still emits its assertion.
      for (Value& old : db_.values(*e, op.attribute)) {
        if (old != v) datoms.push_back(Datom{*e, op.attribute, std::move(old), tx, false});
      }
    }
    datoms.push_back(Datom{*e, op.attribute, std::move(v), tx, op.added});
  }

  AppliedTx out;
  // Uses the working interner, as the datoms may hold keywords that db_ does not know yet.
  out.datoms = write_datoms(datoms, interner);
  Edn::Pairs pairs;
  for (const auto& [text, id] : tempids) {
    // The caller never wrote these names, so they would mean nothing in the reply.
    if (text.starts_with("vornix.test/anonymous-")) continue;
    pairs.emplace_back(Edn::make_str(text), Edn::make_long(static_cast<std::int64_t>(id.value)));
  }
  out.tempids = vornix_protocol::encode_edn(Edn::make_map(std::move(pairs)));

  // Naming is rebuilt only when the interner changed, and before the datoms go in, so the database
  // that receives them already knows their keywords.
  if (interner.size() != db_.interner->size() || interner.next() != db_.interner->next()) db_ = db_.with_naming(*db_.idents, interner);
  db_ = db_.with_transaction_at(t, instant, datoms);
  // Saved only on success, so a refused transaction uses up no ids.
  next_system_ = next_system;
  next_user_ = next_user;
  return out;
}

}  // namespace vornix_test
