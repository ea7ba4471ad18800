#include "query/exec_rules.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/boundary.h"
#include "query/exec_clauses.h"
#include "query/exec_pattern.h"
#include "query/exec_walk.h"
#include "query/plan.h"

namespace vornix_query::exec {

namespace {

// Marks the entry in progress for the lifetime of the guard; evaluated when it ends well, stale
// when it fails.
struct InProgress {
  ExecCtx& ctx;
  RuleEntry& entry;
  bool done = false;
  InProgress(ExecCtx& c, RuleEntry& e) : ctx(c), entry(e) {
    entry.to(RuleEntry::State::InProgress);
    ++ctx.rule_stack;
  }
  ~InProgress() {
    entry.to(done ? RuleEntry::State::Evaluated : RuleEntry::State::Stale);
    --ctx.rule_stack;
  }
};

bool add_tuple(ExecCtx& ctx, RuleEntry& entry, std::span<const Cell> tuple) {
  if (!entry.tuples.insert(tuple)) return false;
  ctx.memo.changed = true;
  entry.stamps.push_back(ctx.memo.inserted++);
  return true;
}

// Whether the clause calls a rule, in nested bodies too.
bool calls_rule(const CClause& c) {
  if (c.kind == CClause::Kind::Rule) return true;
  if (std::ranges::any_of(c.clauses, calls_rule)) return true;
  return std::ranges::any_of(c.branches, [](const std::vector<CClause>& b) {
    return std::ranges::any_of(b, calls_rule);
  });
}

// For a body evaluated again, its call clauses, or none when it must be evaluated whole. A body
// that calls no rule finds nothing new. One that calls rules only outside not and or finds what is
// new in one term per call: that call reads the tuples added since the body's last evaluation,
// the calls before it in the planner's order those there were then, the calls after it all, so
// that a derivation from new tuples is made once. One that reads tables under not or or is
// evaluated whole (negation through recursion keeps the literal reading).
std::optional<std::vector<const CClause*>> delta_terms(const CRule& def) {
  std::vector<const CClause*> calls;
  for (const CClause& c : def.body) {
    if (c.kind == CClause::Kind::Rule) {
      calls.push_back(&c);
    } else if (calls_rule(c)) {
      return std::nullopt;
    }
  }
  return calls;
}

// The tuples of the definition's result rows added to the entry. The rows come unsorted; a row
// that leaves a head variable unbound fails as the first such row in row order would.
QueryResult<void> add_rows(ExecCtx& ctx, RuleEntry& entry, const CRule& def,
                           QueryResult<Rows> result) {
  const std::size_t n = entry.args.size();
  if (!result) return std::unexpected(std::move(result.error()));
  auto unbound = [&](std::span<const Cell> r) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < n; ++k) {
      if (!r[def.head[k]].bound()) return k;
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < result->size(); ++i) {
    if (!unbound(result->row(i))) continue;
    sort_dedupe(*result);
    for (std::size_t j = 0;; ++j) {
      if (auto k = unbound(result->row(j))) {
        return std::unexpected(QueryError::Unbound{def.head_names[*k]});
      }
    }
  }
  std::vector<Cell> tuple(n);
  for (std::size_t i = 0; i < result->size(); ++i) {
    std::span<const Cell> r = result->row(i);
    for (std::size_t k = 0; k < n; ++k) tuple[k] = r[def.head[k]];
    add_tuple(ctx, entry, tuple);
  }
  return {};
}

// Evaluates the definition for the entry; with `since` set (the entry was evaluated before,
// from that moment on), only what joins tuples added since then. The tuples found are those of a
// whole evaluation less some found before, so that rounds add and end as before.
QueryResult<void> eval_definition(ExecCtx& ctx, RuleEntry& entry, const CRule& def,
                                  std::size_t d, std::uint64_t since) {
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
  const std::optional<std::vector<const CClause*>> terms = delta_terms(def);
  if (terms && terms->empty() && since != RuleEntry::kNever) return {};
  if (!terms || terms->empty()) {
    return add_rows(ctx, entry, def, eval_clauses_for_set(ctx, def.body, std::move(head)));
  }
  if (entry.splits.size() <= d) entry.splits.resize(d + 1);
  if (!entry.splits[d].before) {
    // The clauses the planner runs before the first call: patterns, and comparisons and functions
    // of what they bind, none of which reads a table.
    SlotSet bound;
    for (std::size_t k = 0; k < n; ++k) {
      if (entry.args[k].bound()) bound.insert(def.head[k]);
    }
    const std::vector<std::size_t> order = plan::order_clauses(def.body, bound, ctx);
    const auto at = std::ranges::find_if(
        order, [&](std::size_t i) { return def.body[i].kind == CClause::Kind::Rule; });
    std::vector<CClause> before;
    RuleEntry::Split split;
    for (auto it = order.begin(); it != order.end(); ++it) {
      if (it >= at && def.body[*it].kind == CClause::Kind::Rule) {
        split.calls.push_back(split.rest.size());
      }
      (it < at ? before : split.rest).push_back(def.body[*it]);
    }
    auto rows = eval_clauses(ctx, before, std::move(head));
    if (!rows) return std::unexpected(std::move(rows.error()));
    split.before = std::move(*rows);
    entry.splits[d] = std::move(split);
  }
  const RuleEntry::Split& split = entry.splits[d];
  if (split.before->empty()) return {};
  if (since == RuleEntry::kNever) {
    return add_rows(ctx, entry, def, eval_clauses_for_set(ctx, split.rest, *split.before));
  }
  RuleMemo::Delta& delta = ctx.memo.delta;
  struct Restore {
    RuleMemo::Delta& delta;
    RuleMemo::Delta outer;
    ~Restore() { delta = outer; }
  } restore{delta, delta};
  for (std::size_t call : split.calls) {
    delta = {&split.rest[call], &split.rest[split.calls.front()], since, ctx.rule_stack};
    auto r = add_rows(ctx, entry, def, eval_clauses_for_set(ctx, split.rest, *split.before));
    if (!r) return r;
  }
  return {};
}

QueryResult<void> eval_definitions(ExecCtx& ctx, RuleEntry& entry, const std::vector<CRule>& defs) {
  const std::uint64_t since = std::exchange(entry.evaluated_from, ctx.memo.inserted);
  for (std::size_t d = 0; d < defs.size(); ++d) {
    auto r = eval_definition(ctx, entry, defs[d], d, since);
    if (!r) return r;
  }
  return {};
}

// Ends the group the leader heads: its calls evaluated in the last round, which added nothing,
// are complete; one not reached in that round is left to be evaluated when reached again.
void complete_group(ExecCtx& ctx, RuleEntry& leader) {
  std::vector<RuleEntry*>& open = ctx.memo.open;
  for (std::size_t i = leader.open_at; i < open.size(); ++i) {
    RuleEntry& e = *open[i];
    const bool reached = e.state == RuleEntry::State::Evaluated;
    e.to(reached ? RuleEntry::State::Complete : RuleEntry::State::Idle);
  }
  open.resize(leader.open_at);
}

// Spends the units of the top-level call's passes up to `pass`, those not spent yet.
QueryResult<void> charge_passes(ExecCtx& ctx, std::uint64_t pass) {
  for (; ctx.memo.charged < pass; ++ctx.memo.charged) {
    if (ctx.fuel == 0) return std::unexpected(QueryError::FuelExhausted{});
    --ctx.fuel;
  }
  return {};
}

// Passes over the call until one adds nothing, each pass that added spending a unit of fuel
// unless the rounds of a group within it spent that pass's unit already.
QueryResult<void> eval_to_fixpoint(ExecCtx& ctx, RuleEntry& entry, bool may_walk) {
  RuleMemo& memo = ctx.memo;
  const std::uint64_t outer_pass = std::exchange(memo.pass, 0);
  const std::uint64_t outer_charged = std::exchange(memo.charged, 0);
  QueryResult<void> result;
  for (std::uint64_t pass = 1;; ++pass) {
    memo.changed = false;
    memo.pass = pass;
    result = eval_rule_once(ctx, entry, may_walk);
    if (!result || !memo.changed) break;
    if (ctx.fuel == 0 && memo.charged < pass) {
      result = std::unexpected(QueryError::FuelExhausted{});
      break;
    }
    if (ctx.stop.stop_requested()) {
      result = std::unexpected(cancelled());
      break;
    }
    result = charge_passes(ctx, pass);
    if (!result) break;
  }
  memo.pass = outer_pass;
  memo.charged = outer_charged;
  return result;
}

}  // namespace

