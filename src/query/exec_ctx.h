// The evaluation context of one query run: its sources, rules, reader, host function hook, budget
// and counters, the rule table, and the arena that holds the values the run makes.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/datom.h"
#include "db/db.h"
#include "db/read_context.h"
#include "query/builtins.h"
#include "query/compiled_query.h"
#include "query/exec_row.h"
#include "query/query_error.h"

namespace vornix_query {

// The host function hook: answers nothing for a name it does not know.
using FunctionHook = std::function<std::optional<QueryResult<builtins::CallResult>>(
    std::string_view name, std::span<const vornix_core::Value> args)>;

}  // namespace vornix_query

namespace vornix_query::exec {

using vornix_db::Db;

struct LinearRule;
class NestingThreads;
// Ends the threads (exec_clauses.cc).
struct NestingThreadsEnd {
  void operator()(NestingThreads* threads) const noexcept;
};

// One database a clause may name, with its indexes held for the run so that cells may point into
// its datoms.
struct Source {
  const Db* db = nullptr;
  std::shared_ptr<const vornix_db::Indexes> indexes;
};

// The tuples found for one rule call, flat, with a hash index for de-duplication. Tuples are only
// ever appended, so a count taken at some moment names the tuples found by then.
class TupleSet {
 public:
  explicit TupleSet(std::uint32_t arity) : rows_(arity) {}
  // Whether the tuple was new.
  bool insert(std::span<const Cell> tuple);
  std::size_t size() const noexcept { return rows_.size(); }
  std::span<const Cell> tuple(std::size_t i) const { return rows_.row(i); }

 private:
  void grow();
  Rows rows_;
  std::vector<std::uint32_t> slots_;  // open addressing over tuple positions + 1; 0 is empty
};

struct RuleEntry {
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  std::string name;
  std::vector<Cell> args;  // unbound cells for free arguments
  TupleSet tuples;

  // Where the call stands. Open (InProgress, Evaluated, Stale) exactly while it is on the stack of
  // calls whose group has not been completed (RuleMemo::open).
  enum class State : std::uint8_t {
    Idle,        // not evaluated yet, or left open by a group that ended without reaching it
    InProgress,  // being evaluated further out (on the in-progress stack)
    Evaluated,   // evaluated in the current round of its group: reached again, it is reused
    Stale,       // open, and not yet evaluated in the current round
    Complete,    // its tuples are all there are: reused from now on without evaluation
  };
  State state = State::Idle;
  bool open() const noexcept {
    return state == State::InProgress || state == State::Evaluated || state == State::Stale;
  }
  // Moves to `next`; a move the evaluation never makes is a fault, caught in checked builds.
  void to(State next) noexcept;

  std::uint64_t order = 0;
  // The order of the oldest call in progress that its evaluations met, directly or through calls
  // of its group; never rises while it is open. Below `order`, the call belongs to an older call's
  // group.
  std::uint64_t oldest = 0;
  std::size_t open_at = 0;  // its position in RuleMemo::open
  // Per tuple in order, the count of tuples the run had added under any key before it
  // (RuleMemo::inserted): ascending, so the tuples added since a moment are a suffix.
  std::vector<std::uint64_t> stamps;
  // RuleMemo::inserted when its latest evaluation by definitions began; none before the first.
  std::uint64_t evaluated_from = kNever;
  // Per definition that calls rules outside not and or: the clauses from its first call on in the
  // planner's order, the calls' positions among them, and the rows of the clauses before the
  // first call, which read no table and are kept from the first evaluation.
  struct Split {
    std::vector<CClause> rest;
    std::vector<std::size_t> calls;
    std::optional<Rows> before;
  };
  std::vector<Split> splits;
};

// The rule table: call key to its tuples, and the flag a top-level pass tests.
struct RuleMemo {
  static constexpr std::uint64_t kMetNone = std::numeric_limits<std::uint64_t>::max();

  std::vector<std::unique_ptr<RuleEntry>> entries;
  std::unordered_multimap<std::uint64_t, std::size_t> by_hash;
  bool changed = false;
  // Tuples added under any key so far.
  std::uint64_t inserted = 0;
  // Calls evaluated so far (the last order given).
  std::uint64_t evaluated = 0;
  // The oldest call in progress met since the innermost evaluation began.
  std::uint64_t oldest_met = kMetNone;
  // Calls of groups not yet completed, oldest first.
  std::vector<RuleEntry*> open;
  // One term of a round that joins what is new, for the body being evaluated at in-progress
  // height `level`: its call clause `call` joins only the tuples added since `since`, and the
  // call clauses of the same list in [old, call) only those added before.
  struct Delta {
    const CClause* call = nullptr;
    const CClause* old = nullptr;
    std::uint64_t since = 0;
    std::size_t level = 0;
  } delta;
  // The pass of the innermost top-level call that the round being evaluated stands for (1 for
  // its first), and the units of its passes spent so far.
  std::uint64_t pass = 0;
  std::uint64_t charged = 0;

