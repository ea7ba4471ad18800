// Pull: one entity of a database value rendered as an EDN map shaped by a pull pattern, read
// through the reader's context, so sealed values are opened, redacted, hidden or refused exactly
// as in queries.
//
// Evaluation runs on data: recursion (`...`, a depth, component expansion, nested patterns)
// follows references as deep as the data goes. It keeps its own stack of open entities on the
// heap, so a chain of any length nests without native recursion (the result's own copy,
// comparison and destruction walk it with explicit stacks too). Memory is bounded by
// kMaxPulledEntities: the result holds at most that many expanded entities, and each entity open
// on the stack holds its own datoms, entries and one depth counter per spec of its pattern.
#pragma once

#include <cstddef>
#include <optional>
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

// The most entities one pull expands into maps. A graph with many shared paths expands an entity
// once per path that reaches it, so without a bound a small database could demand a result
// exponential in its size; past the bound the pull fails with QueryError::Unsupported.
inline constexpr std::size_t kMaxPulledEntities = 1'000'000;

// The entities whose expansion is in progress: guards against cycles along one branch while the
// same entity may be expanded again in another.
using PullPath = std::unordered_set<vornix_core::EntityId>;

// Parses the pattern and pulls the entity: a Map with unique keys in ascending EDN order, or Nil
// when nothing was selected. The first error ends the pull; no partial result is returned.
QueryResult<Edn> pull_with(const vornix_db::Db& db, const Edn& pattern, vornix_core::EntityId e,
                           const vornix_db::read::ReadContext& read);

// Pulls the entity with a parsed pattern; entities on `path` are rendered as id maps when
// reached by a forward reference. `path` is left as it was given. Expanding more than
// `max_entities` entities (the pulled one included) fails with QueryError::Unsupported.
QueryResult<Edn> pull_entity(const vornix_db::Db& db, const vornix_db::read::ReadContext& read,
                             const PullPattern& pattern, vornix_core::EntityId e, PullPath& path,
                             std::size_t max_entities = kMaxPulledEntities);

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
