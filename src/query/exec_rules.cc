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

bool add_tuple(ExecCtx& ctx, TupleSet& tuples, std::span<const Cell> tuple) {
  if (!tuples.insert(tuple)) return false;
  ctx.memo.changed = true;
  ++ctx.memo.inserted;
  return true;
}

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
    add_tuple(ctx, entry.tuples, tuple);
  }
  return {};
}

bool mentions(const CClause& pattern, SlotId slot) {
  for (const CTerm& t : pattern.pos) {
    if (t.is_var() && t.slot == slot) return true;
  }
  return false;
}

bool mentioned(std::span<const CClause> patterns, SlotId slot) {
  return std::ranges::any_of(patterns, [&](const CClause& p) { return mentions(p, slot); });
}

// Whether evaluating the pattern can raise no error of its constants: its source exists, its
// attribute constant names an attribute, and no lookup ref (whose attribute may name nothing)
// stands at an entity position.
bool constants_resolve(const ExecCtx& ctx, const CClause& pattern) {
  const Source* src = ctx.source(pattern.src);
  if (!src) return false;
  for (std::size_t p : {std::size_t{0}, std::size_t{3}}) {
    const CTerm& t = pattern.pos[p];
    if (t.kind == CTerm::Kind::Const &&
        (t.constant.is(Edn::Kind::Vector) || t.constant.is(Edn::Kind::List))) {
      return false;
    }
  }
  const CTerm& attr = pattern.pos[1];
  return attr.kind != CTerm::Kind::Const || attr_const(*src->db, attr).has_value();
}

std::shared_ptr<const LinearRule> linear_form(const ExecCtx& ctx, const std::string& name,
                                              const std::vector<CRule>& defs) {
  auto out = std::make_shared<LinearRule>();
  std::optional<std::vector<std::size_t>> moving;
  const std::size_t n = defs.front().head.size();
  out->arity = n;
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
      } else if (c.kind == CClause::Kind::Pattern && constants_resolve(ctx, c)) {
        step.body.push_back(c);
      } else {
        return nullptr;
      }
    }
    std::vector<bool> binds(n);
    for (std::size_t k = 0; k < n; ++k) binds[k] = mentioned(step.body, def.head[k]);
    out->binds.push_back(std::move(binds));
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
        if (mentioned(step.body, arg.slot)) return nullptr;
        continue;
      }
      if (is_head(arg.slot) || !mentioned(step.body, arg.slot)) return nullptr;
      moved.push_back(k);
      step.next.push_back(arg.slot);
    }
    if (moved.empty() || (moving && *moving != moved)) return nullptr;
    moving = std::move(moved);
    out->steps.push_back(std::move(step));
  }
  if (!moving) return nullptr;
  out->moving = std::move(*moving);
  for (std::size_t k = 0; k < n; ++k) {
    if (std::ranges::find(out->moving, k) == out->moving.end()) out->kept.push_back(k);
  }
  return out;
}

enum class Walk { None, Forward, Backward };

// How the call may be walked: forwards when it binds every moving argument, backwards when it
// binds none; not at all where its definitions could raise an error (LinearRule).
Walk walk_of(ExecCtx& ctx, const RuleEntry& entry, const std::vector<CRule>& defs,
             const LinearRule*& lin) {
  if (!ctx.closure_walk) return Walk::None;
  auto it = ctx.linear_rules.find(entry.name);
  if (it == ctx.linear_rules.end()) {
    it = ctx.linear_rules.emplace(entry.name, linear_form(ctx, entry.name, defs)).first;
  }
  lin = it->second.get();
  if (!lin || entry.args.size() != lin->arity) return Walk::None;
  for (const CRule& def : defs) {
    for (std::size_t k = 0; k < def.required; ++k) {
      if (!entry.args[k].bound()) return Walk::None;
    }
  }
  const std::size_t bound_moving = static_cast<std::size_t>(std::ranges::count_if(
      lin->moving, [&](std::size_t k) { return entry.args[k].bound(); }));
  if (bound_moving != 0 && bound_moving != lin->moving.size()) return Walk::None;
  const bool forward = bound_moving != 0;
  for (std::size_t d = 0; d < defs.size(); ++d) {
    const bool step = lin->steps[d].has_value();
    for (std::size_t k = 0; k < lin->arity; ++k) {
      const bool moving = std::ranges::find(lin->moving, k) != lin->moving.end();
      // Forwards, a base definition gives the free kept arguments; backwards, every free one,
      // and a step the moving ones.
      const bool needed = step ? !forward && moving : !entry.args[k].bound() && !(forward && moving);
      if (needed && !lin->binds[d][k]) return Walk::None;
    }
  }
  return forward ? Walk::Forward : Walk::Backward;
}

// The head rows of a definition, one per tuple of values at the argument positions.
Rows head_rows(const CRule& def, const TupleSet& values, std::size_t from, std::size_t to,
               std::span<const std::size_t> positions, std::span<const Cell> args) {
  Rows rows(def.width);
  for (std::size_t i = from; i < to; ++i) {
    std::span<Cell> row = rows.push_empty();
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (args[k].bound()) row[def.head[k]] = args[k];
    }
    std::span<const Cell> v = values.tuple(i);
    for (std::size_t j = 0; j < positions.size(); ++j) row[def.head[positions[j]]] = v[j];
  }
  return rows;
}

