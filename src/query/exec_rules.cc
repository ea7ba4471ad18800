#include "query/exec_rules.h"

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
    if (entry.tuples.insert(tuple)) ctx.memo.changed = true;
  }
  return {};
}

}  // namespace

QueryResult<void> eval_rule_once(ExecCtx& ctx, RuleEntry& entry) {
  if (entry.in_progress || entry.evaluated_in_pass == ctx.memo.pass) return {};
  auto defs = ctx.rules.find(entry.name);
  if (defs == ctx.rules.end()) {
    return std::unexpected(QueryError::Unsupported{"unknown rule " + entry.name});
  }
  InProgress guard(ctx, entry);
  entry.evaluated_in_pass = ctx.memo.pass;
  for (const CRule& def : defs->second) {
    auto r = eval_definition(ctx, entry, def);
    if (!r) return r;
  }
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
      for (;;) {
        ctx.memo.changed = false;
        ++ctx.memo.pass;
        auto r = eval_rule_once(ctx, entry);
        if (!r) return std::unexpected(std::move(r.error()));
        if (!ctx.memo.changed) break;
        if (ctx.fuel == 0) return std::unexpected(QueryError::FuelExhausted{});
        if (ctx.stop.stop_requested()) return std::unexpected(cancelled());
        --ctx.fuel;
      }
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
