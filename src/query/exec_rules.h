// Rule calls: memoised per call key (rule name and argument pattern) in the run's rule table,
// recursion cut by the in-progress marks, and completed by groups: the calls that met one another
// in progress are evaluated in rounds until a round adds nothing, then reused without evaluation.
// A call under not is thus complete before the not reads it, unless it met a call in progress
// further out (negation through recursion), where the not reads the tuples found so far.
#pragma once

#include "query/compiled_query.h"
#include "query/exec_ctx.h"

namespace vornix_query::exec {

// A rule whose recursive definitions each call it once, keeping some arguments and moving the
// others to values their other clauses, data patterns, find from the head: r(a, b) <- step(a, c),
// r(c, b). The call names a variable at each moving position, one the step's patterns bind and no
// head variable; a variable named at two moving positions asks the two values to match, which
// the walk keeps (forwards the step gives both the same value; backwards a tuple whose two values
// do not match leads nowhere). A constant or blank in the call, or a kept argument the step reads,
// is not this shape. Such a rule depends on nothing but the data and itself, so every call of it is complete
// after one evaluation, and its tuples can be found by walking the steps, each value once:
// forwards from a call's moving values, collecting the base definitions' answers at every value
// reached; or, for a call with the moving arguments free, backwards from the base definitions'
// answers, each step leading from a tuple to the tuples one step before it. The walk keeps no
// tables for the calls along the way and costs about its own answers.
//
// A walk stands in for the definitions only where their evaluation could raise no error: the call
// has the heads' arity and binds every required argument, every head variable a definition must
// give a value is bound by its body's patterns, and the patterns' constants resolve. The calls the
// definitions would make further down pass the same checks: the planner runs a step's patterns
// before its call, so those calls bind the moving arguments and keep the kept ones. Elsewhere the
// call is evaluated by its definitions, which raise the error where they meet it.
struct LinearRule {
  struct Step {
    std::vector<CClause> body;  // the definition's body without the recursive call
    std::vector<SlotId> next;   // the call's moving arguments
  };
  std::size_t arity = 0;
  std::vector<std::size_t> moving;  // argument positions the recursive calls change
  std::vector<std::size_t> kept;    // the others
  // Per definition in order: its step, or none for a base definition.
  std::vector<std::optional<Step>> steps;
  // Per definition, per argument position: whether its body's patterns (a step's without the
  // call) bind the head variable there.
  std::vector<std::vector<bool>> binds;
};

// A rule call clause over the rows: each row joined with the tuples of its call.
QueryResult<Rows> eval_rule_call(ExecCtx& ctx, const CClause& call, Rows rows);

// Evaluates the call, adding the tuples found to its entry. A call that met no call in progress
// older than itself is evaluated with the calls it met in progress (its group) until a round over
// them adds nothing, and they are then complete; a complete call is not evaluated again. A call
// that met an older call in progress is left to that call's group, and reached again in the same
// round it is not evaluated again; a call in progress is not evaluated.
QueryResult<void> eval_rule_once(ExecCtx& ctx, RuleEntry& entry);

}  // namespace vornix_query::exec
