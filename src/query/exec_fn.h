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

// The argument values of a call for a row; constants convert with `db`, and need one.
QueryResult<std::vector<Value>> call_args(std::span<const CTerm> args, std::span<const Cell> row,
                                          const Db* db);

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
