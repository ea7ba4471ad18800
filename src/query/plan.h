// The clause planner: a greedy order of one clause list, cheapest clause first, where cost is a
// small class number and then an estimate of matching datoms; then the access path of each run of
// clauses in that order, on which the evaluator dispatches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "query/compiled_query.h"
#include "query/exec_ctx.h"

namespace vornix_query::plan {

struct Cost {
  std::uint8_t cls = 0;
  std::uint64_t estimate = 0;
  friend auto operator<=>(const Cost&, const Cost&) = default;
};

// The cost of a clause given the variables already bound; reads only the databases the clause's
// patterns name.
Cost cost(const exec::CClause& clause, const exec::SlotSet& bound, const exec::ExecCtx& ctx);

// Positions into `clauses`, each once: repeatedly the cheapest remaining clause (the earliest of
// equal costs), its variables counted as bound from then on.
std::vector<std::size_t> order_clauses(std::span<const exec::CClause> clauses,
                                       const exec::SlotSet& bound, const exec::ExecCtx& ctx);

// How a run of clauses is read. Whatever the path, the rows and errors are those of the literal
// path, and so are `visited` and fuel except that a walk may spend less; a fast path checks what
// depends on the rows and falls back to the literal path where that does not hold.
enum class Path : std::uint8_t {
  // One clause by itself: a data pattern by its prefix scans (exec_pattern.h), any other clause by
  // the evaluator.
  Literal,
  // A data pattern binding an entity and a long value of a constant attribute, then a comparison of
  // that value: the attribute's value index read within the bound (exec_range.h).
  Range,
  // Data patterns on one entity variable bound before them, each with a constant attribute: one
  // walk of each entity's datoms of those attributes (exec_star.h).
  Star,
  // A call of a rule whose definitions have the closure walk's shape, binding every argument the
  // steps move or none: its calls walked from their moving values or back from the base answers
  // (exec_walk.h).
  Walk,
};

// A run of clauses in the evaluation order and its path: order[first, first + count).
struct Step {
  Path path = Path::Literal;
  std::uint32_t first = 0;
  std::uint32_t count = 1;
};

struct Plan {
  // Positions into the clause list, as order_clauses gives them.
  std::vector<std::size_t> order;
  // Consecutive runs of `order` covering it. No Range or Star step when the context's fast paths
  // are off, no Walk step when its closure walks are.
  std::vector<Step> steps;
};

// The order of the clauses and the path of each run of them: a Walk step for a rule call that
// exec_walk.h's walk_for allows with the variables bound before it; else a Star step for the
// longest run of star arms (exec_star.h) on an entity variable bound before it, whose value
// variables nothing has bound; else a Range step for a pattern and the comparison right after it
// that fit exec_range.h, with the pattern's variables unbound and the comparison's other one
// bound; else a Literal step of one clause. The shapes of the rules called are found once and
// kept in the context.
Plan plan_clauses(std::span<const exec::CClause> clauses, const exec::SlotSet& bound,
                  exec::ExecCtx& ctx);

}  // namespace vornix_query::plan
