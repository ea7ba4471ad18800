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
// else only the ranges of the constant arms' values.
struct Group {
  EntityId attr;
  bool whole = false;
  // The probe of the whole range: the least key of the entity's attribute.
  Datom probe;
  std::vector<std::size_t> const_arms;  // in value order
  // Per entity: the datoms of the whole range, and its distinct values in order.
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

// The groups of reads in key order, each arm given its group.
std::vector<Group> groups_of(std::vector<Arm>& arms) {
  std::vector<std::size_t> by_key(arms.size());
  std::iota(by_key.begin(), by_key.end(), 0);
  std::ranges::sort(by_key, [&](std::size_t x, std::size_t y) {
    if (arms[x].attr != arms[y].attr) return arms[x].attr < arms[y].attr;
    const bool cx = arms[x].kind == Arm::Kind::Const, cy = arms[y].kind == Arm::Kind::Const;
    if (cx != cy) return cy;
    return cx && compare_cells(arms[x].value, arms[y].value) < 0;
  });
  std::vector<Group> groups;
  for (std::size_t j : by_key) {
    Arm& arm = arms[j];
    if (groups.empty() || groups.back().attr != arm.attr) {
      groups.push_back(Group{arm.attr});
      groups.back().probe = Datom{EntityId(0), arm.attr, Value::make_bool(false), EntityId(0), false};
    }
    Group& g = groups.back();
    arm.group = groups.size() - 1;
    if (arm.kind == Arm::Kind::Const) {
      g.const_arms.push_back(j);
    } else {
      g.whole = true;
    }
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
  std::vector<std::uint64_t> visits(arms.size());
  std::vector<std::uint64_t> found(arms.size());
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
    // Moves to the first datom not before the probe; `value` is the constant of a valued probe.
    auto seek = [&](const Datom& probe, const Cell* value) {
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
    };
    // The datom at the cursor, moving past it.
    auto take = [&]() {
      const Datom* d = *it;
      ++it;
      floor = Floor{d->e, d->a, &d->v, true};
      return d;
    };

    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::span<const Cell> row = rows.row(i);
      const Cell& e = row[e_slot];
      const EntityId entity(e.tag == Cell::kRef ? e.bits : static_cast<std::uint64_t>(e.as_signed()));
      std::uint64_t walked = 0;
      for (Group& g : groups) {
        if (g.whole) {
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
          walked += g.datoms.size();
          for (std::size_t j : g.const_arms) {
            visits[j] = static_cast<std::uint64_t>(std::ranges::count_if(
                g.datoms, [&](const Datom* d) { return compare_value_cell(d->v, arms[j].value) == 0; }));
          }
        } else {
          std::optional<std::size_t> previous;
          for (std::size_t j : g.const_arms) {
            // Two arms of one value read it once: the walk has passed it.
            if (previous && compare_cells(arms[*previous].value, arms[j].value) == 0) {
              visits[j] = visits[*previous];
              continue;
            }
            previous = j;
            arms[j].probe.e = entity;
            seek(arms[j].probe, &arms[j].value);
            std::uint64_t n = 0;
            for (; it != set.end() && (*it)->e == entity && (*it)->a == g.attr &&
                   compare_value_cell((*it)->v, arms[j].value) == 0;
                 take()) {
              ++n;
            }
            visits[j] = n;
            walked += n;
          }
        }
      }
      if (ctx.cancelled_after(walked + 1)) return std::unexpected(cancelled());

      // What the patterns would visit clause by clause, and the rows each leaves.
      const bool repeat = !repeated.empty() && repeated[i];
      std::uint64_t charge = 0;
      std::uint64_t reaching = 1;
      for (std::size_t j = 0; j < arms.size() && reaching > 0; ++j) {
        const Arm& arm = arms[j];
        const Group& g = groups[arm.group];
        if (arm.kind != Arm::Kind::Const) visits[j] = g.datoms.size();
        found[j] = arm.kind == Arm::Kind::Bind ? g.distinct.size() : std::min<std::uint64_t>(visits[j], 1);
        charge = saturating_add(charge, saturating_mul(reaching, visits[j]));
        reaching = repeat ? 0 : saturating_mul(reaching, found[j]);
      }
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
    return std::optional<Rows>(std::move(out));
  });
}

}  // namespace vornix_query::exec
