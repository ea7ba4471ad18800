// The star walk: consecutive data patterns on one entity variable that is bound before them (the
// arms), evaluated for each row from that entity's datoms of the arms' attributes, read once, and
// the rows of all the arms made together.
//
// Preconditions. The planner (plan.h) chooses this path for a run of patterns in its order when
// each is a `star_arm` of the first one's entity variable on the same source and, by its bound
// set, the entity variable is bound and no arm's value variable is (by the rows or by an earlier
// arm). `eval_star` checks what depends on the rows and the database, and answers nothing, so that
// the patterns take the literal path one by one, unless all of these hold:
//   - every row binds the entity variable to an entity id (a Ref, or a non-negative Long) and
//     leaves every arm's value variable unbound;
//   - the source is known; each attribute constant names an attribute (a non-negative long, an
//     "eid" tag on one, or a keyword an ident names) that this reader sees as stored (no value is
//     hidden, opened or redacted); each value constant is a value (not a lookup ref, nor anything
//     that converts to no value).
//
// Shared with the literal path:
//   - rows: for each row, one row per combination of the distinct values that the arms binding a
//     variable find; an arm with a constant or blank value binds nothing and keeps the row when it
//     finds a datom. These are the rows the patterns give one after the other, each clause's rows
//     de-duplicated, before the evaluator sorts them;
//   - `visited` and fuel: each row is charged, before its rows are made, what the patterns' own
//     scans (EAVT by entity and attribute, and value where it is a constant) would visit clause by
//     clause: the first arm's datoms, then each later arm's datoms once per row the arms before it
//     leave. A row repeated in the list is charged the first arm only, as the literal path's
//     de-duplication after the first pattern leaves one copy for the others. Fuel short of a
//     row's charge fails with FuelExhausted after spending what was left, as the datom-by-datom
//     charge would, and no row of that entity is made;
//   - only datoms that the arms' scans would visit are read: arm by arm, each seeking its
//     attribute (and constant value) past the attributes no arm asks for, and no further once no
//     row reaches the next arm;
//   - errors and their order: under the preconditions no pattern can raise one of its own (every
//     term resolves, no value is read through the reader's keys), so the only errors are
//     FuelExhausted, exactly when the literal path's total would exceed the fuel, and cancellation;
//   - cancellation: the stop check counts each entity, every datom read and every row made.
#pragma once

#include <optional>
#include <span>

#include "query/compiled_query.h"
#include "query/exec_ctx.h"

namespace vornix_query::exec {

// The shape of an arm, whatever the rows: a data pattern whose entity is the variable in slot
// `entity`, whose attribute is a constant, whose value is a constant, a blank or another variable,
// with no transaction or added term.
bool star_arm(const CClause& pattern, SlotId entity);

// The rows of the patterns, in turn, over `rows`, or nothing when the preconditions above do not
// hold for these rows: then the caller evaluates the patterns as they are.
QueryResult<std::optional<Rows>> eval_star(ExecCtx& ctx, std::span<const CClause* const> patterns,
                                           const Rows& rows);

}  // namespace vornix_query::exec
