// The range scan: a data pattern that binds an entity and a long value of one attribute, followed
// by a comparison of that value with a number, read as the part of the attribute's value index
// within the bound instead of the whole attribute followed by a filter.
//
// Preconditions. The planner (plan.h) chooses this path for the two clauses when `range_shape`
// holds and, by its bound set, ?e and ?v are unbound and the comparison's other variable is bound.
// `eval_range` then checks what depends on the rows and the database, and answers nothing, so that
// the two clauses take the literal path, unless all of these hold:
//   - ?e and ?v are unbound in every row, and the other variable is bound to a Long in every row;
//   - the pattern's source is known, its attribute constant names an attribute (a non-negative
//     long, an "eid" tag on one, or a keyword an ident names), which has AVET entries and which
//     this reader sees as stored (no value is hidden, opened or redacted);
//   - every value of the attribute in this view is a Long, so the comparison is numeric.
//
// Shared with the literal path:
//   - rows: those of the pattern that the comparison keeps, one per datom, in the caller's order
//     once sorted (the evaluator sorts after the pair as after any clause);
//   - `visited` and fuel: each input row is charged the datoms the pattern's own scan of the
//     attribute (AEVT) would visit, counted in the index, before its range is read; fuel short of
//     a row's charge fails with FuelExhausted after spending what was left, as the datom-by-datom
//     charge would;
//   - errors and their order: under the preconditions neither clause can raise one of its own (the
//     source, the attribute and the comparison's argument resolve, no value is read through the
//     reader's keys, two longs always compare), so the only errors are FuelExhausted and
//     cancellation, raised where the literal path would reach them;
//   - cancellation: every datom read counts towards the stop check.
#pragma once

#include <optional>

#include "query/compiled_query.h"
#include "query/exec_ctx.h"

namespace vornix_query::exec {

// The comparisons the range scan reads, with the pattern's value on the left.
enum class RangeCmp : std::uint8_t { Lt, Le, Gt, Ge };

struct RangeShape {
  RangeCmp cmp;
  // The comparison's other argument: a long constant or a variable.
  const CTerm* other;
};

// The pair's shape, whatever the rows: `[?e attr ?v]` with a constant attribute, ?e and ?v two
// variables, no transaction or added term; then `(< ?v x)`, `<=`, `>` or `>=` with ?v on either
// side and x a long constant or a variable other than ?e and ?v.
std::optional<RangeShape> range_shape(const CClause& pattern, const CClause& pred);

// The rows of the pattern and the comparison over `rows`, or nothing when the preconditions above
// do not hold for these rows: then the caller evaluates both clauses as they are.
QueryResult<std::optional<Rows>> eval_range(ExecCtx& ctx, const CClause& pattern,
                                            const CClause& pred, const Rows& rows);

}  // namespace vornix_query::exec
