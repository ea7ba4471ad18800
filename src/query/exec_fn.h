// Function clauses (calls of built-ins or of the host hook, and the special forms ground and
// get-else), the argument helpers that predicates share, and the fitting of answers to binding
// forms.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "query/builtins.h"
#include "query/compiled_query.h"
#include "query/exec_ctx.h"

namespace vornix_query::exec {

using builtins::CallResult;

QueryResult<Rows> eval_fn(ExecCtx& ctx, const CClause& clause, Rows rows);

// A call prepared once for all the rows of a clause: its constants converted (with `db`, which
// they need) and its function looked up. Per row: the argument values, then call_function.
class PreparedCall {
 public:
  PreparedCall(std::string_view name, std::span<const CTerm> args, const Db* db);
  QueryResult<CallResult> operator()(const ExecCtx& ctx, std::span<const Cell> row);

 private:
  std::string_view name_;
  std::span<const CTerm> args_;
  builtins::Native native_;
  std::vector<std::optional<Value>> constants_;  // by argument position
  std::vector<Value> values_;                    // reused from row to row
};

// An optional leading source argument ($name) split off: the database it names, or the default
// one, and the remaining arguments.
QueryResult<std::pair<const Db*, std::span<const CTerm>>> db_context_args(
    const ExecCtx& ctx, std::span<const CTerm> args);

// A built-in, or for other names the hook first when it is set.
QueryResult<CallResult> call_function(const ExecCtx& ctx, std::string_view name,
                                      std::span<const Value> args);

// Appends the rows that the answer gives for `row` under the binding form.
QueryResult<void> bind_result(ExecCtx& ctx, std::span<const Cell> row, const CBinding& binding,
                              CallResult result, Rows& out);

// The answer of ground: the constant as a value, a collection or a relation, by binding form.
QueryResult<CallResult> eval_ground(const Db* db, const Edn& constant, const CBinding& binding);

}  // namespace vornix_query::exec
