#include "query/exec_clauses.h"

#include <pthread.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "query/exec_fn.h"
#include "query/exec_pattern.h"
#include "query/exec_range.h"
#include "query/exec_rules.h"
#include "query/exec_star.h"
#include "query/plan.h"

namespace vornix_query::exec {

namespace {

// Runs f on a new thread with a stack of `bytes` and waits for it; false when no thread could be
// started. What f throws (std::bad_alloc above all) is thrown again here, on the caller's thread.
template <class F>
bool run_on_fresh_stack(std::size_t bytes, F& f) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, bytes);
  struct Call {
    F& f;
    std::exception_ptr thrown;
  } call{f, nullptr};
  auto body = [](void* p) -> void* {
    auto* c = static_cast<Call*>(p);
    try {
      c->f();
    } catch (...) {
      c->thrown = std::current_exception();
    }
    return nullptr;
  };
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, body, &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  if (call.thrown) std::rethrow_exception(call.thrown);
  return true;
}

SlotSet bound_in_all(const Rows& rows) {
  SlotSet out;
  if (rows.empty()) return out;
  for (SlotId s = 0; s < rows.width; ++s) {
    bool all = true;
    for (std::size_t i = 0; i < rows.size() && all; ++i) all = rows.row(i)[s].bound();
    if (all) out.insert(s);
  }
  return out;
}

QueryResult<Rows> eval_not(ExecCtx& ctx, const CClause& c, Rows rows) {
  Rows out(rows.width);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Rows in(rows.width);
    if (c.join) {
      restrict_row(rows.row(i), *c.join, in.push_empty());
    } else {
      in.push(rows.row(i));
    }
    auto body = eval_clauses(ctx, c.clauses, std::move(in));
    if (!body) return std::unexpected(std::move(body.error()));
    if (body->empty()) out.push(rows.row(i));
  }
  return out;
}

QueryResult<Rows> eval_or(ExecCtx& ctx, const CClause& c, Rows rows) {
  Rows out(rows.width);
  const std::uint32_t width = rows.width;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const std::vector<CClause>& branch : c.branches) {
      Rows in(width);
      if (c.join) {
        restrict_row(rows.row(i), *c.join, in.push_empty());
      } else {
        in.push(rows.row(i));
      }
      auto res = eval_clauses(ctx, branch, std::move(in));
      if (!res) return std::unexpected(std::move(res.error()));
      for (std::size_t k = 0; k < res->size(); ++k) {
        std::span<const Cell> r = res->row(k);
        std::span<Cell> copy = out.push(rows.row(i));
        bool keep = true;
        auto carry = [&](SlotId s) {
          if (!keep || !r[s].bound()) return;
          if (copy[s].bound()) {
            keep = value_match(copy[s], r[s]);
          } else {
            copy[s] = r[s];
          }
        };
        if (c.join) {
          for (SlotId s : *c.join) carry(s);
        } else {
          for (SlotId s = 0; s < width; ++s) carry(s);
        }
        if (!keep) {
          --out.count;
          out.cells.resize(out.count * width);
        }
      }
    }
  }
  return out;
}

QueryResult<Rows> eval_missing(ExecCtx& ctx, const CClause& c, Rows rows) {
  auto split = db_context_args(ctx, c.args);
  if (!split) return std::unexpected(std::move(split.error()));
  auto [db, args] = *split;
  if (args.size() != 2) {
    return std::unexpected(QueryError::Arity{"missing? takes a source, entity, and attribute"});
  }
  auto attr = attr_const(*db, args[1]);
  if (!attr) return std::unexpected(std::move(attr.error()));
  Rows out(rows.width);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto e = entity_arg(*db, ctx, rows.row(i), args[0]);
    if (!e) return std::unexpected(std::move(e.error()));
    if (*e) {
      auto v = ctx.first_value(*db, **e, *attr);
      if (!v) return std::unexpected(std::move(v.error()));
      if (*v) continue;
    }
    out.push(rows.row(i));
  }
  return out;
}

QueryResult<Rows> eval_pred(ExecCtx& ctx, const CClause& c, Rows rows) {
  if (c.name == "missing?") return eval_missing(ctx, c, std::move(rows));
  PreparedCall call(c.name, c.args, ctx.default_db());
  Rows out(rows.width);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto res = call(ctx, rows.row(i));
    if (!res) return std::unexpected(std::move(res.error()));
    bool keep = false;
    if (const auto* t = res->get_if<CallResult::Test>()) {
      keep = t->value;
    } else if (const auto* s = res->get_if<CallResult::Scalar>(); s && s->value.get_if<bool>()) {
      keep = *s->value.get_if<bool>();
    } else {
      return std::unexpected(QueryError::Type{c.name + " is not a predicate"});
    }
    if (keep) out.push(rows.row(i));
  }
  return out;
}

