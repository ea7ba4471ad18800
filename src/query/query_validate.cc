#include "query/query_validate.h"

namespace vornix_query::ast {

VarSet clause_vars(const Clause&) { return {}; }
QueryResult<void> validate(const Query&) { return {}; }
QueryResult<void> validate_or(const Clause&) { return {}; }

}  // namespace vornix_query::ast
