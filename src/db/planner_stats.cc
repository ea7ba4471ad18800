#include "db/planner_stats.h"

#include <algorithm>
#include <vector>

namespace vornix_db {

namespace {
std::uint64_t at_least_one(std::uint64_t x) { return std::max<std::uint64_t>(x, 1); }
}  // namespace

std::uint64_t PlannerStats::estimate(bool entity_bound, std::optional<EntityId> attr,
                                     bool value_bound) const {
  if (!attr) {
    return entity_bound ? at_least_one(total_datoms / at_least_one(entity_count))
                        : at_least_one(total_datoms);
  }
  auto it = per_attr.find(*attr);
  if (it == per_attr.end()) {
    return entity_bound ? at_least_one(total_datoms / at_least_one(entity_count)) : 1;
  }
  const AttrStats& s = it->second;
  if (entity_bound) return at_least_one(s.count / at_least_one(s.distinct_entities));
  if (value_bound && !s.is_protected) return at_least_one(s.count / at_least_one(s.distinct_values));
  return at_least_one(s.count);
}

PlannerStats build_planner_stats(const Indexes& indexes, const vornix_core::Schema& schema) {
  struct Acc {
    AttrStats stats;
    std::uint64_t last_entity = 0;
    std::vector<const Value*> values;
  };
  PlannerStats out;
  std::map<EntityId, Acc> acc;
  indexes.visit(Index::Eavt, [&](const auto& eavt) {
    bool first = true;
    std::uint64_t last_entity = 0;
    Acc* last_acc = nullptr;
    EntityId last_attr;
    for (const Datom* d : eavt) {
      ++out.total_datoms;
      // EAVT groups each entity, and each attribute's entities come in ascending order, so a
      // change of entity is a new distinct one.
      if (first || d->e.value != last_entity) ++out.entity_count;
      if (!last_acc || d->a != last_attr) {
        last_acc = &acc[d->a];
        last_attr = d->a;
      }
      Acc& a = *last_acc;
      if (a.stats.count == 0 || a.last_entity != d->e.value) ++a.stats.distinct_entities;
      a.last_entity = d->e.value;
      ++a.stats.count;
      a.values.push_back(&d->v);
      first = false;
      last_entity = d->e.value;
    }
  });
  for (auto& [attr, a] : acc) {
    auto less = [](const Value* x, const Value* y) { return *x < *y; };
    auto equal = [](const Value* x, const Value* y) { return *x == *y; };
    std::sort(a.values.begin(), a.values.end(), less);
    a.stats.distinct_values =
        static_cast<std::uint64_t>(std::unique(a.values.begin(), a.values.end(), equal) - a.values.begin());
    a.stats.is_protected = schema.is_protected(attr);
    out.per_attr.emplace(attr, a.stats);
  }
  return out;
}

}  // namespace vornix_db
