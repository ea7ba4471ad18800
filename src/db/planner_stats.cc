/*
 * Estimates how many datoms a pattern matches, from counts that are either built by walking the
 * indexes or patched after a transaction. A build splits the work into four tasks with separate
 * outputs and then merges their distinct-value counts. A patch reduces the transaction to the
 * facts whose presence changed, and seeks in the indexes before and after to see which entities
 * and values appeared or vanished. Both take distinct values from the same three sources, which
 * keeps a patched result in step with a built one.
 */
#include "db/planner_stats.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace vornix_db {

namespace {
// Guards divisors as well as results: 3 datoms over 10 entities divide to 0 and are reported as 1.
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
  // The average per entity, rounded down: 12 datoms over 5 entities give 2.
  if (entity_bound) return at_least_one(s.count / at_least_one(s.distinct_entities));
  // For a protected attribute a bound value does not narrow the estimate, which falls through to
  // the full count.
  if (value_bound && !s.is_protected) return at_least_one(s.count / at_least_one(s.distinct_values));
  return at_least_one(s.count);
}

namespace {

bool is_ref(const Datom& d) noexcept { return d.v.get_if<EntityId>() != nullptr; }

using Counts = std::map<EntityId, std::uint64_t>;

// Distinct values, per attribute, among datoms in value order that `counts` accepts: its runs of
// one (attribute, value).
template <class Datoms, class Accept>
Counts distinct_values(const Datoms& datoms, Accept counts) {
  // Needs equal (attribute, value) pairs next to each other, which AVET and VAET order both give.
  // In VAET an attribute can return under a later value, and the map lookup then finds its old
  // slot: (v1,a1), (v1,a1), (v1,a2), (v2,a1) count 2 for a1 and 1 for a2.
  Counts out;
  const Datom* prev = nullptr;
  std::uint64_t* slot = nullptr;
  for (const Datom* d : datoms) {
    if (!counts(*d)) continue;
    if (!prev || prev->a != d->a) slot = &out[d->a];
    if (!prev || prev->a != d->a || prev->v != d->v) ++*slot;
    prev = d;
  }
  return out;
}

// avet_covered, remembering the last attribute asked about.
struct Covered {
  const vornix_core::Schema& schema;
  EntityId last;
  bool last_covered = false;
  bool any = false;
  bool operator()(EntityId a) {
    // The any flag marks the first call, when last holds no attribute that was asked about. The
    // object changes as it is called, so each task makes its own.
    if (!any || a != last) {
      last = a;
      last_covered = avet_covered(schema, a);
      any = true;
    }
    return last_covered;
  }
};

}  // namespace

