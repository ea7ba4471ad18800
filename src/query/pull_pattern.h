// Pull patterns: which attributes of an entity to return and how to render the entities they
// reference, parsed from EDN with every attribute keyword resolved to its entity id.
//
// Patterns come from users and from the network. Parsing walks nested patterns with an explicit
// stack, and a pattern frees its nested patterns without recursing, so neither the depth nor the
// length of the input bounds anything but the time and memory linear in its size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/ids.h"
#include "core/keyword.h"
#include "db/db.h"
#include "db/idents.h"
#include "edn/edn.h"
#include "query/query_error.h"

namespace vornix_query::pull {

// The resolved attribute of a spec, with the keyword exactly as written (for a reverse attribute,
// with the underscore before its name).
struct PullAttr {
  enum class Direction : std::uint8_t {
    Forward,  // values of the attribute on the entity
    Reverse,  // entities whose attribute refers to the entity
  };
  Direction direction = Direction::Forward;
  vornix_core::EntityId id;
  vornix_core::Keyword keyword;

  bool is_reverse() const noexcept { return direction == Direction::Reverse; }
  friend bool operator==(const PullAttr&, const PullAttr&) = default;
};

// At most 1000 values per attribute unless the pattern says otherwise.
inline constexpr std::uint64_t kDefaultPullLimit = 1000;

struct PullLimit {
  enum class Kind : std::uint8_t {
    NotGiven,  // kDefaultPullLimit applies
    None,      // :limit nil
    Count,     // :limit n
  };
  Kind kind = Kind::NotGiven;
  std::uint64_t count = 0;

  // The number of values kept.
  std::uint64_t effective() const noexcept {
    switch (kind) {
      case Kind::None: return UINT64_MAX;
      case Kind::Count: return count;
      case Kind::NotGiven: break;
    }
    return kDefaultPullLimit;
  }
  friend bool operator==(const PullLimit&, const PullLimit&) = default;
};

struct PullPattern;

// What is done with the entities an attribute references.
struct SubSelect {
  enum class Kind : std::uint8_t {
    Plain,    // the attribute alone: referenced entities as id maps (components expanded)
    Recurse,  // with the enclosing pattern, `depth` more levels, or unbounded when absent
    Pattern,  // with the nested `pattern`
  };
  Kind kind = Kind::Plain;
  std::optional<std::uint64_t> depth;
  std::unique_ptr<PullPattern> pattern;  // set exactly when kind is Pattern

  // Defined where PullPattern is complete: destroying the pointer needs it.
  static SubSelect plain();
  static SubSelect recurse(std::optional<std::uint64_t> depth);
  static SubSelect nested(PullPattern pattern);
};

// One attribute entry of a pattern.
struct PullSpec {
  PullAttr attr;
  // From :as; when absent the entry is keyed by the attribute keyword as written.
  std::optional<Edn> output_key;
  PullLimit limit;
  // From :default; returned when the attribute yields no value.
  std::optional<Edn> default_value;
  SubSelect sub;

  // The key of this spec's entry in a result map.
  Edn key() const;
};

struct PullPattern {
  // In the order the pattern names them (map entries in stored order).
  std::vector<PullSpec> specs;
  bool wildcard = false;    // the symbol *
  bool include_id = false;  // the keyword :db/id as a plain element

  PullPattern() = default;
  PullPattern(PullPattern&&) noexcept = default;
  PullPattern& operator=(PullPattern&&) noexcept;
  // Frees nested patterns with a work list, not by recursion.
  ~PullPattern();
};

inline SubSelect SubSelect::plain() { return {}; }
inline SubSelect SubSelect::recurse(std::optional<std::uint64_t> depth) {
  return {Kind::Recurse, depth, nullptr};
}

// Parses a pattern (a vector or a list), resolving attribute keywords through the database's
// idents. The first error, in the order elements and options are read, is returned.
QueryResult<PullPattern> parse_pattern(const vornix_db::Db& db, const Edn& pattern);

// One attribute spec (a keyword, or a vector of an attribute keyword and option-value pairs) with
// the sub-selection that applies to it; on failure the sub-selection is released.
QueryResult<PullSpec> parse_attr_spec(const vornix_db::Idents& idents, const Edn& spec,
                                      SubSelect sub);

// A keyword (REQUIRES: an Edn of kind Keyword) as a forward attribute, or as a reverse one when its
// name begins with an underscore; UnknownIdent names the forward keyword when no entity has it.
QueryResult<PullAttr> resolve_attr(const vornix_db::Idents& idents, const Edn& keyword);

}  // namespace vornix_query::pull