QueryResult<Rows> eval_clause(ExecCtx& ctx, const CClause& c, Rows rows) {
  switch (c.kind) {
    case CClause::Kind::Pattern: return eval_pattern(ctx, c, std::move(rows));
    case CClause::Kind::Pred: return eval_pred(ctx, c, std::move(rows));
    case CClause::Kind::Fn: return eval_fn(ctx, c, std::move(rows));
    case CClause::Kind::Not: return eval_not(ctx, c, std::move(rows));
    case CClause::Kind::Or: return eval_or(ctx, c, std::move(rows));
    case CClause::Kind::Rule: return eval_rule_call(ctx, c, std::move(rows));
  }
  return rows;
}

// The rows of a Range or Star step, or nothing when its preconditions do not hold for these rows.
QueryResult<std::optional<Rows>> eval_fast(ExecCtx& ctx, std::span<const CClause> clauses,
                                           std::span<const std::size_t> step, const Rows& rows,
                                           plan::Path path) {
  switch (path) {
    case plan::Path::Literal: break;
    case plan::Path::Range: return eval_range(ctx, clauses[step[0]], clauses[step[1]], rows);
    case plan::Path::Star: {
      std::vector<const CClause*> patterns;
      patterns.reserve(step.size());
      for (std::size_t k : step) patterns.push_back(&clauses[k]);
      return eval_star(ctx, patterns, rows);
    }
  }
  return std::nullopt;
}

QueryResult<Rows> eval_list(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows, bool sort_last) {
  const plan::Plan plan = plan::plan_clauses(clauses, bound_in_all(rows), ctx);
  const std::span<const std::size_t> order = plan.order;
  // Sorted and de-duplicated after each clause, but maybe the last.
  auto settle = [&](std::size_t next) {
    if (sort_last || next < order.size()) sort_dedupe(rows);
  };
  for (const plan::Step& step : plan.steps) {
    const std::span<const std::size_t> in_step = order.subspan(step.first, step.count);
    if (step.path != plan::Path::Literal) {
      auto fast = eval_fast(ctx, clauses, in_step, rows, step.path);
      if (!fast) return std::unexpected(std::move(fast.error()));
      if (*fast) {
        rows = std::move(**fast);
        settle(step.first + step.count);
        if (rows.empty()) break;
        continue;
      }
    }
    // The literal path, also where a fast path's preconditions fail for these rows.
    for (std::size_t k = 0; k < in_step.size(); ++k) {
      auto next = eval_clause(ctx, clauses[in_step[k]], std::move(rows));
      if (!next) return next;
      rows = std::move(*next);
      settle(step.first + k + 1);
      if (rows.empty()) return rows;
    }
  }
  return rows;
}

}  // namespace

void restrict_row(std::span<const Cell> row, std::span<const SlotId> keep, std::span<Cell> out) {
  for (SlotId s : keep) out[s] = row[s];
}

namespace {

QueryResult<Rows> eval_nested(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows, bool sort_last) {
  if (clauses.empty()) return rows;
  if (ctx.depth >= kMaxNesting) {
    return std::unexpected(QueryError::Unsupported{"clauses and rule calls nested deeper than " +
                                                   std::to_string(kMaxNesting)});
  }
  ++ctx.depth;
  QueryResult<Rows> result = Rows();
  if (ctx.depth >= kNestingOnCaller && (ctx.depth - kNestingOnCaller) % kNestingPerThread == 0) {
    auto work = [&] { result = eval_list(ctx, clauses, std::move(rows), sort_last); };
    if (!run_on_fresh_stack(kNestingThreadStack, work)) {
      result = std::unexpected(QueryError::Unsupported{"no thread for deeply nested evaluation"});
    }
  } else {
    result = eval_list(ctx, clauses, std::move(rows), sort_last);
  }
  --ctx.depth;
  return result;
}

}  // namespace

QueryResult<Rows> eval_clauses(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows) {
  return eval_nested(ctx, clauses, std::move(rows), true);
}

QueryResult<Rows> eval_clauses_unsorted(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows) {
  return eval_nested(ctx, clauses, std::move(rows), false);
}

}  // namespace vornix_query::exec
