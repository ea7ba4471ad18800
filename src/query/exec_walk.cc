#include "query/exec_walk.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "query/exec_clauses.h"
#include "query/exec_pattern.h"

namespace vornix_query::exec {

namespace {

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

// Every variable the clause mentions, nested bodies included.
void mentions(const CClause& c, SlotSet& out) {
  for (const CTerm& t : c.pos) {
    if (t.is_var()) out.insert(t.slot);
  }
  for (const CTerm& t : c.args) {
    if (t.is_var()) out.insert(t.slot);
  }
  for (const CTarget& t : c.binding.targets) {
    if (!t.blank) out.insert(t.slot);
  }
  if (c.join) {
    for (SlotId s : *c.join) out.insert(s);
  }
  for (const CClause& n : c.clauses) mentions(n, out);
  for (const std::vector<CClause>& b : c.branches) {
    for (const CClause& n : b) mentions(n, out);
  }
}

// Which clause lists can raise no error of their own (exec_walk.h), for the walk of one rule.
class Safety {
 public:
  Safety(const ExecCtx& ctx, const std::string& walked) : ctx_(ctx), walked_(walked) {}

  // Whether the clauses, evaluated on rows that bind `bound`, can raise no error; `bound` then
  // gains the variables their patterns and calls bind. Predicates and nots come after those
  // clauses in the planner's order, whatever it is. `nots` counts the nots at this level.
  bool list(std::span<const CClause> clauses, SlotSet& bound, std::size_t* nots = nullptr) {
    for (const CClause& c : clauses) {
      switch (c.kind) {
        case CClause::Kind::Pattern:
          if (!constants_resolve(ctx_, c)) return false;
          for (const CTerm& t : c.pos) {
            if (t.is_var()) bound.insert(t.slot);
          }
          break;
        case CClause::Kind::Rule:
          if (!helper(c.name, c.args.size())) return false;
          for (const CTerm& t : c.args) {
            if (!t.is_var()) return false;
            bound.insert(t.slot);
          }
          break;
        case CClause::Kind::Pred: break;
        case CClause::Kind::Not:
          if (nots) ++*nots;
          break;
        case CClause::Kind::Fn:
        case CClause::Kind::Or: return false;
      }
    }
    for (const CClause& c : clauses) {
      if (c.kind == CClause::Kind::Pred) {
        if (c.name != "=" && c.name != "==" && c.name != "!=" && c.name != "not=") return false;
        for (const CTerm& t : c.args) {
          if (!t.is_var() || !bound.contains(t.slot)) return false;
        }
      } else if (c.kind == CClause::Kind::Not) {
        SlotSet inner;
        if (c.join) {
          for (SlotId s : *c.join) {
            if (!bound.contains(s)) return false;
            inner.insert(s);
          }
        } else {
          inner = bound;
        }
        if (!list(c.clauses, inner)) return false;
      }
    }
    return true;
  }

 private:
  // Whether a call of the rule with `arity` argument variables, whatever they bind, can raise no
  // error and binds every argument: a rule other than the walked one that calls itself nowhere.
  bool helper(const std::string& name, std::size_t arity) {
    if (name == walked_ || checking_.contains(name)) return false;
    const auto known = safe_.find(name);
    if (known != safe_.end()) return known->second && arity_[name] == arity;
    auto defs = ctx_.rules.find(name);
    if (defs == ctx_.rules.end() || defs->second.empty()) return false;
    checking_.insert(name);
    bool safe = true;
    for (const CRule& def : defs->second) {
      SlotSet bound;
      safe = safe && def.head.size() == arity && def.required == 0 && list(def.body, bound) &&
             std::ranges::all_of(def.head, [&](SlotId s) { return bound.contains(s); });
    }
    checking_.erase(name);
    safe_[name] = safe;
    arity_[name] = arity;
    return safe;
  }

