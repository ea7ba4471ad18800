#include "query/plan.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace vornix_query::plan {

using exec::CClause;
using exec::CTerm;
using vornix_core::EntityId;

namespace {

bool term_bound(const CTerm& t, const exec::SlotSet& bound) {
  return t.kind == CTerm::Kind::Const || (t.is_var() && bound.contains(t.slot));
}

std::optional<EntityId> attr_id(const CTerm& t, const vornix_db::Db& db) {
  const Edn& c = t.constant;
  if (c.is(Edn::Kind::Long) && c.as_long() >= 0) {
    return EntityId(static_cast<std::uint64_t>(c.as_long()));
  }
  if (c.is(Edn::Kind::Tagged) && c.tag() == "eid" && c.tagged_value().is(Edn::Kind::Long) &&
      c.tagged_value().as_long() >= 0) {
    return EntityId(static_cast<std::uint64_t>(c.tagged_value().as_long()));
  }
  if (c.is(Edn::Kind::Keyword)) return db.idents->entid(c.as_keyword());
  return std::nullopt;
}

Cost pattern_cost(const CClause& p, const exec::SlotSet& bound, const exec::ExecCtx& ctx) {
  const exec::Source* src = ctx.source(p.src);
  if (!src) return {1, std::numeric_limits<std::uint64_t>::max()};
  const vornix_db::PlannerStats& stats = src->db->planner_stats();
  const CTerm& a = p.pos[1];
  const bool e_bound = term_bound(p.pos[0], bound);
  const bool v_bound = term_bound(p.pos[2], bound);
  if (a.is_var() && bound.contains(a.slot)) {
    const std::uint64_t attrs = std::max<std::uint64_t>(stats.per_attr.size(), 1);
    return {1, std::max<std::uint64_t>(stats.total_datoms / attrs, 1)};
  }
  std::optional<EntityId> attr;
  if (a.kind == CTerm::Kind::Const) attr = attr_id(a, *src->db);
  return {1, stats.estimate(e_bound, attr, v_bound)};
}

Cost call_cost(const std::vector<CTerm>& args, const exec::SlotSet& bound) {
  for (const CTerm& t : args) {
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
      const Cost c = cost(clauses[i], vars, ctx);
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

}  // namespace vornix_query::plan
