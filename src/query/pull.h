// Pull: one entity of a database value rendered as an EDN map shaped by a pull pattern, read
// through the reader's context, so sealed values are opened, redacted, hidden or refused exactly
// as in queries.
//
// Evaluation runs on data: recursion (`...`, a depth, component expansion, nested patterns)
// follows references as deep as the data goes. It keeps its own stack of open entities on the
// heap, so a chain of any length nests without native recursion (the result's own copy,
// comparison and destruction walk it with explicit stacks too). Memory is bounded by
// kMaxPullValues: the result holds at most that many values, and each entity open on the stack
// holds its own datoms, entries and one depth counter per spec of its pattern.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <unordered_set>
#include <vector>

#include "core/ids.h"
#include "core/value.h"
#include "db/db.h"
#include "db/read_context.h"
#include "query/edn.h"
#include "query/pull_pattern.h"
#include "query/query_error.h"

namespace vornix_query::pull {

// The most values one pull, or all pull elements of one query together, may emit: each map, map
// entry and vector element counts one. A graph with many shared paths expands an entity once per
// path that reaches it, so without a bound a small database could demand a result exponential in
// its size; past the bound the pull fails with QueryError::Unsupported.
inline constexpr std::size_t kMaxPullValues = 4'000'000;

// The deepest nesting of maps, vectors and tagged values a result may have: what the wire codec
// carries. A pull nested deeper (a long chain followed by recursion) fails with
// QueryError::Unsupported where it is made.
inline constexpr std::size_t kMaxResultNesting = 512;

// What the pulls of one operation may still spend, shared by the pull elements of a query.
struct PullBudget {
  std::size_t max_values = kMaxPullValues;
  std::size_t emitted = 0;
  // Nesting levels a pull result may use: less than kMaxResultNesting inside a query's result.
  std::size_t max_nesting = kMaxResultNesting;
  // Requested when the caller has gone; the pull then ends with cancelled().
  std::stop_token stop;
};

// The entities whose expansion is in progress: guards against cycles along one branch while the
// same entity may be expanded again in another.
using PullPath = std::unordered_set<vornix_core::EntityId>;

// Parses the pattern and pulls the entity: a Map with unique keys in ascending EDN order, or Nil
// when nothing was selected. The first error ends the pull; no partial result is returned.
QueryResult<Edn> pull_with(const vornix_db::Db& db, const Edn& pattern, vornix_core::EntityId e,
                           const vornix_db::read::ReadContext& read);
QueryResult<Edn> pull_with(const vornix_db::Db& db, const Edn& pattern, vornix_core::EntityId e,
                           const vornix_db::read::ReadContext& read, PullBudget& budget);

// Pulls the entity with a parsed pattern; entities on `path` are rendered as id maps when
// reached by a forward reference. `path` is left as it was given. Emitting more values than the
// budget has left, or nesting deeper than it allows, fails with QueryError::Unsupported.
QueryResult<Edn> pull_entity(const vornix_db::Db& db, const vornix_db::read::ReadContext& read,
                             const PullPattern& pattern, vornix_core::EntityId e, PullPath& path);
QueryResult<Edn> pull_entity(const vornix_db::Db& db, const vornix_db::read::ReadContext& read,
                             const PullPattern& pattern, vornix_core::EntityId e, PullPath& path,
                             PullBudget& budget);

// The reader's view of one stored value: the value, or nothing when hidden. A class that refuses
// the reader gives QueryError::Unreadable, a protection failure QueryError::Type with its text.
QueryResult<std::optional<vornix_core::Value>> hydrate(const vornix_db::Db& db,
                                                       const vornix_db::read::ReadContext& read,
                                                       vornix_core::EntityId attr,
                                                       vornix_core::EntityId e,
                                                       const vornix_core::Value& value);

// The entities whose attribute refers to `e`, ascending, at most `limit` of them. Values are not
// passed through the reader; a hidden attribute has no referrers.
std::vector<vornix_core::EntityId> reverse_refs(const vornix_db::Db& db,
                                                const vornix_db::read::ReadContext& read,
                                                vornix_core::EntityId attr, vornix_core::EntityId e,
                                                std::size_t limit = SIZE_MAX);

}  // namespace vornix_query::pull
