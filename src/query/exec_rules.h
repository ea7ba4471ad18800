// Rule calls: memoised per call key (rule name and argument pattern) in the run's rule table,
// recursion cut by the in-progress marks, and completed by a fixpoint loop at the top level.
#pragma once

#include "query/compiled_query.h"
#include "query/exec_ctx.h"

namespace vornix_query::exec {

// A rule whose recursive definitions each call it once, keeping some arguments and moving the
// others to values their other clauses, data patterns, find from the head: r(a, b) <- step(a, c),
// r(c, b). Its answers for a call with the moving arguments bound are those of its other (base)
// definitions at every value the steps reach, so a call from the query walks the steps and keeps
// no tables for the calls along the way: it costs about its own answers. Only rules made of data
// patterns qualify, and only in rule sets without negation, where every way of reaching the
// fixpoint gives the same tuples.
struct LinearRule {
  struct Step {
    std::vector<CClause> body;  // the definition's body without the recursive call
    std::vector<SlotId> next;   // the call's moving arguments
  };
  std::vector<std::size_t> moving;  // argument positions the recursive calls change
  // Per definition in order: its step, or none for a base definition.
  std::vector<std::optional<Step>> steps;
};

// A rule call clause over the rows: each row joined with the tuples of its call.
QueryResult<Rows> eval_rule_call(ExecCtx& ctx, const CClause& call, Rows rows);

// One evaluation of every definition of the call's rule, adding the tuples found to its entry.
// Does nothing for a call in progress further out, or already evaluated in the current pass by an
// evaluation that met no call in progress.
QueryResult<void> eval_rule_once(ExecCtx& ctx, RuleEntry& entry);

}  // namespace vornix_query::exec
