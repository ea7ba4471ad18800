// The clause evaluator: runs one clause list in the planner's order over a list of rows, sorting
// and de-duplicating after every clause, with negation, disjunction and predicates.
#pragma once

#include <cstddef>
#include <span>

#include "query/compiled_query.h"
#include "query/exec_ctx.h"

namespace vornix_query::exec {

// How deeply clause lists may nest (rule calls included) before the run stops with an error.
// Each nesting level costs a few kilobytes of native stack (several times that with sanitizers);
// the caller's thread takes the first kNestingOnCaller levels, then evaluation moves to a fresh
// thread with its own large stack every kNestingPerThread levels, so the bound is set by memory,
// not by the caller's stack.
inline constexpr std::size_t kMaxNesting = 250'000;
inline constexpr std::size_t kNestingOnCaller = 64;
inline constexpr std::size_t kNestingPerThread = 2'000;
inline constexpr std::size_t kNestingThreadStack = std::size_t{64} << 20;

QueryResult<Rows> eval_clauses(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows);
// The same, except that the last clause's rows are left in the order it made them, repeats
// included, for a caller that sorts what it keeps of them.
QueryResult<Rows> eval_clauses_unsorted(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows);

// A copy of `row` that keeps only the given slots bound.
void restrict_row(std::span<const Cell> row, std::span<const SlotId> keep, std::span<Cell> out);

}  // namespace vornix_query::exec