PlannerStatsCache build_planner_stats(const Indexes& indexes, const vornix_core::Schema& schema,
                                      bool patchable) {
  PlannerStatsCache out;
  PlannerStats& st = out.stats;
  // Counts and distinct entities from EAVT, distinct values from value orders: AVET for covered
  // attributes, VAET for the refs of the others, and the rest sorted here. Four readers of their
  // own, at once on a large value.
  Counts from_avet, from_vaet, from_rest;
  // Filled by the last task alone, and read again after the tasks when the result is to be
  // patchable.
  std::vector<const Datom*> rest;
  const std::function<void()> tasks[] = {
      [&] {
        indexes.visit(Index::Eavt, [&](const auto& eavt) {
          struct Acc {
            AttrStats* stats;
            std::uint64_t last_entity = 0;
          };
          std::map<EntityId, Acc> acc;
          bool first = true;
          std::uint64_t last_entity = 0;
          Acc* last_acc = nullptr;
          EntityId last_attr;
          for (const Datom* d : eavt) {
            ++st.total_datoms;
            // EAVT groups each entity, and each attribute's entities come in ascending order, so
            // a change of entity is a new distinct one.
            if (first || d->e.value != last_entity) ++st.entity_count;
            if (!last_acc || d->a != last_attr) {
              // Pointers into both maps stay valid as other attributes are added, since std::map
              // nodes do not move. For an attribute seen before, try_emplace keeps the old Acc and
              // with it last_entity.
              last_acc = &acc.try_emplace(d->a, Acc{&st.per_attr[d->a]}).first->second;
              last_attr = d->a;
            }
            Acc& a = *last_acc;
            // The count test covers an attribute's first datom, whose entity id could equal the
            // initial 0. Entities 5, 5, 9 give 2 distinct entities and a count of 3.
            if (a.stats->count == 0 || a.last_entity != d->e.value) ++a.stats->distinct_entities;
            a.last_entity = d->e.value;
            ++a.stats->count;
            first = false;
            last_entity = d->e.value;
          }
        });
      },
      [&] {
        indexes.visit(Index::Avet, [&](const auto& avet) {
          from_avet = distinct_values(avet, [](const Datom&) { return true; });
        });
      },
      [&] {
        Covered covered{schema};
        indexes.visit(Index::Vaet, [&](const auto& vaet) {
          from_vaet = distinct_values(vaet, [&](const Datom& d) { return !covered(d.a); });
        });
      },
      [&] {
        Covered covered{schema};
        indexes.visit(Index::Aevt, [&](const auto& aevt) {
          for (const Datom* d : aevt) {
            if (!covered(d->a) && !is_ref(*d)) rest.push_back(d);
          }
        });
        // AEVT orders an attribute's datoms by entity before value, so equal values may lie apart
        // until this sort brings them together for distinct_values.
        sort_in_avet_order(rest);
        from_rest = distinct_values(rest, [](const Datom&) { return true; });
      },
  };
  // The tasks write to separate objects and so need no lock, but the merge below needs all four
  // finished.
  if (indexes.size(Index::Eavt) >= kParallelBuildMin) {
    run_together(tasks);
  } else {
    for (const auto& task : tasks) task();
  }
  // A datom's value is counted by one source: AVET if its attribute is covered, else VAET for a
  // ref and rest for other values. The sums therefore count no value twice, even where an
  // uncovered attribute holds both refs and other values.
  for (const Counts* counts : {&from_avet, &from_vaet, &from_rest}) {
    for (const auto& [attr, n] : *counts) st.per_attr[attr].distinct_values += n;
  }
  for (auto& [attr, a] : st.per_attr) a.is_protected = schema.is_protected(attr);
  if (patchable) {
    out.unindexed_values = IndexSet<Index::Avet, false>::from_sorted(rest.begin(), rest.end());
  }
  return out;
}

namespace {

// This seek and the three below share one method: a binary search finds the first entry not below
// the target, and the target is present exactly when that entry equals it on the fields asked
// about. The predicate must follow the order of the index passed in, or the search is meaningless.
template <class Set>
bool has_entity(const Set& eavt, EntityId e) {
  auto it = eavt.partition_point([&](const Datom* x) { return x->e < e; });
  return it != eavt.end() && (*it)->e == e;
}

template <class Set>
bool has_attr_entity(const Set& aevt, EntityId a, EntityId e) {
  auto it = aevt.partition_point([&](const Datom* x) { return x->a < a || (x->a == a && x->e < e); });
  return it != aevt.end() && (*it)->a == a && (*it)->e == e;
}

template <class Set>
bool has_attr_value(const Set& avet, EntityId a, const Value& v) {
  auto it = avet.partition_point([&](const Datom* x) { return x->a < a || (x->a == a && x->v < v); });
  return it != avet.end() && (*it)->a == a && (*it)->v == v;
}

template <class Set>
bool has_value_attr(const Set& vaet, const Value& v, EntityId a) {
  auto it = vaet.partition_point([&](const Datom* x) { return x->v < v || (x->v == v && x->a < a); });
  return it != vaet.end() && (*it)->v == v && (*it)->a == a;
}

// +1 when the thing appeared, -1 when it vanished, 0 otherwise.
std::int64_t change(bool before, bool after) { return (after ? 1 : 0) - (before ? 1 : 0); }

void add(std::uint64_t& counter, std::int64_t delta) {
  // The sum is taken signed so that a delta of -1 lowers the counter: 5 becomes 4.
  counter = static_cast<std::uint64_t>(static_cast<std::int64_t>(counter) + delta);
}

}  // namespace

