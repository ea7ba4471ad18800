// Turns a Datalog query, given as an EDN value in map form ({:find [...] :where [...]}) or vector
// form ([:find ... :where ...]), into the query tree, and a rule set into rule definitions.
//
// The parser checks shape only: it resolves no keyword and reads no database. Checks run in a fixed
// order and the first failure is the result, always a QueryError::Parse. Input comes from users and
// the network: the work is linear in the size of the input, and clause nesting (not, or, and) is
// refused past kMaxClauseDepth so that nothing here or in the evaluator recurses without bound.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "edn/edn.h"
#include "query/query_error.h"
#include "query/query_tree.h"

namespace vornix_query::ast {

// How deeply clauses may nest inside not, or, and their join forms; a :where clause is at depth 1.
// Real queries nest a handful of levels; the bound keeps every recursive walk of a tree (parse,
// validation, planning, evaluation, copy, destruction) far from the end of a thread's stack.
inline constexpr std::size_t kMaxClauseDepth = 128;

// Parses and validates (see query_validate.h) a whole query.
QueryResult<Query> parse_query(const Edn& query);

// The elements of a rule-set value (the caller checks that it is a list or a vector). Each
// definition numbers its own variables, head first.
QueryResult<std::vector<RuleDef>> parse_rules(std::span<const Edn> definitions);

// The steps of parse_query, for callers and tests that need one piece. Variables are numbered in
// `names`.
QueryResult<Clause> parse_clause(const Edn& clause, VarNames& names);
QueryResult<FindElem> parse_find_elem(const Edn& elem, VarNames& names);
QueryResult<InSpec> parse_in_spec(const Edn& binding, VarNames& names);
QueryResult<Binding> parse_binding(const Edn& binding, VarNames& names);
// A symbol whose text starts with '?', else "expected variable, got <value>".
QueryResult<VarId> expect_var(const Edn& value, VarNames& names);

// The vector form regrouped as a map: one pair per section, keyed by the section's keyword (a
// keyword without namespace), the value a vector of the section's elements, pairs stably sorted by
// key. parse_query reads vector queries without building this map.
QueryResult<Edn> normalize_to_map(const Edn& vector_query);

}  // namespace vornix_query::ast
