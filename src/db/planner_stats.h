// A summary of one view's EAVT index that the clause planner orders patterns by.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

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

// A view's statistics, and for the Current view what patching them takes: the entries that
// neither AVET nor VAET holds (of attributes without AVET entries, with values other than refs),
// in AVET order, so that one seek tells whether a value of an attribute appears or vanishes. The
// entries point into the log of the values holding the cache.
struct PlannerStatsCache {
  PlannerStats stats;
  std::optional<IndexSet<Index::Avet, false>> unindexed_values;
};

// One walk over the EAVT index; with `patchable`, also the entries that patching needs.
PlannerStatsCache build_planner_stats(const Indexes& indexes, const vornix_core::Schema& schema,
                                      bool patchable = false);

// The statistics of the Current indexes `after`, which a transaction's datoms made from `before`
// (the indexes `from` describes). REQUIRES: `from` is patchable; the schema defines the
// attributes as they were for `before` and are for `after`.
PlannerStatsCache patch_planner_stats(const PlannerStatsCache& from, const IndexMaps<false>& before,
                                      const IndexMaps<false>& after,
                                      std::span<const Datom* const> datoms,
                                      const vornix_core::Schema& schema);

}  // namespace vornix_db
