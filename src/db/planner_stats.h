// A summary of one view's EAVT index that the clause planner orders patterns by.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "core/ids.h"
#include "core/schema.h"
#include "db/indexes.h"

namespace vornix_db {

struct AttrStats {
  std::uint64_t count = 0;
  std::uint64_t distinct_values = 0;
  std::uint64_t distinct_entities = 0;
  // Whether the attribute's current protection names a class; a bound value then says nothing.
  bool is_protected = false;

  friend bool operator==(const AttrStats&, const AttrStats&) = default;
};

struct PlannerStats {
  std::uint64_t total_datoms = 0;
  std::uint64_t entity_count = 0;
  // Attributes with at least one entry.
  std::map<EntityId, AttrStats> per_attr;

  // Datoms a pattern is likely to match, never below 1. A bound entity takes precedence over a
  // bound value.
  std::uint64_t estimate(bool entity_bound, std::optional<EntityId> attr, bool value_bound) const;

  friend bool operator==(const PlannerStats&, const PlannerStats&) = default;
};

// One walk over the EAVT index.
PlannerStats build_planner_stats(const Indexes& indexes, const vornix_core::Schema& schema);

}  // namespace vornix_db
