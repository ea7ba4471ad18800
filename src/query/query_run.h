// The query run: binds a parsed query's inputs, evaluates its clauses, then projects, groups,
// aggregates, pulls, converts, sorts and shapes the result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/db.h"
#include "db/read_context.h"
#include "edn/edn.h"
#include "query/exec_ctx.h"
#include "query/query_error.h"
#include "query/query_tree.h"

namespace vornix_query {

// One input, matched by position to one :in binding.
struct QInput {
  struct Db {
    const vornix_db::Db* db;
  };
  struct Edn {
    vornix_query::Edn value;
  };
  std::variant<Db, Edn> data;

  static QInput of(const vornix_db::Db& db) { return {Db{&db}}; }
  static QInput of(vornix_query::Edn value) { return {Edn{std::move(value)}}; }
  // Edn(Long(1)), Db(Db { basis_t: 5, view: Current })
  std::string debug() const;
};

struct ExecOptions {
  // Replaces the unlimited budget: one unit per datom visited and per rule pass that added tuples.
  std::optional<std::uint64_t> fuel;
  std::shared_ptr<const FunctionHook> functions;
  // Opens sealed values and withholds hidden attributes, in clauses, lookup refs and pull.
  vornix_db::read::ReadContext read;
  // Test hook: called with the index and key prefix of every scan the literal pattern path starts.
  std::function<void(vornix_core::Index, std::span<const std::uint8_t>)> on_scan;
  // Off: every clause takes the literal path, never the range scan or the star walk (plan.h).
  // Results, errors, `visited` and fuel are the same either way; the switch is for the tests that
  // show it.
  bool fast_paths = true;
  // Requested when the caller has gone: evaluation, pulls and result building stop within a few
  // thousand datoms or rows and the run fails with cancelled().
  std::stop_token stop;
  // Off, rule calls are never evaluated as closure walks (for tests that compare with the walk).
  bool closure_walk = true;
  // Off, rule bodies sort their rows after every clause even where they may leave them in any
  // order (exec_clauses.h). Results and errors are the same either way; the datoms visited inside
  // rules may differ with the order in which their calls are reached.
  bool rows_in_any_order = true;
};

struct QueryOutput {
  Edn result;
  // Datoms the data patterns visited.
  std::uint64_t visited = 0;
  // The access paths other than the literal one that evaluation took.
  exec::PathCounts paths;
};

QueryResult<QueryOutput> run(const ast::Query& query, std::vector<QInput> inputs,
                             ExecOptions options);

// An input element as a value: what boundary::edn_to_value makes of it, else a lookup ref
// resolved against the database.
QueryResult<vornix_core::Value> input_value(const vornix_db::Db* db,
                                            const vornix_db::read::ReadContext& read,
                                            const Edn& element);

}  // namespace vornix_query
