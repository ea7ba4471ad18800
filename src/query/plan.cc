/*
 * Chooses the evaluation order of a clause list from database statistics, then cuts that order
 * into runs and gives each run an access path. The two passes are separate: ordering ignores
 * access paths, and path selection never reorders, so a star or range forms only where greedy
 * ordering left its clauses adjacent. Each pass starts from the caller's bound slots and adds a
 * clause's variables once it is placed, so every decision sees just what earlier clauses bind.
 */
#include "query/plan.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "query/exec_pattern.h"
#include "query/exec_range.h"
#include "query/exec_star.h"
#include "query/exec_walk.h"

namespace vornix_query::plan {

using exec::CClause;
using exec::CTerm;
using vornix_core::EntityId;

namespace {

bool term_bound(const CTerm& t, const exec::SlotSet& bound) {
  return t.kind == CTerm::Kind::Const || (t.is_var() && bound.contains(t.slot));
}

Cost pattern_cost(const CClause& p, const exec::SlotSet& bound, const exec::ExecCtx& ctx) {
  const exec::Source* src = ctx.source(p.src);
  // Without a source the pattern sorts after every pattern with a smaller estimate, yet still
  // ahead of rule calls, because the class is compared first.
  if (!src) return {1, std::numeric_limits<std::uint64_t>::max()};
  const vornix_db::PlannerStats& stats = src->db->planner_stats();
  const CTerm& a = p.pos[1];
  const bool e_bound = term_bound(p.pos[0], bound);
  const bool v_bound = term_bound(p.pos[2], bound);
  // The attribute will be known when the clause runs but not while planning, so an average stands
  // in: 1000 datoms over 20 attributes estimate 50. Both floors of 1 matter, the first preventing
  // division by zero when there are no attributes.
  if (a.is_var() && bound.contains(a.slot)) {
    const std::uint64_t attrs = std::max<std::uint64_t>(stats.per_attr.size(), 1);
    return {1, std::max<std::uint64_t>(stats.total_datoms / attrs, 1)};
  }
  std::optional<EntityId> attr;
  if (a.kind == CTerm::Kind::Const) {
    if (auto id = exec::attr_const(*src->db, a)) attr = *id;
  }
  return {1, stats.estimate(e_bound, attr, v_bound)};
}

Cost call_cost(const std::vector<CTerm>& args, const exec::SlotSet& bound) {
  for (const CTerm& t : args) {
    // One unbound variable defers the call to the last class. The verdict is temporary: once
    // another clause binds that variable, the next costing puts the call in class 0, ahead of all
    // patterns.
    if (t.is_var() && !bound.contains(t.slot)) return {3, 0};
  }
  return {0, 0};
}

}  // namespace

Cost cost(const CClause& clause, const exec::SlotSet& bound, const exec::ExecCtx& ctx) {
  switch (clause.kind) {
    case CClause::Kind::Pattern: return pattern_cost(clause, bound, ctx);
    case CClause::Kind::Pred:
    case CClause::Kind::Fn: return call_cost(clause.args, bound);
    case CClause::Kind::Rule: return {2, 0};
    case CClause::Kind::Not:
    case CClause::Kind::Or: return {3, 0};
  }
  return {3, 0};
}

std::vector<std::size_t> order_clauses(std::span<const CClause> clauses,
                                       const exec::SlotSet& bound, const exec::ExecCtx& ctx) {
  const std::size_t n = clauses.size();
  std::vector<std::size_t> order;
  order.reserve(n);
  if (n == 1) {
    order.push_back(0);
    return order;
  }
  exec::SlotSet vars = bound;
  std::vector<bool> taken(n, false);
  for (std::size_t step = 0; step < n; ++step) {
    std::size_t best = n;
    Cost best_cost;
    for (std::size_t i = 0; i < n; ++i) {
      if (taken[i]) continue;
      // Costs are recomputed in each round because the previous pick may have bound variables that
      // make a remaining clause cheaper.
      const Cost c = cost(clauses[i], vars, ctx);
      // Here n means nothing chosen yet. The strict comparison keeps the earlier clause on a tie.
      if (best == n || c < best_cost) {
        best = i;
        best_cost = c;
      }
    }
    taken[best] = true;
    order.push_back(best);
    vars |= clauses[best].vars;
  }
  return order;
}

namespace {

// The number of clauses from order[k] on that form a star: arms of the first one's entity
// variable, which `vars` binds, on one source, no arm's value variable bound before it. 0 when
// order[k] starts none.
std::size_t star_length(std::span<const CClause> clauses, std::span<const std::size_t> order,
                        std::size_t k, exec::SlotSet vars) {
  const CClause& first = clauses[order[k]];
  if (first.kind != CClause::Kind::Pattern || !first.pos[0].is_var()) return 0;
  const exec::SlotId entity = first.pos[0].slot;
  if (!vars.contains(entity)) return 0;
  std::size_t n = 0;
  for (; k + n < order.size(); ++n) {
    const CClause& p = clauses[order[k + n]];
    if (!exec::star_arm(p, entity) || p.src != first.src) break;
    // Since each accepted arm adds its variables, this also stops at a value variable repeated
    // within the run: arms with values x, y, x give a length of 2.
    if (p.pos[2].is_var() && vars.contains(p.pos[2].slot)) break;
    vars |= p.vars;
  }
  return n;
}

// Whether order[k] and order[k + 1] fit the range scan with the variables `vars` binds.
bool range_pair(std::span<const CClause> clauses, std::span<const std::size_t> order, std::size_t k,
                const exec::SlotSet& vars) {
  if (k + 1 >= order.size()) return false;
  const CClause& p = clauses[order[k]];
  const std::optional<exec::RangeShape> shape = exec::range_shape(p, clauses[order[k + 1]]);
  if (!shape || vars.contains(p.pos[0].slot) || vars.contains(p.pos[2].slot)) return false;
  return !shape->other->is_var() || vars.contains(shape->other->slot);
}

// Whether the clause is a call that the closure walk may answer with the variables `vars` binds.
bool walk_call(const CClause& c, const exec::SlotSet& vars, exec::ExecCtx& ctx) {
  if (c.kind != CClause::Kind::Rule) return false;
  const exec::LinearRule* lin = exec::linear_rule(ctx, c.name);
  if (!lin) return false;
  std::vector<bool> bound(c.args.size());
  for (std::size_t k = 0; k < bound.size(); ++k) bound[k] = term_bound(c.args[k], vars);
  return exec::walk_for(*lin, ctx.rules.find(c.name)->second, bound) != exec::Walk::None;
}

}  // namespace

Plan plan_clauses(std::span<const CClause> clauses, const exec::SlotSet& bound,
                  exec::ExecCtx& ctx) {
  Plan plan{order_clauses(clauses, bound, ctx), {}};
  const std::span<const std::size_t> order = plan.order;
  exec::SlotSet vars = bound;
  // Each step advances k by its own count, at least 1, so the runs cover the order without gaps or
  // overlap: a star of 3 at k = 2 continues at 5.
  for (std::size_t k = 0; k < order.size();) {
    Step step{Path::Literal, static_cast<std::uint32_t>(k), 1};
    if (ctx.closure_walk && walk_call(clauses[order[k]], vars, ctx)) {
      step.path = Path::Walk;
    } else if (ctx.fast_paths) {
      // Star and Range cannot both fit, as one needs the pattern's entity variable bound and the
      // other needs it unbound.
      if (const std::size_t n = star_length(clauses, order, k, vars); n > 0) {
        step = {Path::Star, step.first, static_cast<std::uint32_t>(n)};
      } else if (range_pair(clauses, order, k, vars)) {
        step = {Path::Range, step.first, 2};
      }
    }
    for (std::size_t i = 0; i < step.count; ++i) vars |= clauses[order[k + i]].vars;
    k += step.count;
    plan.steps.push_back(step);
  }
  return plan;
}

}  // namespace vornix_query::plan
