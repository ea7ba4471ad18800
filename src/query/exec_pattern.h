// Data patterns: resolving the five positions of a pattern for a row, choosing an index and key
// prefix, scanning it, and the value matching and coercion that joins use everywhere. This is the
// literal path (plan.h); the range scan and the star walk answer as it does.
#pragma once

#include <cstdint>
#include <optional>

#include "core/datom.h"
#include "core/value_type.h"
#include "query/exec_ctx.h"

namespace vornix_query::exec {

using vornix_core::Index;
using vornix_core::ValueType;

enum class Position : std::uint8_t { E, A, V, Tx, Added };

// What one pattern position resolves to for one row.
struct Spec {
  enum class Kind : std::uint8_t { Free, Value, Nothing };
  Kind kind = Kind::Free;
  // Free: the slot to bind, if any.
  std::optional<SlotId> var;
  // Value: the value the datom's component must match.
  Cell value;

  static Spec free(std::optional<SlotId> var) { return {Kind::Free, var, {}}; }
  static Spec of(Cell c) { return {Kind::Value, std::nullopt, c}; }
  static Spec nothing() { return {Kind::Nothing, std::nullopt, {}}; }
};

// The index a row scans and the components of its key prefix, in the index's order.
struct ScanChoice {
  Index index = Index::Eavt;
  std::optional<EntityId> e;
  std::optional<EntityId> a;
  std::optional<Cell> v;
};

// The index and prefix for the resolved entity id, attribute id and value; `covered` says whether
// the attribute has AVET entries.
ScanChoice choose_scan(std::optional<EntityId> e, std::optional<EntityId> a,
                       const std::optional<Cell>& v, bool covered);

// Same variant and equal payload; besides, a Ref matches a non-negative Long of its id and a Long
// matches an Instant of the same number. Symmetric.
bool value_match(const Value& x, const Value& y);
bool value_match(const Cell& x, const Cell& y) noexcept;

// A Long becomes a Double, Instant or (when not negative) Ref for those types; anything else stays.
Value coerce_for_type(Value v, ValueType type);
Cell coerce_for_type(Cell c, ValueType type) noexcept;

// The id an entity constant names: a non-negative long, an "eid" or "tx" tag, an ident, or a
// lookup ref; none when it names nothing.
QueryResult<std::optional<EntityId>> entity_const(const Db& db, ExecCtx& ctx, const Edn& constant);
// The attribute a term names outright.
QueryResult<EntityId> attr_const(const Db& db, const CTerm& term);
// The entity a term gives for a row: none for a value that is not an entity.
QueryResult<std::optional<EntityId>> entity_arg(const Db& db, ExecCtx& ctx,
                                                std::span<const Cell> row, const CTerm& term);
// The spec of one position for a row; `attr` is the attribute id, for coercion at the value.
QueryResult<Spec> resolve_term(ExecCtx& ctx, const Db& db, std::span<const Cell> row,
                               const CTerm& term, Position pos, std::optional<EntityId> attr);

// Extends every row by each datom that fits the pattern; rows in input order, datoms in scan order.
QueryResult<Rows> eval_pattern(ExecCtx& ctx, const CClause& pattern, Rows rows);

}  // namespace vornix_query::exec
