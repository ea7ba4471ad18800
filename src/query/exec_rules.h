// Rule calls: memoised per call key (rule name and argument pattern) in the run's rule table,
// recursion cut by the in-progress marks, and completed by a fixpoint loop at the top level.
#pragma once

#include "query/compiled_query.h"
#include "query/exec_ctx.h"

namespace vornix_query::exec {

// A rule call clause over the rows: each row joined with the tuples of its call.
QueryResult<Rows> eval_rule_call(ExecCtx& ctx, const CClause& call, Rows rows);

// One evaluation of every definition of the call's rule, adding the tuples found to its entry.
// Does nothing for a call in progress further out, or already evaluated in the current pass by an
// evaluation that met no call in progress.
QueryResult<void> eval_rule_once(ExecCtx& ctx, RuleEntry& entry);

}  // namespace vornix_query::exec
