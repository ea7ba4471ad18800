/*
 * Evaluates a list of clauses over a table of rows: a plan is made from the slots the incoming
 * rows bind, and its steps run in order, each handing its rows to the next. The public entry
 * points and the bodies of not and or meet in eval_nested, which counts depth, gets the plan and
 * calls eval_list; that tries a step's fast path before its single clauses. At certain depths
 * eval_nested hands the work to a thread with a fresh stack and waits for it, so the shared
 * ExecCtx is used by one thread at a time.
 */
#include "query/exec_clauses.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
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

// A thread with a large stack that runs one piece of work at a time for a thread that hands it
// over and waits for it: evaluation moves there when it nests deep, and comes back.
class StackThread {
 public:
  // None when no thread could be started.
  static std::unique_ptr<StackThread> start(std::size_t stack_bytes) {
    // The object lives on the heap because the new thread keeps its raw address; moving the
    // unique_ptr later leaves that address valid.
    std::unique_ptr<StackThread> t(new StackThread);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return nullptr;
    pthread_attr_setstacksize(&attr, stack_bytes);
    const int rc = pthread_create(&t->thread_, &attr, &StackThread::main, t.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return nullptr;
    // Set only once the thread exists, so the early returns above destroy an object whose
    // destructor has nothing to join.
    t->running_ = true;
    return t;
  }

  ~StackThread() {
    if (!running_) return;
    {
      // quit_ changes under the mutex, so the thread cannot miss it between testing its condition
      // and going to sleep. The join must come before the members are destroyed, as the thread
      // uses the mutex until it returns.
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    pthread_join(thread_, nullptr);
  }

  // Runs f there and waits; what f throws (std::bad_alloc above all) is thrown again here.
  template <class F>
  void run(F& f) {
    {
      std::lock_guard lock(mutex_);
      // The captureless lambda restores the type of f, so one plain function pointer and one void
      // pointer can carry a callable of any type. f is borrowed, not copied: it stays alive
      // because this call does not return before the thread has finished with it.
      call_ = [](void* p) { (*static_cast<F*>(p))(); };
      arg_ = &f;
      busy_ = true;
    }
    cv_.notify_all();
    std::exception_ptr thrown;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !busy_; });
      // Taking the exception out resets the field, so a later run that succeeds does not throw
      // this one again.
      thrown = std::exchange(thrown_, nullptr);
    }
    if (thrown) std::rethrow_exception(thrown);
  }

 private:
  StackThread() = default;

  static void* main(void* p) {
    auto* t = static_cast<StackThread*>(p);
    std::unique_lock lock(t->mutex_);
    for (;;) {
      t->cv_.wait(lock, [&] { return t->busy_ || t->quit_; });
      // Work that was handed over goes before quitting: the loop ends only when nothing is
      // pending.
      if (!t->busy_) return nullptr;
      // The work runs without the mutex, and the caller sleeps on the condition until busy_ is
      // cleared. An exception must be caught here, since one that left the thread's main function
      // would end the process.
      lock.unlock();
      try {
        t->call_(t->arg_);
      } catch (...) {
        lock.lock();
        t->thrown_ = std::current_exception();
        lock.unlock();
      }
      lock.lock();
      // Cleared after thrown_ has been stored, so a caller that sees busy_ false also sees the
      // exception.
      t->busy_ = false;
      t->cv_.notify_all();
    }
  }

  std::mutex mutex_;
  // Used in both directions: the caller waits here for busy_ to fall, the thread for busy_ or
  // quit_ to rise. Each side rechecks its own condition after a wakeup.
  std::condition_variable cv_;
  void (*call_)(void*) = nullptr;
  void* arg_ = nullptr;
  bool busy_ = false;
  bool quit_ = false;
  std::exception_ptr thrown_;
  pthread_t thread_{};
  bool running_ = false;
};

// Owns the threads of one run, indexed by stretch. A deeper stretch may be added while shallower
// ones are in the middle of a run; growing the vector moves the owning pointers, not the
// StackThread objects they point to.
class NestingThreads {
 public:
  // The thread of a stretch of nesting levels, started when first asked for; none when it could
  // not be started.
  StackThread* at(std::size_t stretch) {
    if (stretch >= threads_.size()) threads_.resize(stretch + 1);
    // A failed start leaves a null entry, so the next request for the same stretch tries again.
    if (!threads_[stretch]) threads_[stretch] = StackThread::start(kNestingThreadStack);
    return threads_[stretch].get();
  }

