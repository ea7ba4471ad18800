#include "query/query_parser.h"

namespace vornix_query::ast {

namespace {
QueryError not_yet() { return QueryError::Unsupported{"query parser not built yet"}; }
}  // namespace

QueryResult<Query> parse_query(const Edn&) { return std::unexpected(not_yet()); }
QueryResult<std::vector<RuleDef>> parse_rules(std::span<const Edn>) { return std::unexpected(not_yet()); }
QueryResult<Clause> parse_clause(const Edn&, VarNames&) { return std::unexpected(not_yet()); }
QueryResult<FindElem> parse_find_elem(const Edn&, VarNames&) { return std::unexpected(not_yet()); }
QueryResult<InSpec> parse_in_spec(const Edn&, VarNames&) { return std::unexpected(not_yet()); }
QueryResult<Binding> parse_binding(const Edn&, VarNames&) { return std::unexpected(not_yet()); }
QueryResult<VarId> expect_var(const Edn&, VarNames&) { return std::unexpected(not_yet()); }
QueryResult<Edn> normalize_to_map(const Edn&) { return std::unexpected(not_yet()); }

}  // namespace vornix_query::ast
