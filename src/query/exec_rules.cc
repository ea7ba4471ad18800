#include "query/exec_rules.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/boundary.h"
#include "query/exec_clauses.h"
#include "query/exec_pattern.h"

namespace vornix_query::exec {

namespace {

// Marks the entry in progress for the lifetime of the guard.
struct InProgress {
  ExecCtx& ctx;
  RuleEntry& entry;
  InProgress(ExecCtx& c, RuleEntry& e) : ctx(c), entry(e) {
    entry.in_progress = true;
    ++ctx.rule_stack;
  }
  ~InProgress() {
    entry.in_progress = false;
    --ctx.rule_stack;
  }
};

QueryResult<void> eval_definition(ExecCtx& ctx, RuleEntry& entry, const CRule& def) {
  const std::size_t n = entry.args.size();
  if (def.head.size() != n) {
    return std::unexpected(QueryError::Arity{"rule " + entry.name + " expects " +
                                             std::to_string(def.head.size()) + " arguments"});
  }
  for (std::size_t k = 0; k < def.required; ++k) {
    if (!entry.args[k].bound()) {
      return std::unexpected(QueryError::Unbound{"rule " + entry.name + " requires its first " +
                                                 std::to_string(def.required) +
                                                 " arguments bound"});
    }
  }
  Rows head(def.width);
  std::span<Cell> row = head.push_empty();
  for (std::size_t k = 0; k < n; ++k) {
    if (!entry.args[k].bound()) continue;
    Cell& slot = row[def.head[k]];
    // A head variable given two values that do not match cannot hold for this call.
    if (slot.bound() && !value_match(slot, entry.args[k])) return {};
    slot = entry.args[k];
  }
  auto result = eval_clauses(ctx, def.body, std::move(head));
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<Cell> tuple(n);
  for (std::size_t i = 0; i < result->size(); ++i) {
    std::span<const Cell> r = result->row(i);
    for (std::size_t k = 0; k < n; ++k) {
      tuple[k] = r[def.head[k]];
      if (!tuple[k].bound()) return std::unexpected(QueryError::Unbound{def.head_names[k]});
    }
    if (entry.tuples.insert(tuple)) {
      ctx.memo.changed = true;
      ++ctx.memo.inserted;
    }
  }
  return {};
}

bool has_not(std::span<const CClause> clauses) {
  for (const CClause& c : clauses) {
    if (c.kind == CClause::Kind::Not || has_not(c.clauses)) return true;
    for (const auto& branch : c.branches) {
      if (has_not(branch)) return true;
    }
  }
  return false;
}

bool mentions(const CClause& pattern, SlotId slot) {
  for (const CTerm& t : pattern.pos) {
    if (t.is_var() && t.slot == slot) return true;
  }
  return false;
}

std::shared_ptr<const LinearRule> linear_form(const std::string& name,
                                              const std::vector<CRule>& defs) {
  auto out = std::make_shared<LinearRule>();
  std::optional<std::vector<std::size_t>> moving;
  const std::size_t n = defs.front().head.size();
  for (const CRule& def : defs) {
    if (def.head.size() != n) return nullptr;
    auto is_head = [&](SlotId s) { return std::ranges::find(def.head, s) != def.head.end(); };
    for (std::size_t k = 0; k < n; ++k) {
      if (std::ranges::count(def.head, def.head[k]) != 1) return nullptr;
    }
    const CClause* call = nullptr;
    LinearRule::Step step;
    for (const CClause& c : def.body) {
      if (c.kind == CClause::Kind::Rule && c.name == name && !call) {
        call = &c;
      } else if (c.kind == CClause::Kind::Pattern) {
        step.body.push_back(c);
      } else {
        return nullptr;
      }
    }
    if (!call) {
      out->steps.emplace_back();
      continue;
    }
    if (call->args.size() != n) return nullptr;
    std::vector<std::size_t> moved;
    for (std::size_t k = 0; k < n; ++k) {
      const CTerm& arg = call->args[k];
      if (!arg.is_var()) return nullptr;
      if (arg.slot == def.head[k]) {
        // A kept argument passes through the steps untouched.
        for (const CClause& p : step.body) {
          if (mentions(p, arg.slot)) return nullptr;
        }
        continue;
      }
      if (is_head(arg.slot)) return nullptr;
      auto binds = [&](const CClause& p) { return mentions(p, arg.slot); };
      if (std::ranges::none_of(step.body, binds)) return nullptr;
      moved.push_back(k);
      step.next.push_back(arg.slot);
    }
    if (moved.empty() || (moving && *moving != moved)) return nullptr;
    moving = std::move(moved);
    out->steps.push_back(std::move(step));
  }
  if (!moving) return nullptr;
  out->moving = std::move(*moving);
  return out;
}

// The call's rule as a linear closure, when it is one and the call binds its moving arguments
// and every required one; none otherwise.
const LinearRule* linear_rule(ExecCtx& ctx, const RuleEntry& entry,
                              const std::vector<CRule>& defs) {
  if (!ctx.linear_rules_found) {
    ctx.linear_rules_found = true;
    bool negation = false;
    for (const auto& [name, rule] : ctx.rules) {
      for (const CRule& def : rule) negation = negation || has_not(def.body);
    }
    if (!negation) {
      for (const auto& [name, rule] : ctx.rules) {
        ctx.linear_rules.emplace(name, linear_form(name, rule));
      }
    }
  }
  auto it = ctx.linear_rules.find(entry.name);
  if (it == ctx.linear_rules.end() || !it->second) return nullptr;
  const LinearRule& lin = *it->second;
  for (std::size_t k : lin.moving) {
    if (!entry.args[k].bound()) return nullptr;
  }
  for (const CRule& def : defs) {
    for (std::size_t k = 0; k < def.required; ++k) {
      if (!entry.args[k].bound()) return nullptr;
    }
  }
  return &lin;
}

// Walks the steps from the call's moving values, each value once, and adds the base definitions'
// answers at every value reached, with the call's own moving values in their places.
QueryResult<void> eval_linear(ExecCtx& ctx, RuleEntry& entry, const LinearRule& lin,
                              const std::vector<CRule>& defs) {
  const std::size_t n = entry.args.size();
  const std::size_t m = lin.moving.size();
  TupleSet reached(static_cast<std::uint32_t>(m));
  std::vector<Cell> at(entry.args);
  std::vector<Cell> next(m);
  std::vector<Cell> tuple(n);
  for (std::size_t j = 0; j < m; ++j) next[j] = entry.args[lin.moving[j]];
  reached.insert(next);
  for (std::size_t i = 0; i < reached.size(); ++i) {
    std::span<const Cell> values = reached.tuple(i);
    for (std::size_t j = 0; j < m; ++j) at[lin.moving[j]] = values[j];
    for (std::size_t d = 0; d < defs.size(); ++d) {
      const CRule& def = defs[d];
      const std::optional<LinearRule::Step>& step = lin.steps[d];
      Rows head(def.width);
      std::span<Cell> row = head.push_empty();
      for (std::size_t k = 0; k < n; ++k) {
        if (at[k].bound()) row[def.head[k]] = at[k];
      }
      std::span<const CClause> body = step ? std::span<const CClause>(step->body) : def.body;
      auto result = eval_clauses(ctx, body, std::move(head));
      if (!result) return std::unexpected(std::move(result.error()));
      for (std::size_t r = 0; r < result->size(); ++r) {
        std::span<const Cell> out = result->row(r);
        if (step) {
          for (std::size_t j = 0; j < m; ++j) next[j] = out[step->next[j]];
          reached.insert(next);
          continue;
        }
        for (std::size_t k = 0; k < n; ++k) {
          tuple[k] = entry.args[k].bound() ? entry.args[k] : out[def.head[k]];
          if (!tuple[k].bound()) return std::unexpected(QueryError::Unbound{def.head_names[k]});
        }
        if (entry.tuples.insert(tuple)) {
          ctx.memo.changed = true;
          ++ctx.memo.inserted;
        }
      }
    }
  }
  return {};
}

// Passes over the call until one adds nothing, each pass that added spending a unit of fuel.
QueryResult<void> eval_to_fixpoint(ExecCtx& ctx, RuleEntry& entry) {
  if (entry.fixpoint_at == ctx.memo.inserted) {
    // The pass that would run now is the final pass repeated: charge its datoms.
    const std::uint64_t v = entry.final_pass_visited;
    if (ctx.fuel < v) {
      ctx.visited += ctx.fuel;
      ctx.fuel = 0;
      return std::unexpected(QueryError::FuelExhausted{});
    }
    ctx.fuel -= v;
    ctx.visited += v;
    return {};
  }
  for (;;) {
    ctx.memo.changed = false;
    ctx.memo.met_in_progress = false;
    ++ctx.memo.pass;
    const std::uint64_t visited_before = ctx.visited;
    auto r = eval_rule_once(ctx, entry);
    if (!r) return r;
    if (!ctx.memo.changed) {
      entry.fixpoint_at = ctx.memo.inserted;
      entry.final_pass_visited = ctx.visited - visited_before;
      return {};
    }
    if (ctx.fuel == 0) return std::unexpected(QueryError::FuelExhausted{});
    if (ctx.stop.stop_requested()) return std::unexpected(cancelled());
    --ctx.fuel;
  }
}

}  // namespace

QueryResult<void> eval_rule_once(ExecCtx& ctx, RuleEntry& entry) {
  if (entry.in_progress) {
    ctx.memo.met_in_progress = true;
    return {};
  }
  if (entry.complete) return {};
  if (entry.evaluated_in_pass == ctx.memo.pass && entry.settled_in_pass) return {};
  auto defs = ctx.rules.find(entry.name);
  if (defs == ctx.rules.end()) {
    return std::unexpected(QueryError::Unsupported{"unknown rule " + entry.name});
  }
  // Only a call made from the query walks: nested calls of a closure often share the calls along
  // the way (a left-recursive closure asks one for every node), and their tables share that work.
  const LinearRule* lin = ctx.rule_stack == 0 ? linear_rule(ctx, entry, defs->second) : nullptr;
  // A call that met one in progress read partial tuples; so did every call around it.
  const bool outer_met = std::exchange(ctx.memo.met_in_progress, false);
  InProgress guard(ctx, entry);
  entry.evaluated_in_pass = ctx.memo.pass;
  entry.settled_in_pass = false;
  if (lin) {
    auto r = eval_linear(ctx, entry, *lin, defs->second);
    if (!r) return r;
    entry.complete = true;
  } else {
    for (const CRule& def : defs->second) {
      auto r = eval_definition(ctx, entry, def);
      if (!r) return r;
    }
  }
  entry.settled_in_pass = !ctx.memo.met_in_progress;
  ctx.memo.met_in_progress = outer_met || ctx.memo.met_in_progress;
  return {};
}

QueryResult<Rows> eval_rule_call(ExecCtx& ctx, const CClause& call, Rows rows) {
  const Db* db = ctx.default_db();
  const std::size_t n = call.args.size();
  // Constants convert the same way for every row; converted at the first row that needs them.
  std::vector<std::optional<Cell>> constants(n);
  std::vector<Cell> args(n);
  Rows out(rows.width);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::span<const Cell> row = rows.row(i);
    for (std::size_t k = 0; k < n; ++k) {
      const CTerm& t = call.args[k];
      switch (t.kind) {
        case CTerm::Kind::Var: args[k] = row[t.slot]; break;
        case CTerm::Kind::Blank: args[k] = Cell{}; break;
        case CTerm::Kind::Const:
          if (!constants[k]) {
            std::optional<Value> v;
            if (db) v = boundary::edn_to_value(db, t.constant);
            if (!v) {
              return std::unexpected(QueryError::Type{"bad rule argument " + t.constant.to_string()});
            }
            constants[k] = ctx.arena.own(std::move(*v));
          }
          args[k] = *constants[k];
          break;
      }
    }
    RuleEntry& entry = ctx.memo.entry(call.name, args);
    if (ctx.rule_stack == 0) {
      auto r = eval_to_fixpoint(ctx, entry);
      if (!r) return std::unexpected(std::move(r.error()));
    } else {
      auto r = eval_rule_once(ctx, entry);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    const std::size_t found = entry.tuples.size();
    for (std::size_t t = 0; t < found; ++t) {
      if (ctx.cancelled_now()) return std::unexpected(cancelled());
      std::span<const Cell> tuple = entry.tuples.tuple(t);
      std::span<Cell> copy = out.push(row);
      bool keep = true;
      for (std::size_t k = 0; k < n && keep; ++k) {
        const CTerm& term = call.args[k];
        if (!term.is_var()) continue;
        Cell& slot = copy[term.slot];
        if (slot.bound()) {
          keep = value_match(slot, tuple[k]);
        } else {
          slot = tuple[k];
        }
      }
      if (!keep) {
        --out.count;
        out.cells.resize(out.count * out.width);
      }
    }
  }
  return out;
}

}  // namespace vornix_query::exec
