// Checks of a parsed query that need no database: every :find and :with variable is bound by an
// :in binding or a clause, and the branches of a plain or bind the same variables.
#pragma once

#include "query/query_error.h"
#include "query/query_tree.h"

namespace vornix_query::ast {

// The variables a clause counts as binding: the variables of its terms and binding form; the join
// variables of not-join and or-join; for plain not and or, those of every nested clause. A
// predicate's arguments count, although evaluation binds nothing there.
VarSet clause_vars(const Clause& clause);

// Find variables first, then :with variables (QueryError::Unbound with the name), then the or
// checks of every :where clause in order.
QueryResult<void> validate(const Query& query);

// The or checks of one clause and of the clauses nested in it (not rule bodies).
QueryResult<void> validate_or(const Clause& clause);

}  // namespace vornix_query::ast