 private:
  std::vector<std::unique_ptr<StackThread>> threads_;
};

// Deleting joins each thread that was started, so none outlives the context that owns them.
void NestingThreadsEnd::operator()(NestingThreads* threads) const noexcept { delete threads; }

namespace {

// What becomes of the rows after each clause of a list.
enum class Settle : std::uint8_t {
  // Sorted and de-duplicated after every clause.
  Sorted,
  // The same but after the last clause, whose caller sorts what it keeps.
  SortedButLast,
  // De-duplicated in the order the clauses make them, and the last clause's rows left as they
  // are: for rows that end in a set.
  AnyOrder,
};

// The settling of a nested body (of not or or): in any order inside a list in any order, whose
// rows end in a set too, else sorted.
Settle nested(Settle s) { return s == Settle::AnyOrder ? Settle::AnyOrder : Settle::Sorted; }

// The slots that every row binds. With rows (1, unbound) and (2, 5) the result is slot 0 alone. No
// rows gives the empty set, where a plain "for all" test would report every slot as bound.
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

plan::Plan plan_list(ExecCtx& ctx, std::span<const CClause> clauses, const SlotSet& bound) {
  ++ctx.plans_made;
  return plan::plan_clauses(clauses, bound, ctx);
}

// The plans of a body that a clause evaluates once per row, by the slots its rows bind: the plan
// depends on nothing else (databases and switches stay as they are for the run), so each is made
// once, as it would be made for every row.
class BodyPlans {
 public:
  // Finds the plan by comparing which slots all rows bind, or makes and stores it. The clauses are
  // not part of the key, so one BodyPlans must serve a single body. The reference points into a
  // vector and holds until a call adds another plan; bodies nested inside use their own BodyPlans,
  // so they do not disturb it.
  const plan::Plan& of(ExecCtx& ctx, std::span<const CClause> clauses, const Rows& rows) {
    auto all_bind = [&](SlotId s) {
      if (rows.empty()) return false;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows.row(i)[s].bound()) return false;
      }
      return true;
    };
    for (const auto& [bound, plan] : plans_) {
      bool same = bound.size() == rows.width;
      for (SlotId s = 0; s < rows.width && same; ++s) same = bound[s] == all_bind(s);
      if (same) return plan;
    }
    // One flag per slot: rows of width 3 that bind slots 0 and 2 give (true, false, true).
    std::vector<bool> key(rows.width);
    SlotSet bound;
    for (SlotId s = 0; s < rows.width; ++s) {
      key[s] = all_bind(s);
      if (key[s]) bound.insert(s);
    }
    return plans_.emplace_back(std::move(key), plan_list(ctx, clauses, bound)).second;
  }

 private:
  std::vector<std::pair<std::vector<bool>, plan::Plan>> plans_;
};

QueryResult<Rows> eval_nested(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows,
                              Settle settle, BodyPlans* plans);

// Runs the body on one row at a time and keeps the row, unchanged, when the body yields nothing;
// bindings made inside the body do not get out. An empty body hands its one row straight back, so
// it drops every row.
QueryResult<Rows> eval_not(ExecCtx& ctx, const CClause& c, Rows rows, Settle settle) {
  Rows out(rows.width);
  BodyPlans plans;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Rows in(rows.width);
    // With a join list the body sees just those slots of the outer row; without one it sees the
    // whole row.
    if (c.join) {
      restrict_row(rows.row(i), *c.join, in.push_empty());
    } else {
      in.push(rows.row(i));
    }
    auto body = eval_nested(ctx, c.clauses, std::move(in), nested(settle), &plans);
    if (!body) return std::unexpected(std::move(body.error()));
    if (body->empty()) out.push(rows.row(i));
  }
  return out;
}

