#include "query/exec_star.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include "db/indexes.h"
#include "query/boundary.h"
#include "query/exec_pattern.h"

namespace vornix_query::exec {

namespace {

using vornix_core::Datom;

std::uint64_t saturating_mul(std::uint64_t x, std::uint64_t y) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(x, y, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::uint64_t saturating_add(std::uint64_t x, std::uint64_t y) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(x, y, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

struct Arm {
  enum class Kind : std::uint8_t { Bind, Const, Any };
  Kind kind = Kind::Any;
  EntityId attr;
  // Const: the value, as stored; and a datom holding it, the probe of its scan.
  Cell value;
  Datom probe;
  // Bind: the slot the arm binds.
  SlotId slot = 0;
  // The arm's group of attribute reads.
  std::size_t group = 0;
};

// The reads of one attribute of an entity: its whole range when an arm binds or ignores the value,
// else only the ranges of the constant arms' values, each read by its arm.
struct Group {
  EntityId attr;
  bool whole = false;
  // The probe of the whole range: the least key of the entity's attribute.
  Datom probe;
  // Per row: whether the whole range was read, its datoms and their distinct values in order.
  bool read = false;
  std::vector<const Datom*> datoms;
  std::vector<Cell> distinct;
};

// The arms of the patterns, or nothing when one of them falls outside the preconditions.
std::optional<std::vector<Arm>> arms_of(ExecCtx& ctx, const Db& db,
                                        std::span<const CClause* const> patterns) {
  const CClause& first = *patterns[0];
  const SlotId entity = first.pos[0].slot;
  std::vector<Arm> arms;
  for (const CClause* p : patterns) {
    if (!star_arm(*p, entity) || p->src != first.src) return std::nullopt;
    const auto attr = attr_const(db, p->pos[1]);
    if (!attr || !ctx.reads_as_stored(db, *attr)) return std::nullopt;
    Arm arm;
    arm.attr = *attr;
    const CTerm& v = p->pos[2];
    if (v.kind == CTerm::Kind::Const) {
      std::optional<Value> c = boundary::edn_to_value(&db, v.constant);
      if (!c) return std::nullopt;
      if (const vornix_core::Attribute* def = db.schema.get(*attr)) {
        c = coerce_for_type(std::move(*c), def->value_type);
      }
      arm.kind = Arm::Kind::Const;
      arm.probe = Datom{EntityId(0), *attr, *c, EntityId(0), false};
      arm.value = ctx.arena.own(std::move(*c));
    } else if (v.is_var()) {
      for (const Arm& other : arms) {
        if (other.kind == Arm::Kind::Bind && other.slot == v.slot) return std::nullopt;
      }
      arm.kind = Arm::Kind::Bind;
      arm.slot = v.slot;
    }
    arms.push_back(std::move(arm));
  }
  return arms;
}

// One group per attribute of the arms, each arm given its group.
std::vector<Group> groups_of(std::vector<Arm>& arms) {
  std::vector<Group> groups;
  for (Arm& arm : arms) {
    auto g = std::ranges::find_if(groups, [&](const Group& x) { return x.attr == arm.attr; });
    if (g == groups.end()) {
      groups.push_back(Group{arm.attr});
      groups.back().probe = Datom{EntityId(0), arm.attr, Value::make_bool(false), EntityId(0), false};
      g = groups.end() - 1;
    }
    arm.group = static_cast<std::size_t>(g - groups.begin());
    g->whole = g->whole || arm.kind != Arm::Kind::Const;
  }
  return groups;
}

// The indexes of rows that equal an earlier row of the list: empty when the rows are strictly
// ascending, as they are after every clause.
std::vector<bool> repeated_rows(const Rows& rows) {
  bool ascending = true;
  for (std::size_t i = 1; i < rows.size() && ascending; ++i) {
    ascending = compare_rows(rows.row(i - 1), rows.row(i)) < 0;
  }
  if (ascending) return {};
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::stable_sort(order, [&](std::size_t x, std::size_t y) {
    return compare_rows(rows.row(x), rows.row(y)) < 0;
  });
  std::vector<bool> repeated(rows.size(), false);
  for (std::size_t k = 1; k < order.size(); ++k) {
    repeated[order[k]] = compare_rows(rows.row(order[k - 1]), rows.row(order[k])) == 0;
  }
  return repeated;
}

bool is_entity(const Cell& c) {
  return c.tag == Cell::kRef || (c.tag == Cell::kLong && c.as_signed() >= 0);
}

}  // namespace

bool star_arm(const CClause& p, SlotId entity) {
  using Kind = CTerm::Kind;
  return p.kind == CClause::Kind::Pattern && p.pos[0].is_var() && p.pos[0].slot == entity &&
         p.pos[1].kind == Kind::Const && p.pos[3].kind == Kind::Blank &&
         p.pos[4].kind == Kind::Blank && !(p.pos[2].is_var() && p.pos[2].slot == entity);
}

QueryResult<std::optional<Rows>> eval_star(ExecCtx& ctx, std::span<const CClause* const> patterns,
                                           const Rows& rows) {
  if (patterns.empty() || !patterns[0]->pos[0].is_var()) return std::nullopt;
  const SlotId e_slot = patterns[0]->pos[0].slot;
  const Source* src = ctx.source(patterns[0]->src);
  if (!src) return std::nullopt;
  std::optional<std::vector<Arm>> made = arms_of(ctx, *src->db, patterns);
  if (!made) return std::nullopt;
  std::vector<Arm>& arms = *made;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::span<const Cell> row = rows.row(i);
    if (!is_entity(row[e_slot])) return std::nullopt;
    for (const Arm& arm : arms) {
      if (arm.kind == Arm::Kind::Bind && row[arm.slot].bound()) return std::nullopt;
    }
  }

  std::vector<Group> groups = groups_of(arms);
  std::vector<std::size_t> binds;
  for (std::size_t j = 0; j < arms.size(); ++j) {
    if (arms[j].kind == Arm::Kind::Bind) binds.push_back(j);
  }
  const std::vector<bool> repeated = repeated_rows(rows);
  std::vector<std::size_t> pick(binds.size());
  Rows out(rows.width);

  const vornix_db::Indexes& indexes = *src->indexes;
  return indexes.visit(Index::Eavt, [&](const auto& set) -> QueryResult<std::optional<Rows>> {
    // The walk moves forward from each read to the next. A target a few datoms ahead (the next
    // attribute, or the next entity when rows come in entity order) is reached by stepping on
    // rather than by a search from the root.
    constexpr int kStepsBeforeSearch = 64;
    auto it = set.end();
    // A key that every datom before `it` precedes, or equals when `reached` (it was read).
    struct Floor {
      EntityId e;
      EntityId a;
      const Value* v;
      bool reached;
    };
    std::optional<Floor> floor;
    // A whole range's probe holds the least value, which no stored value precedes: entity and
    // attribute decide. Only a constant arm's probe compares values.
    auto below = [](const Floor& f, const Datom& probe, const Cell* value) {
      if (f.e != probe.e) return f.e < probe.e;
      if (f.a != probe.a) return f.a < probe.a;
      if (!value) return false;
      const auto c = compare_value_cell(*f.v, *value);
      return c < 0 || (c == 0 && !f.reached);
    };
    auto before = [](const Datom& d, const Datom& probe, const Cell* value) {
      if (d.e != probe.e) return d.e < probe.e;
      if (d.a != probe.a) return d.a < probe.a;
      return value && compare_value_cell(d.v, *value) < 0;
    };
    // Where the row's first read began: a later read of the same row that lies behind the cursor
    // (arms not in key order) steps on from there rather than searching from the root.
    std::optional<std::pair<decltype(it), Floor>> mark;
    // Moves to the first datom not before the probe; `value` is the constant of a valued probe.
    auto seek = [&](const Datom& probe, const Cell* value) {
      if (!(floor && below(*floor, probe, value)) && mark && below(mark->second, probe, value)) {
        it = mark->first;
        floor = mark->second;
      }
      bool placed = false;
      if (floor && below(*floor, probe, value)) {
        for (int step = 0; step < kStepsBeforeSearch; ++step, ++it) {
          if (it == set.end() || !before(**it, probe, value)) {
            placed = true;
            break;
          }
        }
      }
      if (!placed) it = set.lower_bound(&probe);
      floor = Floor{probe.e, probe.a, &probe.v, false};
      if (!mark) mark.emplace(it, *floor);
    };
    // The datom at the cursor, moving past it.
    auto take = [&]() {
      const Datom* d = *it;
      ++it;
      floor = Floor{d->e, d->a, &d->v, true};
      return d;
    };
    // The entity's datoms of the group's attribute, and their distinct values.
    auto read_whole = [&](Group& g, EntityId entity) {
      g.probe.e = entity;
      seek(g.probe, nullptr);
      g.datoms.clear();
      g.distinct.clear();
      while (it != set.end() && (*it)->e == entity && (*it)->a == g.attr) {
        const Datom* d = take();
        g.datoms.push_back(d);
        // Equal values are neighbours: the history view orders them by transaction.
        if (g.distinct.empty() || compare_value_cell(d->v, g.distinct.back()) != 0) {
          g.distinct.push_back(Cell::borrow(d->v));
        }
      }
      return g.datoms.size();
    };
    // The entity's datoms holding the arm's constant.
    auto count_value = [&](Arm& arm, EntityId entity) {
      arm.probe.e = entity;
      seek(arm.probe, &arm.value);
      std::uint64_t n = 0;
      for (; it != set.end() && (*it)->e == entity && (*it)->a == arm.attr &&
             compare_value_cell((*it)->v, arm.value) == 0;
           take()) {
        ++n;
      }
      return n;
    };

    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::span<const Cell> row = rows.row(i);
      const Cell& e = row[e_slot];
      const EntityId entity(e.tag == Cell::kRef ? e.bits : static_cast<std::uint64_t>(e.as_signed()));
      mark.reset();
      for (Group& g : groups) g.read = false;
      // Arm by arm, what the patterns would visit clause by clause and the rows each leaves; an
      // arm no row reaches is not read.
      const bool repeat = !repeated.empty() && repeated[i];
      std::uint64_t walked = 0;
      std::uint64_t charge = 0;
      std::uint64_t reaching = 1;
      for (std::size_t j = 0; j < arms.size() && reaching > 0; ++j) {
        Arm& arm = arms[j];
        Group& g = groups[arm.group];
        if (g.whole && !g.read) {
          walked += read_whole(g, entity);
          g.read = true;
        }
        std::uint64_t visits = g.datoms.size();
        if (arm.kind == Arm::Kind::Const) {
          if (g.whole) {
            visits = static_cast<std::uint64_t>(std::ranges::count_if(
                g.datoms, [&](const Datom* d) { return compare_value_cell(d->v, arm.value) == 0; }));
          } else {
            visits = count_value(arm, entity);
            walked += visits;
          }
        }
        const std::uint64_t found = arm.kind == Arm::Kind::Bind ? g.distinct.size() : std::min<std::uint64_t>(visits, 1);
        charge = saturating_add(charge, saturating_mul(reaching, visits));
        reaching = repeat ? 0 : saturating_mul(reaching, found);
      }
      if (ctx.cancelled_after(walked + 1)) return std::unexpected(cancelled());
      if (!ctx.spend(charge)) return std::unexpected(QueryError::FuelExhausted{});
      if (reaching == 0) continue;

      std::ranges::fill(pick, 0);
      for (;;) {
        if (ctx.cancelled_now()) return std::unexpected(cancelled());
        std::span<Cell> o = out.push(row);
        for (std::size_t b = 0; b < binds.size(); ++b) {
          const Arm& arm = arms[binds[b]];
          o[arm.slot] = groups[arm.group].distinct[pick[b]];
        }
        std::size_t b = binds.size();
        while (b > 0 && ++pick[b - 1] == groups[arms[binds[b - 1]].group].distinct.size()) pick[--b] = 0;
        if (b == 0) break;
      }
    }
    ++ctx.paths.star;
    return std::optional<Rows>(std::move(out));
  });
}

}  // namespace vornix_query::exec