  // The entry of the key, created empty when new.
  RuleEntry& entry(std::string_view name, std::span<const Cell> args);
};

using RuleTable = std::map<std::string, std::vector<CRule>, std::less<>>;

// How often each access path other than the literal one answered, over the run: what tests read to
// see that a path was taken where it should be.
struct PathCounts {
  std::uint64_t walk_forward = 0;   // rule calls walked from their moving values (exec_walk.h)
  std::uint64_t walk_backward = 0;  // rule calls walked back from the base answers
  std::uint64_t star = 0;           // runs of patterns read by the star walk (exec_star.h)
  std::uint64_t range = 0;          // pattern and comparison pairs read by the range scan
  friend bool operator==(const PathCounts&, const PathCounts&) = default;
};

struct ExecCtx {
  std::shared_ptr<const FunctionHook> functions;
  // What this reader may see of stored values.
  vornix_db::read::ReadContext read;
  std::map<std::string, Source, std::less<>> sources;
  RuleTable rules;
  std::uint64_t visited = 0;
  PathCounts paths;
  std::uint64_t fuel = std::numeric_limits<std::uint64_t>::max();
  RuleMemo memo;
  // The shapes of the rules that calls may walk as closures (exec_walk.h), each found when a call
  // of the rule is first planned or evaluated.
  std::map<std::string, std::shared_ptr<const LinearRule>, std::less<>> linear_rules;
  // Whether closures may be walked; off, the planner makes no Walk step and every call is
  // evaluated by its definitions (for tests that compare the two).
  bool closure_walk = true;
  ValueArena arena;
  // Nesting of clause lists being evaluated (bodies of not, or and rules), for the stack guard.
  std::size_t depth = 0;
  // Rule calls whose evaluation has begun and not ended: the in-progress stack's height (the
  // entries themselves carry the flag).
  std::size_t rule_stack = 0;
  // Test hook: called with the index and key prefix of every scan the literal pattern path starts
  // (the fast paths of plan.h report none).
  std::function<void(vornix_core::Index, std::span<const std::uint8_t>)> on_scan;
  // Whether the planner may choose the range scan and the star walk (plan.h); off, every clause
  // takes the literal path, which the differential tests compare them with.
  bool fast_paths = true;
  // Requested when the run's caller has gone.
  std::stop_token stop;
  // Units of work counted so far (datoms read, tuples and rows made), for the stop check.
  std::uint64_t work = 0;

  // Whether rule bodies may leave their rows in any order (eval_clauses_for_set): the query run
  // allows it for rule sets in which no body negates a rule call, and runs again without it when
  // a run that used it fails, so that the error is the one of the sorted order.
  bool any_order = false;
  // Set once a clause list ran in any order.
  bool ran_in_any_order = false;
  // Clause lists planned (for tests).
  std::uint64_t plans_made = 0;
  // The threads that deep nesting runs on, one per stretch of nesting levels, each started when
  // first needed and kept for the run.
  std::unique_ptr<NestingThreads, NestingThreadsEnd> nesting_threads;

  // Counts `units` of work and, each time the count passes a multiple of kStopCheckEvery, says
  // whether the caller has gone: then the run ends with cancelled().
  bool cancelled_after(std::uint64_t units) {
    const std::uint64_t before = work;
    work += units;
    return before / kStopCheckEvery != work / kStopCheckEvery && stop.stop_requested();
  }
  bool cancelled_now() { return cancelled_after(1); }

  // Spends one unit of fuel per datom visited and counts them in `visited`. With fewer units left
  // it spends those and answers false: the run then fails with FuelExhausted, having spent and
  // visited what a datom-by-datom charge would have.
  bool spend(std::uint64_t datoms) {
    if (fuel < datoms) {
      visited += fuel;
      fuel = 0;
      return false;
    }
    fuel -= datoms;
    visited += datoms;
    return true;
  }

  static ExecCtx make(std::map<std::string, const Db*, std::less<>> sources, RuleTable rules);

  const Source* source(std::string_view name) const {
    auto it = sources.find(name);
    return it == sources.end() ? nullptr : &it->second;
  }
  // The source named "$", else the first by name, else none.
  const Source* default_source() const;
  const Db* default_db() const {
    const Source* s = default_source();
    return s ? s->db : nullptr;
  }

  // Whether the reader sees every stored value as it is: no keys to open with, nothing hidden.
  bool plain_reader() const { return !read.hydrator() && !read.hidden(); }
  // Whether this reader sees every value of the attribute as stored: visible, and either without
  // keys or with the attribute unprotected.
  bool reads_as_stored(const Db& db, EntityId attr) const {
    return plain_reader() || (visible(attr) && (!read.hydrator() || !db.schema.is_protected(attr)));
  }
  // Whether this reader may see the attribute.
  bool visible(EntityId attr) const;
  // The stored value of a datom as this reader sees it: none when hidden. The cell borrows the
  // stored value when the reader leaves it unchanged.
  QueryResult<std::optional<Cell>> hydrate(const Db& db, EntityId attr, EntityId entity,
                                           const Value& stored);
  // The first visible value of the entity's attribute, in index order; spends no fuel.
  QueryResult<std::optional<Cell>> first_value(const Db& db, EntityId entity, EntityId attr);
};

}  // namespace vornix_query::exec