  const ExecCtx& ctx_;
  const std::string& walked_;
  std::set<std::string, std::less<>> checking_;
  std::map<std::string, bool, std::less<>> safe_;
  std::map<std::string, std::size_t, std::less<>> arity_;
};

std::shared_ptr<const LinearRule> linear_form(const ExecCtx& ctx, const std::string& name,
                                              const std::vector<CRule>& defs) {
  auto out = std::make_shared<LinearRule>();
  Safety safety(ctx, name);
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
      } else if (c.kind == CClause::Kind::Rule && call) {
        // Evaluated after the call, on the rows its tuples joined.
        return nullptr;
      } else {
        step.body.push_back(c);
      }
    }
    SlotSet bound;
    std::size_t nots = 0;
    if (!safety.list(step.body, bound, &nots)) return nullptr;
    if (call && nots > 0) out->step_reads_not = true;
    std::vector<bool> binds(n);
    for (std::size_t k = 0; k < n; ++k) binds[k] = bound.contains(def.head[k]);
    out->binds.push_back(std::move(binds));
    if (!call) {
      out->steps.emplace_back();
      continue;
    }
    if (call->args.size() != n) return nullptr;
    SlotSet mentioned;
    for (const CClause& c : step.body) mentions(c, mentioned);
    std::vector<std::size_t> moved;
    for (std::size_t k = 0; k < n; ++k) {
      const CTerm& arg = call->args[k];
      if (!arg.is_var()) return nullptr;
      if (arg.slot == def.head[k]) {
        // A kept argument passes through the steps untouched.
        if (mentioned.contains(arg.slot)) return nullptr;
        continue;
      }
      if (is_head(arg.slot) || !bound.contains(arg.slot)) return nullptr;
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
QueryResult<void> walk_forward(ExecCtx& ctx, const RuleEntry& entry, const LinearRule& lin,
                               const std::vector<CRule>& defs, TupleSet& found) {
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
      Rows heads = head_rows(def, reached, done, layer, lin.moving, entry.args);
      auto result = eval_clauses_for_set(ctx, body, std::move(heads));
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
        found.insert(tuple);
      }
    }
    done = layer;
  }
  return {};
}

// Takes the base definitions' answers to the call, then leads each new tuple back by the steps to
// the tuples one step before it, until no tuple is new.
QueryResult<void> walk_backward(ExecCtx& ctx, const RuleEntry& entry, const LinearRule& lin,
                                const std::vector<CRule>& defs, TupleSet& found) {
  const std::size_t n = entry.args.size();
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
    auto result = eval_clauses_for_set(ctx, defs[d].body, std::move(head));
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
      auto result = eval_clauses_for_set(ctx, step->body, std::move(rows));
      if (!result) return std::unexpected(std::move(result.error()));
      collect(defs[d], *result);
    }
    done = layer;
  }
  return {};
}
}  // namespace

const LinearRule* linear_rule(ExecCtx& ctx, const std::string& name) {
  auto it = ctx.linear_rules.find(name);
  if (it == ctx.linear_rules.end()) {
    auto defs = ctx.rules.find(name);
    std::shared_ptr<const LinearRule> lin;
    if (defs != ctx.rules.end() && !defs->second.empty()) {
      lin = linear_form(ctx, name, defs->second);
    }
    it = ctx.linear_rules.emplace(name, std::move(lin)).first;
  }
  return it->second.get();
}

Walk walk_for(const LinearRule& lin, const std::vector<CRule>& defs,
              const std::vector<bool>& bound) {
  if (bound.size() != lin.arity) return Walk::None;
  for (const CRule& def : defs) {
    for (std::size_t k = 0; k < def.required; ++k) {
      if (!bound[k]) return Walk::None;
    }
  }
  const std::size_t bound_moving = static_cast<std::size_t>(
      std::ranges::count_if(lin.moving, [&](std::size_t k) { return bound[k]; }));
  if (bound_moving != 0 && bound_moving != lin.moving.size()) return Walk::None;
  const bool forward = bound_moving != 0;
  if (forward && lin.step_reads_not) return Walk::None;
  for (std::size_t d = 0; d < defs.size(); ++d) {
    const bool step = lin.steps[d].has_value();
    for (std::size_t k = 0; k < lin.arity; ++k) {
      const bool moving = std::ranges::find(lin.moving, k) != lin.moving.end();
      // Forwards, a base definition gives the free kept arguments; backwards, every free one,
      // and a step the moving ones.
      const bool needed = step ? !forward && moving : !bound[k] && !(forward && moving);
      if (needed && !lin.binds[d][k]) return Walk::None;
    }
  }
  return forward ? Walk::Forward : Walk::Backward;
}

Walk walk_of(ExecCtx& ctx, const RuleEntry& entry, const std::vector<CRule>& defs,
             const LinearRule*& lin) {
  if (!ctx.closure_walk) return Walk::None;
  lin = linear_rule(ctx, entry.name);
  if (!lin) return Walk::None;
  std::vector<bool> bound(entry.args.size());
  for (std::size_t k = 0; k < bound.size(); ++k) bound[k] = entry.args[k].bound();
  return walk_for(*lin, defs, bound);
}

QueryResult<void> walk(ExecCtx& ctx, Walk how, const RuleEntry& entry, const LinearRule& lin,
                       const std::vector<CRule>& defs, TupleSet& found) {
  if (how == Walk::Forward) return walk_forward(ctx, entry, lin, defs, found);
  return walk_backward(ctx, entry, lin, defs, found);
}

}  // namespace vornix_query::exec
