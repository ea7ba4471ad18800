/*
 * Checks the planner's statistics in two steps: first the estimates computed from hand-filled
 * counts, then the counts gathered from a database. A small log with one retraction shows how the
 * current and history views count differently.
 */
#include "db/planner_stats.h"

#include <gtest/gtest.h>

#include "db/db.h"
#include "db_fixture.h"

namespace vornix_db {
namespace {

using namespace vornix_test;
using vornix_core::ProtectionEntry;
using vornix_core::Schema;
using vornix_core::ValueType;

TEST(PlannerStats, EstimateTable) {
  const EntityId kA = sys(100), kP = sys(101), kAbsent = sys(102), kZero = sys(103);
  PlannerStats s;
  s.total_datoms = 1000;
  s.entity_count = 30;
  s.per_attr[kA] = {100, 7, 40, false};
  s.per_attr[kP] = {100, 7, 40, true};
  s.per_attr[kZero] = {0, 0, 0, false};  // never built, but must not divide by zero
  struct Case {
    bool e;
    std::optional<EntityId> a;
    bool v;
    std::uint64_t want;
  };
  // Divisions round down and the result is at least 1. With e bound, kA gives 100 / 40 = 2; with
  // only v bound, 100 / 7 = 14. An absent attribute with e bound falls back to the whole database,
  // 1000 / 30 = 33, but without e it gives 1.
  const Case cases[] = {
      {true, kA, false, 2},      {true, kA, true, 2},  // entity bound wins over value bound
      {false, kA, true, 14},     {false, kA, false, 100},
      {false, kP, true, 100},    {true, kP, true, 2},  // protected: a bound value says nothing
      {true, kAbsent, false, 33}, {false, kAbsent, true, 1}, {false, kAbsent, false, 1},
      {true, std::nullopt, false, 33}, {false, std::nullopt, true, 1000},
      {true, kZero, false, 1},   {false, kZero, true, 1},   {false, kZero, false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.estimate(c.e, c.a, c.v), c.want)
        << c.e << " " << (c.a ? c.a->debug() : "none") << " " << c.v;
  }
  const PlannerStats empty;
  // With no data at all, each combination still gives 1.
  for (const Case& c : cases) EXPECT_EQ(empty.estimate(c.e, c.a, c.v), 1u);
}

TEST(PlannerStats, CountsOfAView) {
  Schema schema;
  const EntityId kName = sys(100), kSecret = sys(101);
  schema.insert({kName, ValueType::Str, vornix_core::Cardinality::Many});
  schema.insert({kSecret, ValueType::Str});
  schema.set_protection(kSecret, {{ProtectionEntry{1, sys(500)}}});
  Db d = Db::make(schema);
  d = d.apply_transaction(1, std::vector{add(user(1), kName, str("a"), 1), add(user(1), kName, str("b"), 1),
                                         add(user(2), kName, str("a"), 1), add(user(2), kSecret, str("s"), 1)});
  d = d.apply_transaction(2, std::vector{retract(user(1), kName, str("b"), 2)});

  const PlannerStats& now = d.planner_stats();
  EXPECT_EQ(now.total_datoms, 3u);
  EXPECT_EQ(now.entity_count, 2u);
  // Two live datoms, both with the value "a", on two entities: the retracted "b" counts nowhere.
  EXPECT_EQ(now.per_attr.at(kName), (AttrStats{2, 1, 2, false}));
  EXPECT_EQ(now.per_attr.at(kSecret), (AttrStats{1, 1, 1, true}));
  EXPECT_EQ(d.stats(), (DbCounts{3, 2, 2}));

  // History counts the retraction, and the retracted value among the distinct ones.
  const Db history = d.history();
  const PlannerStats& hist = history.planner_stats();
  // Four assertions and one retraction make five.
  EXPECT_EQ(hist.total_datoms, 5u);
  EXPECT_EQ(hist.per_attr.at(kName), (AttrStats{4, 2, 2, false}));

  // Before the first transaction a view counts nothing, just like a default database.
  EXPECT_EQ(d.as_of(0).stats(), DbCounts{});
  EXPECT_EQ(Db{}.stats(), DbCounts{});
}

}  // namespace
}  // namespace vornix_db