// Gives each row to each branch and makes one output row per branch result: the original row plus
// what the branch bound. Two branches that find the same binding produce repeats, which are left
// for the caller's settling.
QueryResult<Rows> eval_or(ExecCtx& ctx, const CClause& c, Rows rows, Settle settle) {
  Rows out(rows.width);
  const std::uint32_t width = rows.width;
  // One cache per branch, since the branches hold different clauses.
  std::vector<BodyPlans> plans(c.branches.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t b = 0; b < c.branches.size(); ++b) {
      const std::vector<CClause>& branch = c.branches[b];
      Rows in(width);
      if (c.join) {
        restrict_row(rows.row(i), *c.join, in.push_empty());
      } else {
        in.push(rows.row(i));
      }
      auto res = eval_nested(ctx, branch, std::move(in), nested(settle), &plans[b]);
      if (!res) return std::unexpected(std::move(res.error()));
      for (std::size_t k = 0; k < res->size(); ++k) {
        std::span<const Cell> r = res->row(k);
        std::span<Cell> copy = out.push(rows.row(i));
        bool keep = true;
        // Merges one slot. A slot the branch left unbound changes nothing, so rows from different
        // branches may bind different slots; a slot bound on both sides must match, or the whole
        // row is dropped. Original (1, unbound) with result (1, 7) gives (1, 7), while a result of
        // (2, 7) gives no row.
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
          // Takes back the row just pushed. The count and the cells are kept separately and must
          // shrink together.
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
  // Resolved once, before the loop, so a bad attribute is an error even when there are no rows.
  auto attr = attr_const(*db, args[1]);
  if (!attr) return std::unexpected(std::move(attr.error()));
  Rows out(rows.width);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto e = entity_arg(*db, ctx, rows.row(i), args[0]);
    if (!e) return std::unexpected(std::move(e.error()));
    // An entity argument that resolves to nothing counts as missing too, and its row is kept.
    if (*e) {
      auto v = ctx.first_value(*db, **e, *attr);
      if (!v) return std::unexpected(std::move(v.error()));
      if (*v) continue;
    }
    out.push(rows.row(i));
  }
  return out;
}

// Keeps the rows for which the call is true. Both a Test result and a boolean scalar are accepted;
// a scalar such as 3 is a type error, not a truthy value. The first row that fails ends the
// evaluation.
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

QueryResult<Rows> eval_clause(ExecCtx& ctx, const CClause& c, Rows rows, Settle settle) {
  switch (c.kind) {
    case CClause::Kind::Pattern: return eval_pattern(ctx, c, std::move(rows));
    case CClause::Kind::Pred: return eval_pred(ctx, c, std::move(rows));
    case CClause::Kind::Fn: return eval_fn(ctx, c, std::move(rows));
    case CClause::Kind::Not: return eval_not(ctx, c, std::move(rows), settle);
    case CClause::Kind::Or: return eval_or(ctx, c, std::move(rows), settle);
    case CClause::Kind::Rule: return eval_rule_call(ctx, c, rows, false);
  }
  return rows;
}

// The rows of a Range, Star or Walk step, or nothing when its preconditions do not hold for these
// rows. A Walk step checks them per call key, and evaluates the keys that fail by their
// definitions.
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
    case plan::Path::Walk: {
      auto out = eval_rule_call(ctx, clauses[step[0]], rows, true);
      if (!out) return std::unexpected(std::move(out.error()));
      return std::optional<Rows>(std::move(*out));
    }
  }
  return std::nullopt;
}

// Runs the plan's steps. A step names a stretch of plan.order, whose entries are indexes into
// clauses: with order (2, 0, 1), a step with first 1 and count 2 covers clauses 0 and 1.
QueryResult<Rows> eval_list(ExecCtx& ctx, std::span<const CClause> clauses, const plan::Plan& plan,
                            Rows rows, Settle how) {
  const std::span<const std::size_t> order = plan.order;
  // next is the number of clauses done so far. In that example a fast path settles once, with 3,
  // which is the last; the literal path settles with 2 and then with 3.
  auto settle = [&](std::size_t next) {
    const bool last = next == order.size();
    switch (how) {
      case Settle::Sorted: sort_dedupe(rows); break;
      case Settle::SortedButLast:
        if (!last) sort_dedupe(rows);
        break;
      case Settle::AnyOrder:
        if (!last) dedupe_unordered(rows);
        break;
    }
  };
  for (const plan::Step& step : plan.steps) {
    const std::span<const std::size_t> in_step = order.subspan(step.first, step.count);
    if (step.path != plan::Path::Literal) {
      auto fast = eval_fast(ctx, clauses, in_step, rows, step.path);
      if (!fast) return std::unexpected(std::move(fast.error()));
      if (*fast) {
        rows = std::move(**fast);
        settle(step.first + step.count);
        // Once no rows are left the remaining clauses are not run, so errors they would raise do
        // not appear.
        if (rows.empty()) break;
        continue;
      }
    }
    // The literal path, also where a fast path's preconditions fail for these rows.
    for (std::size_t k = 0; k < in_step.size(); ++k) {
      auto next = eval_clause(ctx, clauses[in_step[k]], std::move(rows), how);
      if (!next) return next;
      rows = std::move(*next);
      settle(step.first + k + 1);
      if (rows.empty()) return rows;
    }
  }
  return rows;
}

}  // namespace

