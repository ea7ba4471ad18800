// Rule calls: memoised per call key (rule name and argument pattern) in the run's rule table,
// recursion cut by the in-progress marks, and completed by groups: the calls that met one another
// in progress are evaluated in rounds until a round adds nothing, then reused without evaluation.
// A call under not is thus complete before the not reads it, unless it met a call in progress
// further out (negation through recursion), where the not reads the tuples found so far.
//
// A round costs what it adds: a body evaluated again that calls no rule is skipped, and one that
// calls a rule once starts from the rows its clauses before the call gave at the first evaluation
// (they read no table) and joins only the tuples that call added since the body's last
// evaluation; other bodies, and those that read tables under not, are evaluated whole. A call whose rule has the
// closure's shape is walked instead (exec_walk.h). The rounds of groups reached within one pass
// of a top-level call stand for that call's passes and share their units of fuel.
#pragma once

#include "query/compiled_query.h"
#include "query/exec_ctx.h"

namespace vornix_query::exec {

// A rule call clause over the rows: each row joined with the tuples of its call. With `may_walk`
// (the plan's Walk step), a call not evaluated before is walked where walk_of holds (exec_walk.h).
QueryResult<Rows> eval_rule_call(ExecCtx& ctx, const CClause& call, const Rows& rows,
                                 bool may_walk);

// Evaluates the call, adding the tuples found to its entry. A call that met no call in progress
// older than itself is evaluated with the calls it met in progress (its group) until a round over
// them adds nothing, and they are then complete; a complete call is not evaluated again. A call
// that met an older call in progress is left to that call's group, and reached again in the same
// round it is not evaluated again; a call in progress is not evaluated. With `may_walk`, a call not
// open is walked where walk_of holds.
QueryResult<void> eval_rule_once(ExecCtx& ctx, RuleEntry& entry, bool may_walk);

}  // namespace vornix_query::exec
