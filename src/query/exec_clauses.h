// The clause evaluator: runs one clause list in the planner's order over a list of rows, sorting
// and de-duplicating after every clause, with negation, disjunction and predicates. A body that a
// clause evaluates once per row (of not, or) is planned once per set of bound slots, not per row.
#pragma once

#include <cstddef>
#include <span>

#include "query/compiled_query.h"
#include "query/exec_ctx.h"

namespace vornix_query::exec {

// How deeply clause lists may nest (rule calls included) before the run stops with an error.
// Each nesting level costs a few kilobytes of native stack (several times that with sanitizers);
// the caller's thread takes the first kNestingOnCaller levels, then evaluation moves to another
// thread with its own large stack every kNestingPerThread levels, so the bound is set by memory,
// not by the caller's stack. Each such thread is started the first time its levels are reached and
// serves every later visit to them until the run's context ends, so a body evaluated once per row
// at that depth starts no thread per row.
inline constexpr std::size_t kMaxNesting = 250'000;
inline constexpr std::size_t kNestingOnCaller = 64;
inline constexpr std::size_t kNestingPerThread = 2'000;
inline constexpr std::size_t kNestingThreadStack = std::size_t{64} << 20;

QueryResult<Rows> eval_clauses(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows);
// The same, except that the last clause's rows are left in the order it made them, repeats
// included, for a caller that sorts what it keeps of them.
QueryResult<Rows> eval_clauses_unsorted(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows);

// For rows that go into a set of tuples, whose order and repeats no one sees (rule bodies, a
// walk's layers). When the context allows it (ExecCtx::any_order), the rows are de-duplicated by
// hash after each clause in the order the clause makes them, instead of sorted, also in the not and
// or bodies inside, and the last clause's rows are left as they come: the same rows as a set, and
// where the clauses read only the databases, the same datoms visited, as each clause sees the same
// rows. Otherwise as eval_clauses.
//
// What the order can change is which row fails first, and so the error when rows fail
// differently, and, in a rule body, the order of its calls. The query run therefore allows any
// order only where no rule body negates a rule call (negates_rule_calls): a positive rule set's
// tuples are its least fixpoint, whatever the order of calls. A run that fails after using any
// order (ExecCtx::ran_in_any_order) is repeated from the start with sorted rows, whose error is
// the one reported.
QueryResult<Rows> eval_clauses_for_set(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows);

// Whether a rule body calls a rule inside a not (at any depth of not and or).
bool negates_rule_calls(const RuleTable& rules);

// A copy of `row` that keeps only the given slots bound.
void restrict_row(std::span<const Cell> row, std::span<const SlotId> keep, std::span<Cell> out);

}  // namespace vornix_query::exec
