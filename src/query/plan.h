// The clause planner: a greedy order of one clause list, cheapest clause first, where cost is a
// small class number and then an estimate of matching datoms.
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

}  // namespace vornix_query::plan
