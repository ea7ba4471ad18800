// The closure walk: a rule call answered by walking its rule's steps, each value once, instead of
// evaluating its definitions call by call.
//
// Shape (LinearRule, found once per rule when first asked for). Every definition has the rule's
// arity and distinct head variables. A step definition calls the rule once, r(a, b) <- step(a, c),
// r(c, b): at each kept position the call names the head variable there, which nothing else in
// the body mentions; at each moving position (the same positions in every step) a variable that
// is no head variable and that the step's other clauses bind. A variable named at two moving
// positions asks the two values to match. A base definition does not call the rule. Outside the
// call, a body holds only clauses that can raise no error once their variables are bound:
//   - data patterns whose source exists, whose attribute constant names an attribute, and with no
//     lookup ref at an entity position;
//   - `=`, `==`, `!=` and `not=` over variables that the body's patterns and calls bind;
//   - calls of helper rules: not the walked rule, not recursive, every definition of the call's
//     arity with no required arguments and a body of such clauses binding every head variable;
//     the call's arguments are variables; in a step, written before the recursive call;
//   - `not` over such clauses, the walked rule called nowhere inside.
// Apart from a not, a step holds only clauses the planner runs before its call, so that the walk
// evaluates what the definitions evaluate for a call reached, no more. A not in a step runs after
// the call, on the rows its tuples joined: walking forwards, the walk would evaluate it also
// where the call leads to no tuple, so such a rule is walked only backwards, from tuples found.
// A walk stands in for the definitions only where they could raise no error: `walk_for` checks
// the call's arity and required arguments, and that the definitions bind what the walk needs:
//   - forwards, for a call that binds every moving argument: the base definitions bind every
//     free kept argument, and no step holds a not;
//   - backwards, for a call that binds none: the base definitions bind every free argument, and
//     the steps every moving head variable.
// A call binding some moving arguments and not others is evaluated by its definitions.
//
// Chosen by the planner: a call clause is a Walk step (plan.h) where `walk_for` holds for the
// arguments that the variables bound before it bind. Each call key the step reaches is walked
// where `walk_of` holds for its own arguments, and evaluated by its definitions where not; a call
// reached through any other step is evaluated by its definitions.
//
// Shared with the definitions:
//   - tuples: forwards, the base definitions' answers at every moving value the steps reach from
//     the call's, with the call's own moving values in their places; backwards, the base
//     definitions' answers, then every tuple one step before a tuple found. These are the tuples
//     the definitions give, since a step keeps the kept arguments and the calls it makes are
//     calls of the same shape;
//   - the calls of helper rules, which go through the rule table as anywhere else and are
//     complete after one evaluation;
//   - `visited` and fuel: forwards, each definition's body is evaluated once per moving value
//     reached, where the definitions' evaluation evaluates it at least once per call reached;
//     backwards, each step once per tuple found, from the call's side, and the base definitions
//     once. A call walked in a pass adds all its tuples there, so no later pass adds any;
//   - errors: under the preconditions a body can raise none of its own, so the only errors are
//     FuelExhausted, when the budget runs out before the walk ends, and cancellation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "query/compiled_query.h"
#include "query/exec_ctx.h"

namespace vornix_query::exec {

struct LinearRule {
  struct Step {
    std::vector<CClause> body;  // the definition's body without the recursive call
    std::vector<SlotId> next;   // the call's variables at the moving positions
  };
  std::size_t arity = 0;
  std::vector<std::size_t> moving;  // argument positions the recursive calls change
  std::vector<std::size_t> kept;    // the others
  // Per definition in order: its step, or none for a base definition.
  std::vector<std::optional<Step>> steps;
  // Per definition, per argument position: whether its body (a step's without the call) binds the
  // head variable there.
  std::vector<std::vector<bool>> binds;
  // Whether a step holds a not: then it is walked only backwards (see above).
  bool step_reads_not = false;
};

enum class Walk { None, Forward, Backward };

// The rule's shape, found at the first ask and kept in the context; none for a rule without
// definitions or without the shape.
const LinearRule* linear_rule(ExecCtx& ctx, const std::string& name);

// How a call of the rule may be walked, or None, by which argument positions it binds.
Walk walk_for(const LinearRule& lin, const std::vector<CRule>& defs,
              const std::vector<bool>& bound);

// How the call may be walked, or None: walk_for over the call's own arguments, with closure walks
// on. `lin` is set to its rule's shape.
Walk walk_of(ExecCtx& ctx, const RuleEntry& entry, const std::vector<CRule>& defs,
             const LinearRule*& lin);

// The call's tuples by the walk `walk_of` chose, added to `found` (of the call's arity).
QueryResult<void> walk(ExecCtx& ctx, Walk how, const RuleEntry& entry, const LinearRule& lin,
                       const std::vector<CRule>& defs, TupleSet& found);

}  // namespace vornix_query::exec
