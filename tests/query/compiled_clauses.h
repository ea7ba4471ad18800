// Clauses compiled in one scope, as a query's :where, for tests of the planner and evaluator.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "query/compiled_query.h"
#include "query/edn_text.h"
#include "query/query_parser.h"

namespace vornix_query::testing {

struct CompiledClauses {
  std::vector<exec::CClause> clauses;
  exec::Scope scope;

  explicit CompiledClauses(std::vector<std::string_view> texts) {
    ast::VarNames names;
    ast::Clauses parsed;
    for (std::string_view t : texts) {
      auto c = ast::parse_clause(edn(t), names);
      EXPECT_TRUE(c) << t;
      parsed.push_back(std::move(*c));
    }
    scope = exec::Scope::of(names);
    clauses = exec::compile_clauses(parsed, names, scope);
  }
  exec::SlotId slot(std::string_view name) const {
    return static_cast<exec::SlotId>(std::ranges::find(scope.names, name) - scope.names.begin());
  }
};

}  // namespace vornix_query::testing