// Writes only the kept slots and leaves the others in out as they were, so out must start as an
// empty row.
void restrict_row(std::span<const Cell> row, std::span<const SlotId> keep, std::span<Cell> out) {
  for (SlotId s : keep) out[s] = row[s];
}

namespace {

QueryResult<Rows> eval_nested(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows,
                              Settle settle, BodyPlans* plans) {
  // An empty list passes its rows through before the depth check, without a plan or any sorting.
  if (clauses.empty()) return rows;
  if (ctx.depth >= kMaxNesting) {
    return std::unexpected(QueryError::Unsupported{"clauses and rule calls nested deeper than " +
                                                   std::to_string(kMaxNesting)});
  }
  ++ctx.depth;
  QueryResult<Rows> result = Rows();
  // Captures by reference and may run on another thread, which works because this frame waits
  // until it is done. The plan must be made before rows is moved into eval_list, as it is derived
  // from them.
  auto work = [&] {
    if (plans) {
      const plan::Plan& plan = plans->of(ctx, clauses, rows);
      result = eval_list(ctx, clauses, plan, std::move(rows), settle);
    } else {
      const plan::Plan plan = plan_list(ctx, clauses, bound_in_all(rows));
      result = eval_list(ctx, clauses, plan, std::move(rows), settle);
    }
  };
  // Switches threads only on the first level of a stretch: depth 64 goes to stretch 0, depths 65
  // to 2063 stay on that thread, and 2064 goes to stretch 1. Depth only grows inside a stretch, so
  // a busy thread is not handed more work. At the limit of 250,000 the last stretch is 124, which
  // makes up to 125 threads.
  if (ctx.depth >= kNestingOnCaller && (ctx.depth - kNestingOnCaller) % kNestingPerThread == 0) {
    if (!ctx.nesting_threads) ctx.nesting_threads.reset(new NestingThreads);
    StackThread* thread = ctx.nesting_threads->at((ctx.depth - kNestingOnCaller) / kNestingPerThread);
    if (thread) {
      thread->run(work);
    } else {
      result = std::unexpected(QueryError::Unsupported{"no thread for deeply nested evaluation"});
    }
  } else {
    work();
  }
  --ctx.depth;
  return result;
}

bool calls_rule(std::span<const CClause> clauses) {
  for (const CClause& c : clauses) {
    switch (c.kind) {
      case CClause::Kind::Rule: return true;
      case CClause::Kind::Not:
        if (calls_rule(c.clauses)) return true;
        break;
      case CClause::Kind::Or:
        for (const std::vector<CClause>& branch : c.branches) {
          if (calls_rule(branch)) return true;
        }
        break;
      default: break;
    }
  }
  return false;
}

// Looks for a rule call under a not. A not without any rule call needs no further search, and an
// or is searched branch by branch: or(not(rule)) and not(or(rule)) both count, or(rule) does not.
bool negates_call(std::span<const CClause> clauses) {
  for (const CClause& c : clauses) {
    if (c.kind == CClause::Kind::Not && calls_rule(c.clauses)) return true;
    if (c.kind == CClause::Kind::Or) {
      for (const std::vector<CClause>& branch : c.branches) {
        if (negates_call(branch)) return true;
      }
    }
  }
  return false;
}

}  // namespace

QueryResult<Rows> eval_clauses(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows) {
  return eval_nested(ctx, clauses, std::move(rows), Settle::Sorted, nullptr);
}

QueryResult<Rows> eval_clauses_unsorted(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows) {
  return eval_nested(ctx, clauses, std::move(rows), Settle::SortedButLast, nullptr);
}

QueryResult<Rows> eval_clauses_for_set(ExecCtx& ctx, std::span<const CClause> clauses, Rows rows) {
  if (!ctx.any_order) return eval_clauses(ctx, clauses, std::move(rows));
  // Recorded before the evaluation, so the mark is there even when it fails. An empty list orders
  // nothing and leaves the mark alone.
  if (!clauses.empty()) ctx.ran_in_any_order = true;
  return eval_nested(ctx, clauses, std::move(rows), Settle::AnyOrder, nullptr);
}

// Checks every definition in the table, whether or not the query calls it.
bool negates_rule_calls(const RuleTable& rules) {
  for (const auto& [name, defs] : rules) {
    for (const CRule& def : defs) {
      if (negates_call(def.body)) return true;
    }
  }
  return false;
}

}  // namespace vornix_query::exec