// Walks the steps from the call's moving values, a layer of new values at a time, and adds the
// base definitions' answers at every value reached, with the call's own moving values in their
// places.
QueryResult<void> walk_forward(ExecCtx& ctx, RuleEntry& entry, const LinearRule& lin,
                               const std::vector<CRule>& defs) {
  const std::size_t n = entry.args.size();
  const std::size_t m = lin.moving.size();
  TupleSet reached(static_cast<std::uint32_t>(m));
  std::vector<Cell> next(m);
  std::vector<Cell> tuple(n);
  for (std::size_t j = 0; j < m; ++j) next[j] = entry.args[lin.moving[j]];
  reached.insert(next);
  for (std::size_t done = 0; done < reached.size();) {
    const std::size_t layer = reached.size();
    for (std::size_t d = 0; d < defs.size(); ++d) {
      const CRule& def = defs[d];
      const std::optional<LinearRule::Step>& step = lin.steps[d];
      std::span<const CClause> body = step ? std::span<const CClause>(step->body) : def.body;
      auto result =
          eval_clauses(ctx, body, head_rows(def, reached, done, layer, lin.moving, entry.args));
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
        }
        add_tuple(ctx, entry.tuples, tuple);
      }
    }
    done = layer;
  }
  return {};
}

// Takes the base definitions' answers to the call, then leads each new tuple back by the steps to
// the tuples one step before it, until no tuple is new.
QueryResult<void> walk_backward(ExecCtx& ctx, RuleEntry& entry, const LinearRule& lin,
                                const std::vector<CRule>& defs) {
  const std::size_t n = entry.args.size();
  TupleSet found(static_cast<std::uint32_t>(n));
  std::vector<Cell> tuple(n);
  auto collect = [&](const CRule& def, const Rows& rows) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::span<const Cell> out = rows.row(r);
      for (std::size_t k = 0; k < n; ++k) tuple[k] = out[def.head[k]];
      found.insert(tuple);
    }
  };
  for (std::size_t d = 0; d < defs.size(); ++d) {
    if (lin.steps[d]) continue;
    Rows head(defs[d].width);
    std::span<Cell> row = head.push_empty();
    for (std::size_t k = 0; k < n; ++k) {
      if (entry.args[k].bound()) row[defs[d].head[k]] = entry.args[k];
    }
    auto result = eval_clauses(ctx, defs[d].body, std::move(head));
    if (!result) return std::unexpected(std::move(result.error()));
    collect(defs[d], *result);
  }
  for (std::size_t done = 0; done < found.size();) {
    const std::size_t layer = found.size();
    for (std::size_t d = 0; d < defs.size(); ++d) {
      const std::optional<LinearRule::Step>& step = lin.steps[d];
      if (!step) continue;
      // The kept arguments pass through the step's body into the tuple before; the moving ones
      // bind the call's variables, and a variable the call names twice holds only where the
      // tuple's two values match.
      Rows rows(defs[d].width);
      for (std::size_t i = done; i < layer; ++i) {
        std::span<const Cell> later = found.tuple(i);
        std::span<Cell> row = rows.push_empty();
        for (std::size_t k : lin.kept) row[defs[d].head[k]] = later[k];
        bool keep = true;
        for (std::size_t j = 0; j < lin.moving.size() && keep; ++j) {
          Cell& slot = row[step->next[j]];
          const Cell& value = later[lin.moving[j]];
          keep = !slot.bound() || value_match(slot, value);
          slot = value;
        }
        if (!keep) {
          --rows.count;
          rows.cells.resize(rows.count * rows.width);
        }
      }
      auto result = eval_clauses(ctx, step->body, std::move(rows));
      if (!result) return std::unexpected(std::move(result.error()));
      collect(defs[d], *result);
    }
    done = layer;
  }
  for (std::size_t i = 0; i < found.size(); ++i) add_tuple(ctx, entry.tuples, found.tuple(i));
  return {};
}

QueryResult<void> eval_definitions(ExecCtx& ctx, RuleEntry& entry, const std::vector<CRule>& defs) {
  for (const CRule& def : defs) {
    auto r = eval_definition(ctx, entry, def);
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
    e.open = false;
    e.complete = e.fresh;
    e.fresh = false;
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
QueryResult<void> eval_to_fixpoint(ExecCtx& ctx, RuleEntry& entry) {
  RuleMemo& memo = ctx.memo;
  const std::uint64_t outer_pass = std::exchange(memo.pass, 0);
  const std::uint64_t outer_charged = std::exchange(memo.charged, 0);
  QueryResult<void> result;
  for (std::uint64_t pass = 1;; ++pass) {
    memo.changed = false;
    memo.pass = pass;
    result = eval_rule_once(ctx, entry);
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

QueryResult<void> eval_rule_once(ExecCtx& ctx, RuleEntry& entry) {
  RuleMemo& memo = ctx.memo;
  if (entry.complete) return {};
  if (entry.in_progress) {
    memo.oldest_met = std::min(memo.oldest_met, entry.order);
    return {};
  }
  if (entry.open && entry.fresh) {
    memo.oldest_met = std::min(memo.oldest_met, entry.oldest);
    return {};
  }
  auto defs = ctx.rules.find(entry.name);
  if (defs == ctx.rules.end()) {
    return std::unexpected(QueryError::Unsupported{"unknown rule " + entry.name});
  }
  const LinearRule* lin = nullptr;
  Walk walk = Walk::None;
  if (!entry.open) {
    walk = walk_of(ctx, entry, defs->second, lin);
    if (walk == Walk::Forward) ++ctx.paths.walk_forward;
    if (walk == Walk::Backward) ++ctx.paths.walk_backward;
    entry.open = true;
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
      QueryResult<void> r = walk == Walk::Forward    ? walk_forward(ctx, entry, *lin, defs->second)
                            : walk == Walk::Backward ? walk_backward(ctx, entry, *lin, defs->second)
                                                     : eval_definitions(ctx, entry, defs->second);
      if (!r) return r;
    }
    entry.fresh = true;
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
    for (std::size_t i = entry.open_at + 1; i < memo.open.size(); ++i) memo.open[i]->fresh = false;
  }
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