QueryResult<void> eval_rule_once(ExecCtx& ctx, RuleEntry& entry, bool may_walk) {
  RuleMemo& memo = ctx.memo;
  using State = RuleEntry::State;
  if (entry.state == State::Complete) return {};
  if (entry.state == State::InProgress) {
    memo.oldest_met = std::min(memo.oldest_met, entry.order);
    return {};
  }
  if (entry.state == State::Evaluated) {
    memo.oldest_met = std::min(memo.oldest_met, entry.oldest);
    return {};
  }
  auto defs = ctx.rules.find(entry.name);
  if (defs == ctx.rules.end()) {
    return std::unexpected(QueryError::Unsupported{"unknown rule " + entry.name});
  }
  const LinearRule* lin = nullptr;
  Walk walk_path = Walk::None;
  if (!entry.open()) {
    if (may_walk) walk_path = walk_of(ctx, entry, defs->second, lin);
    if (walk_path == Walk::Forward) ++ctx.paths.walk_forward;
    if (walk_path == Walk::Backward) ++ctx.paths.walk_backward;
    entry.order = ++memo.evaluated;
    entry.oldest = RuleMemo::kMetNone;
    entry.open_at = memo.open.size();
    memo.open.push_back(&entry);
  }
  const std::uint64_t outer = memo.oldest_met;
  // Round k of a group that began in the top-level call's pass p stands for that call's pass
  // p + k - 1: groups reached in one pass share the passes that contain them.
  const std::uint64_t first_pass = memo.pass;
  struct RestorePass {
    RuleMemo& memo;
    std::uint64_t pass;
    ~RestorePass() { memo.pass = pass; }
  } restore{memo, first_pass};
  for (std::uint64_t round = 1;; ++round) {
    const std::uint64_t inserted_before = memo.inserted;
    memo.pass = first_pass + round - 1;
    memo.oldest_met = entry.oldest;
    {
      InProgress guard(ctx, entry);
      if (walk_path == Walk::None) {
        auto r = eval_definitions(ctx, entry, defs->second);
        if (!r) return r;
      } else {
        TupleSet found(static_cast<std::uint32_t>(entry.args.size()));
        auto r = walk(ctx, walk_path, entry, *lin, defs->second, found);
        if (!r) return r;
        if (entry.tuples.size() == 0) {
          // A call is walked at its first evaluation: its set is empty, and takes the walk's.
          entry.tuples = std::move(found);
          for (std::size_t i = 0; i < entry.tuples.size(); ++i) {
            entry.stamps.push_back(memo.inserted++);
            memo.changed = true;
          }
        } else {
          for (std::size_t i = 0; i < found.size(); ++i) add_tuple(ctx, entry, found.tuple(i));
        }
      }
      guard.done = true;
    }
    entry.oldest = memo.oldest_met;
    if (entry.oldest < entry.order) {
      // Its tuples depend on an older call in progress, whose group completes it.
      memo.oldest_met = std::min(outer, entry.oldest);
      return {};
    }
    memo.oldest_met = outer;
    if (entry.oldest == RuleMemo::kMetNone || memo.inserted == inserted_before) {
      complete_group(ctx, entry);
      return {};
    }
    // Calls of the group read tuples that grew after: another round over the group. The unit of
    // a pass that added is spent here unless it is the top-level call's first, which that call
    // spends after it.
    if (memo.pass >= 2) {
      auto charged = charge_passes(ctx, memo.pass);
      if (!charged) return charged;
    }
    if (ctx.stop.stop_requested()) return std::unexpected(cancelled());
    for (std::size_t i = entry.open_at + 1; i < memo.open.size(); ++i) {
      if (memo.open[i]->state == State::Evaluated) memo.open[i]->to(State::Stale);
    }
  }
}

QueryResult<Rows> eval_rule_call(ExecCtx& ctx, const CClause& call, const Rows& rows,
                                 bool may_walk) {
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
      auto r = eval_to_fixpoint(ctx, entry, may_walk);
      if (!r) return std::unexpected(std::move(r.error()));
    } else {
      auto r = eval_rule_once(ctx, entry, may_walk);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    std::size_t first = 0;
    std::size_t found = entry.tuples.size();
    const RuleMemo::Delta& delta = ctx.memo.delta;
    if (delta.level == ctx.rule_stack && delta.call) {
      const bool is_new = &call == delta.call;
      const std::less<const CClause*> less;
      if (is_new || (!less(&call, delta.old) && less(&call, delta.call))) {
        const auto since = std::ranges::lower_bound(entry.stamps, delta.since);
        (is_new ? first : found) = static_cast<std::size_t>(since - entry.stamps.begin());
      }
    }
    for (std::size_t t = first; t < found; ++t) {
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