PlannerStatsCache patch_planner_stats(const PlannerStatsCache& from, const IndexMaps<false>& before,
                                      const IndexMaps<false>& after,
                                      std::span<const Datom* const> datoms,
                                      const vornix_core::Schema& schema) {
  PlannerStatsCache out{from.stats, std::nullopt};
  PlannerStats& st = out.stats;
  // The facts whose presence the transaction changed, each once.
  std::vector<const Datom*> facts(datoms.begin(), datoms.end());
  const KeyLess<Index::Eavt, false> eavt_less;
  std::sort(facts.begin(), facts.end(), eavt_less);
  // In sorted order a neighbour that is not less than the next is equal to it, so repeated facts
  // collapse into one.
  facts.erase(std::unique(facts.begin(), facts.end(),
                          [&](const Datom* x, const Datom* y) { return !eavt_less(x, y); }),
              facts.end());
  // A fact asserted again while already present, or added and retracted within the transaction,
  // has the same presence on both sides and must not move a count.
  std::erase_if(facts, [&](const Datom* d) { return before.eavt.contains(d) == after.eavt.contains(d); });

  auto values = from.unindexed_values->transient();
  for (const Datom* d : facts) {
    // The facts left differ in presence, so being in the new index means added and being absent
    // means removed.
    const std::int64_t delta = after.eavt.contains(d) ? 1 : -1;
    add(st.total_datoms, delta);
    add(st.per_attr[d->a].count, delta);
    if (avet_covered(schema, d->a) || is_ref(*d)) continue;
    if (delta > 0) {
      // The set stores the pointer, so the datom must outlive the cache that is returned.
      values.insert(d);
    } else {
      values.erase(d);
    }
  }
  out.unindexed_values = std::move(values).persistent();
  const auto& values_before = *from.unindexed_values;
  const auto& values_after = *out.unindexed_values;

  // Whether an entity, an attribute's entity or an attribute's value appeared or vanished: one
  // seek before and one after, once for each that a changed fact holds. Facts come in EAVT order,
  // so an (entity, attribute) repeats only in a row.
  std::vector<EntityId> entities;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const Datom& d = *facts[i];
    if (i == 0 || facts[i - 1]->e != d.e) entities.push_back(d.e);
    AttrStats& s = st.per_attr[d.a];
    if (i == 0 || facts[i - 1]->e != d.e || facts[i - 1]->a != d.a) {
      add(s.distinct_entities,
          change(has_attr_entity(before.aevt, d.a, d.e), has_attr_entity(after.aevt, d.a, d.e)));
    }
  }
  // EAVT order separates equal values held by different entities, so a copy is sorted by value. If
  // entities 1 and 2 both gain a new value v, it is looked at once and adds 1, not 2.
  std::vector<const Datom*> by_value = facts;
  const KeyLess<Index::Avet, false> avet_less;
  std::sort(by_value.begin(), by_value.end(), avet_less);
  for (std::size_t i = 0; i < by_value.size(); ++i) {
    const Datom& d = *by_value[i];
    if (i > 0 && by_value[i - 1]->a == d.a && by_value[i - 1]->v == d.v) continue;
    // Looks where build_planner_stats counts such a value, with the unindexed set in place of the
    // sorted rest.
    auto present = [&](const IndexMaps<false>& maps, const auto& unindexed) {
      if (avet_covered(schema, d.a)) return has_attr_value(maps.avet, d.a, d.v);
      if (is_ref(d)) return has_value_attr(maps.vaet, d.v, d.a);
      return has_attr_value(unindexed, d.a, d.v);
    };
    add(st.per_attr[d.a].distinct_values, change(present(before, values_before), present(after, values_after)));
  }
  for (EntityId e : entities) {
    add(st.entity_count, change(has_entity(before.eavt, e), has_entity(after.eavt, e)));
  }
  // Runs after the last adjustment, since the loops above reach entries through per_attr. A fresh
  // build has no entry for an attribute without datoms, so neither may a patch.
  std::erase_if(st.per_attr, [](const auto& entry) { return entry.second.count == 0; });
  // A transaction that leaves every definition alone may still move a protection.
  for (auto& [attr, s] : st.per_attr) s.is_protected = schema.is_protected(attr);
  return out;
}

}  // namespace vornix_db
