/*
 * Matches one pattern clause against stored datoms and joins each input row with the datoms that
 * fit it. eval_pattern works in two passes: the first resolves the five positions of every row
 * into specs and picks an index and key prefix from them, the second runs those scans and tests
 * what the prefix did not settle. Resolution errors thus come out before any of these scans
 * starts. Ids, constants and coerced Longs follow shared rules here, which function clauses use
 * too, so that both read an argument alike.
 */
#include "query/exec_pattern.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "db/indexes.h"
#include "db/key_prefix.h"
#include "query/boundary.h"

namespace vornix_query::exec {

namespace {

using vornix_core::Datom;

// Gives an id for a Ref or a non-negative Long. A fixed position without one, such as a string or
// -1 as the entity, stays out of the prefix and is tested against each datom instead.
std::optional<EntityId> id_of(const Spec& s) {
  if (s.kind != Spec::Kind::Value) return std::nullopt;
  if (s.value.tag == Cell::kRef) return EntityId(s.value.bits);
  if (s.value.tag == Cell::kLong && s.value.as_signed() >= 0) {
    return EntityId(static_cast<std::uint64_t>(s.value.as_signed()));
  }
  return std::nullopt;
}

// A tagged "eid" on a non-negative long: its number.
std::optional<std::uint64_t> eid_tag(const Edn& c) {
  if (!c.is(Edn::Kind::Tagged) || c.tag() != "eid") return std::nullopt;
  const Edn& v = c.tagged_value();
  if (!v.is(Edn::Kind::Long) || v.as_long() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v.as_long());
}

// The datom's key against the scan's prefix: negative before it, zero inside it, positive after.
int compare_prefix(const Datom& d, const ScanChoice& s) noexcept {
  auto id = [](EntityId x, const std::optional<EntityId>& p) -> int {
    return x.value < p->value ? -1 : (x.value > p->value ? 1 : 0);
  };
  auto val = [](const Value& x, const std::optional<Cell>& p) -> int {
    auto c = compare_value_cell(x, *p);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  };
  // Components are compared in the index's key order up to the first absent one, so a prefix must
  // have no gaps. With Aevt, a = 5 and e = 7, a datom of attribute 5 gives -1 for entity 6, 0 for
  // 7 and 1 for 8. With no component set, every datom is inside.
  int c = 0;
  switch (s.index) {
    case Index::Eavt:
      if (!s.e || (c = id(d.e, s.e)) != 0) return c;
      if (!s.a || (c = id(d.a, s.a)) != 0) return c;
      return s.v ? val(d.v, s.v) : 0;
    case Index::Aevt:
      if (!s.a || (c = id(d.a, s.a)) != 0) return c;
      return s.e ? id(d.e, s.e) : 0;
    case Index::Avet:
      if (!s.a || (c = id(d.a, s.a)) != 0) return c;
      return s.v ? val(d.v, s.v) : 0;
    case Index::Vaet:
      if (!s.v || (c = val(d.v, s.v)) != 0) return c;
      return s.a ? id(d.a, s.a) : 0;
  }
  return 0;
}

// Calls f on every datom under the prefix in key order while f answers true. The first key is
// found as the lower bound of a probe datom holding the prefix and the least value of every later
// component, so the index's key words steer the search. A range still going after a few datoms
// has its end found once, so that the rest are not each tested against the prefix.
template <class F>
void scan(const vornix_db::Indexes& indexes, const ScanChoice& s, F&& f) {
  // Short ranges end by the test below and do not pay for a second search.
  constexpr int kTestedDatoms = 8;
  vornix_core::Datom probe{s.e.value_or(EntityId(0)), s.a.value_or(EntityId(0)),
                           s.v ? s.v->value() : Value::make_bool(false), EntityId(0), false};
  indexes.visit(s.index, [&](const auto& set) {
    auto it = set.lower_bound(&probe);
    auto end = set.end();
    for (int tested = 0; it != end; ++it, ++tested) {
      if (tested == kTestedDatoms) {
        // Datoms before or inside the prefix come first in key order, so the partition point is
        // the end of the range. If the range held exactly eight datoms, it equals the current
        // position and nothing more is read.
        end = set.partition_point([&](const Datom* d) { return compare_prefix(*d, s) <= 0; });
        // The datoms of a range lie scattered in memory: each chunk is fetched before it is read.
        std::array<const Datom*, 32> chunk;
        while (it != end) {
          std::size_t n = 0;
          for (; n < chunk.size() && it != end; ++it) {
            chunk[n++] = *it;
            __builtin_prefetch(*it);
          }
          for (std::size_t k = 0; k < n; ++k) {
            // A false answer ends the whole scan; the rest of the chunk was fetched but is not
            // handed out.
            if (!f(*chunk[k])) return;
          }
        }
        return;
      }
      const Datom* d = *it;
      if (compare_prefix(*d, s) != 0) break;
      if (!f(*d)) break;
    }
  });
}

// Orders scans by index, then by the prefix components in that index's order (an absent component
// first); equal choices read the same datoms.
int compare_choices(const ScanChoice& x, const ScanChoice& y) noexcept {
  if (x.index != y.index) return x.index < y.index ? -1 : 1;
  auto id = [](const std::optional<EntityId>& p, const std::optional<EntityId>& q) -> int {
    // Absence has to be ordered too, or the sort in eval_pattern would lack a consistent order
    // between a short prefix and a longer one.
    if (p.has_value() != q.has_value()) return p.has_value() ? 1 : -1;
    if (!p || p->value == q->value) return 0;
    return p->value < q->value ? -1 : 1;
  };
  auto val = [](const std::optional<Cell>& p, const std::optional<Cell>& q) -> int {
    if (p.has_value() != q.has_value()) return p.has_value() ? 1 : -1;
    if (!p) return 0;
    auto c = compare_cells(*p, *q);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  };
  int c = 0;
  switch (x.index) {
    case Index::Eavt:
      if ((c = id(x.e, y.e)) != 0 || (c = id(x.a, y.a)) != 0) return c;
      return val(x.v, y.v);
    case Index::Aevt:
      if ((c = id(x.a, y.a)) != 0) return c;
      return id(x.e, y.e);
    case Index::Avet:
      if ((c = id(x.a, y.a)) != 0) return c;
      return val(x.v, y.v);
    case Index::Vaet:
      if ((c = val(x.v, y.v)) != 0) return c;
      return id(x.a, y.a);
  }
  return 0;
}

// The encoded prefix serves the on_scan hook alone; the scan itself compares datoms with the
// components.
vornix_core::ByteBuffer prefix_bytes(const ScanChoice& s) {
  std::optional<Value> v;
  if (s.v) v = s.v->value();
  return vornix_db::key_prefix(s.index, s.e, s.a, v);
}

}  // namespace

ScanChoice choose_scan(std::optional<EntityId> e, std::optional<EntityId> a,
                       const std::optional<Cell>& v, bool covered) {
  ScanChoice s;
  if (e) {
    s.index = Index::Eavt;
    s.e = e;
    s.a = a;
    // In this index the value comes after the attribute, so without an attribute it cannot narrow
    // the range and is tested per datom.
    if (a && v) s.v = v;
  } else if (a) {
    // A value narrows the scan if the attribute is covered by the value index, or if it is a Ref,
    // which the reverse index holds. Otherwise all datoms of the attribute are read and the value
    // is tested on each.
    if (v && covered) {
      s = {Index::Avet, std::nullopt, a, v};
    } else if (v && v->tag == Cell::kRef) {
      s = {Index::Vaet, std::nullopt, a, v};
    } else {
      s = {Index::Aevt, std::nullopt, a, std::nullopt};
    }
  } else if (v && v->tag == Cell::kRef) {
    s = {Index::Vaet, std::nullopt, std::nullopt, v};
  }
  // With neither an entity, an attribute nor a Ref value, the choice has no prefix and the scan
  // reads a whole index.
  return s;
}

bool value_match(const Value& x, const Value& y) {
  return value_match(Cell::borrow(x), Cell::borrow(y));
}

// Across kinds, a Long matches a Ref or an Instant of the same number: Long 7 matches Ref 7. Long
// 1 does not match Double 1.0, which is why Longs are coerced to the attribute's type beforehand.
// The relation is not transitive: Ref 7 and Instant 7 both match Long 7 but not each other.
bool value_match(const Cell& x, const Cell& y) noexcept {
  if (x.tag == y.tag) return cells_equal(x, y);
  auto ref_long = [](const Cell& ref, const Cell& lng) {
    // The sign is tested first, since a cast of -1 would wrap to the largest id.
    return lng.as_signed() >= 0 && static_cast<std::uint64_t>(lng.as_signed()) == ref.bits;
  };
  if (x.tag == Cell::kRef && y.tag == Cell::kLong) return ref_long(x, y);
  if (x.tag == Cell::kLong && y.tag == Cell::kRef) return ref_long(y, x);
  // A Long and an Instant keep the same word for the same number.
  if ((x.tag == Cell::kLong && y.tag == Cell::kInstant) || (x.tag == Cell::kInstant && y.tag == Cell::kLong)) {
    return x.bits == y.bits;
  }
  return false;
}

Cell coerce_for_type(Cell c, ValueType type) noexcept {
  if (c.tag != Cell::kLong) return c;
  const std::int64_t n = c.as_signed();
  switch (type) {
    // The Value is a temporary, so this relies on a Double being held in the cell itself.
    case ValueType::Double: return Cell::borrow(Value::make_double(static_cast<double>(n)));
    case ValueType::Instant: return {c.bits, Cell::kInstant};
    case ValueType::Ref:
      // A negative number can be no id, so it stays a Long and matches no Ref.
      if (n >= 0) return Cell::of_ref(EntityId(static_cast<std::uint64_t>(n)));
      return c;
    default: return c;
  }
}

Value coerce_for_type(Value v, ValueType type) {
  if (!v.get_if<std::int64_t>()) return v;
  return coerce_for_type(Cell::borrow(v), type).value();
}

// An empty answer says that the constant names no entity, and the caller then treats it as
// matching nothing. The one error raised here is an unknown attribute in a lookup pair.
QueryResult<std::optional<EntityId>> entity_const(const Db& db, ExecCtx& ctx, const Edn& c) {
  switch (c.kind()) {
    case Edn::Kind::Long:
      if (c.as_long() < 0) return std::nullopt;
      return EntityId(static_cast<std::uint64_t>(c.as_long()));
    case Edn::Kind::Tagged: {
      std::optional<Value> v = boundary::edn_to_value(&db, c);
      if (!v) return std::nullopt;
      if (const EntityId* id = v->get_if<EntityId>()) return *id;
      if (const std::int64_t* n = v->get_if<std::int64_t>(); n && *n >= 0) {
        return EntityId(static_cast<std::uint64_t>(*n));
      }
      return std::nullopt;
    }
    // An unknown keyword is no entity here, while attr_const reports it as an error.
    case Edn::Kind::Keyword: return db.idents->entid(c.as_keyword());
    // A pair of attribute and value, which stands for the entity that the database looks up by
    // them.
    case Edn::Kind::Vector: {
      const Edn::Items& items = c.items();
      if (items.size() != 2 || !items[0].is(Edn::Kind::Keyword)) return std::nullopt;
      std::optional<EntityId> attr = db.idents->entid(items[0].as_keyword());
      if (!attr) return std::unexpected(QueryError::UnknownIdent{items[0].as_keyword()});
      std::optional<Value> v = boundary::edn_to_value(&db, items[1]);
      if (!v) return std::nullopt;
      // A lookup through a hidden attribute answers just as one for a value that does not exist.
      if (!ctx.visible(*attr)) return std::nullopt;
      if (const vornix_core::Attribute* def = db.schema.get(*attr)) {
        // Without this, the number 5 would be looked up as a Long under an attribute that stores
        // Doubles.
        v = coerce_for_type(std::move(*v), def->value_type);
      }
      return db.lookup(*attr, *v);
    }
    default: return std::nullopt;
  }
}

QueryResult<EntityId> attr_const(const Db& db, const CTerm& term) {
  if (term.kind != CTerm::Kind::Const) {
    return std::unexpected(QueryError::Type{"attribute argument must be a constant"});
  }
  const Edn& c = term.constant;
  // A number is taken as the id without asking the schema whether such an attribute is defined.
  if (c.is(Edn::Kind::Long) && c.as_long() >= 0) {
    return EntityId(static_cast<std::uint64_t>(c.as_long()));
  }
  if (std::optional<std::uint64_t> n = eid_tag(c)) return EntityId(*n);
  if (c.is(Edn::Kind::Keyword)) {
    if (std::optional<EntityId> id = db.idents->entid(c.as_keyword())) return *id;
    return std::unexpected(QueryError::UnknownIdent{c.as_keyword()});
  }
  return std::unexpected(QueryError::Type{"bad attribute argument " + c.to_string()});
}

QueryResult<std::optional<EntityId>> entity_arg(const Db& db, ExecCtx& ctx,
                                                std::span<const Cell> row, const CTerm& term) {
  switch (term.kind) {
    case CTerm::Kind::Var: {
      const Cell& c = row[term.slot];
      if (!c.bound()) return std::unexpected(QueryError::Unbound{term.name});
      if (c.tag == Cell::kRef) return EntityId(c.bits);
      if (c.tag == Cell::kLong && c.as_signed() >= 0) {
        return EntityId(static_cast<std::uint64_t>(c.as_signed()));
      }
      // A variable holding some other kind of value names no entity. Keywords and lookup pairs are
      // resolved for constants, not for values bound in a row.
      return std::nullopt;
    }
    case CTerm::Kind::Blank:
      return std::unexpected(QueryError::Parse{"entity argument cannot be _"});
    case CTerm::Kind::Const: return entity_const(db, ctx, term.constant);
  }
  return std::nullopt;
}

// Gives a value to match, a free position with the slot it may bind, or nothing when no datom can
// match. Nothing is not an error: it removes the row and the query goes on.
QueryResult<Spec> resolve_term(ExecCtx& ctx, const Db& db, std::span<const Cell> row,
                               const CTerm& term, Position pos, std::optional<EntityId> attr) {
  auto coerce = [&](Cell c) {
    // A bound variable is coerced as well as a constant, so a row's Long 3 finds 3.0 under a
    // Double attribute. With the attribute unknown, the value stays as it is.
    if (pos != Position::V || !attr) return c;
    const vornix_core::Attribute* def = db.schema.get(*attr);
    return def ? coerce_for_type(c, def->value_type) : c;
  };
  switch (term.kind) {
    case CTerm::Kind::Var: {
      const Cell& c = row[term.slot];
      if (c.bound()) return Spec::of(coerce(c));
      return Spec::free(term.slot);
    }
    case CTerm::Kind::Blank: return Spec::free(std::nullopt);
    case CTerm::Kind::Const: break;
  }
  const Edn& c = term.constant;
  switch (pos) {
    case Position::A: {
      if (c.is(Edn::Kind::Long) && c.as_long() >= 0) {
        return Spec::of(Cell::of_ref(EntityId(static_cast<std::uint64_t>(c.as_long()))));
      }
      if (c.is(Edn::Kind::Keyword)) {
        std::optional<EntityId> id = db.idents->entid(c.as_keyword());
        if (!id) return std::unexpected(QueryError::UnknownIdent{c.as_keyword()});
        return Spec::of(Cell::of_ref(*id));
      }
      if (std::optional<std::uint64_t> n = eid_tag(c)) return Spec::of(Cell::of_ref(EntityId(*n)));
      return Spec::nothing();
    }
    case Position::Added:
      if (c.is(Edn::Kind::Bool)) return Spec::of(Cell::of_bool(c.as_bool()));
      return Spec::nothing();
    case Position::V:
      // A constant that converts is matched as a value. When it does not, it falls through and is
      // read as an entity, so the result is a Ref or nothing.
      if (std::optional<Value> v = boundary::edn_to_value(&db, c)) {
        return Spec::of(coerce(ctx.arena.own(std::move(*v))));
      }
      [[fallthrough]];
    case Position::E:
    case Position::Tx: {
      auto id = entity_const(db, ctx, c);
      if (!id) return std::unexpected(std::move(id.error()));
      if (!*id) return Spec::nothing();
      return Spec::of(Cell::of_ref(**id));
    }
  }
  return Spec::nothing();
}

QueryResult<Rows> eval_pattern(ExecCtx& ctx, const CClause& p, Rows rows) {
  // The source holds its indexes for the run, which keeps the datoms alive that the output cells
  // point into.
  const Source* src = ctx.source(p.src);
  if (!src) return std::unexpected(QueryError::UnknownSource{p.src});
  const Db& db = *src->db;
  const vornix_db::Indexes& indexes = *src->indexes;
  const std::uint32_t width = rows.width;
  Rows out(width);

  // A constant resolves the same way for every row (at the value position, for every attribute):
  // resolved at its first use, so that its error, if any, still comes from the first row.
  struct Cached {
    bool done = false;
    std::optional<EntityId> attr;
    QueryResult<Spec> spec = Spec::nothing();
  };
  std::array<Cached, 5> cache;
  auto resolve = [&](std::span<const Cell> row, Position pos,
                     std::optional<EntityId> attr) -> QueryResult<Spec> {
    const CTerm& t = p.pos[static_cast<std::size_t>(pos)];
    if (t.kind != CTerm::Kind::Const) return resolve_term(ctx, db, row, t, pos, attr);
    Cached& c = cache[static_cast<std::size_t>(pos)];
    // At the value position the coerced constant depends on the attribute, so a row with another
    // attribute resolves it again: 3 may be a Double for one row and a Long for the next. Just the
    // latest attribute's result is kept.
    if (!c.done || (pos == Position::V && c.attr != attr)) {
      c.spec = resolve_term(ctx, db, row, t, pos, attr);
      c.done = true;
      c.attr = attr;
    }
    return c.spec;
  };

  // Resolve every row first, in order: resolution errors come from the first row that raises one.
  struct Planned {
    std::uint32_t row;
    std::array<Spec, 5> specs;
    ScanChoice choice;
    // Every datom the scan reaches is of an attribute this reader sees as stored.
    bool as_stored;
  };
  std::vector<Planned> planned;
  planned.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::span<const Cell> row = rows.row(i);
    std::array<Spec, 5> specs;
    // The attribute is resolved first because the value is coerced to its type. The specs are
    // still stored in the order entity, attribute, value, transaction, added.
    auto sa = resolve(row, Position::A, std::nullopt);
    if (!sa) return std::unexpected(std::move(sa.error()));
    specs[1] = *sa;
    // Empty when the attribute is free or bound to something that is no id; the value is then not
    // coerced and the scan is not narrowed by attribute.
    const std::optional<EntityId> attr = id_of(specs[1]);
    auto se = resolve(row, Position::E, std::nullopt);
    if (!se) return std::unexpected(std::move(se.error()));
    specs[0] = *se;
    auto sv = resolve(row, Position::V, attr);
    if (!sv) return std::unexpected(std::move(sv.error()));
    specs[2] = *sv;
    auto stx = resolve(row, Position::Tx, std::nullopt);
    if (!stx) return std::unexpected(std::move(stx.error()));
    specs[3] = *stx;
    auto sadd = resolve(row, Position::Added, std::nullopt);
    if (!sadd) return std::unexpected(std::move(sadd.error()));
    specs[4] = *sadd;
    bool nothing = false;
    // Tested once all five are resolved, so that an error in a later position is still raised for
    // a row that could match nothing.
    for (const Spec& sp : specs) nothing = nothing || sp.kind == Spec::Kind::Nothing;
    if (nothing) continue;

    std::optional<Cell> value;
    if (specs[2].kind == Spec::Kind::Value) value = specs[2].value;
    const bool covered = attr && vornix_db::avet_covered(db.schema, *attr);
    const ScanChoice choice = choose_scan(id_of(specs[0]), attr, value, covered);
    // Called while planning, so the hook hears of scans in row order, and also of those answered
    // below from the datoms of the scan before.
    if (ctx.on_scan) {
      vornix_core::ByteBuffer bytes = prefix_bytes(choice);
      ctx.on_scan(choice.index, bytes);
    }
    // With a free attribute the scan may meet protected or hidden ones, so unless the reader is
    // plain each datom goes through hydrate.
    const bool as_stored = ctx.plain_reader() || (attr && ctx.reads_as_stored(db, *attr));
    planned.push_back({static_cast<std::uint32_t>(i), specs, choice, as_stored});
  }

  // Scans whose values this reader sees as stored can fail only by running out of fuel, and whether
  // it does depends on the total only, so its scans may run in key order: neighbouring seeks
  // share the index's upper nodes, and equal prefixes are read once.
  const bool order_free = std::ranges::all_of(planned, [](const Planned& pl) { return pl.as_stored; });
  // Entities 3, 5 and 3 become 3, 3 and 5, which takes two scans instead of three. If even one
  // scan needs hydrating, row order is kept, so that an error comes from the first row that meets
  // it. Output rows follow the order of the scans.
  if (order_free && planned.size() > 1) {
    std::stable_sort(planned.begin(), planned.end(), [](const Planned& x, const Planned& y) {
      return compare_choices(x.choice, y.choice) < 0;
    });
  }

  QueryResult<void> failure;
  std::vector<const Datom*> cached;
  const ScanChoice* cached_choice = nullptr;
  for (const Planned& pl : planned) {
    std::span<const Cell> row = rows.row(pl.row);
    const std::array<Spec, 5>& specs = pl.specs;
    // Components that the prefix fixes match their specs already (a value, as stored).
    const bool check_e = !pl.choice.e;
    const bool check_a = !pl.choice.a;
    // The prefix matched the stored value, but hydrate may have given another one, so that one is
    // tested again.
    const bool check_v = !pl.choice.v || !pl.as_stored;
    // Answers false only after setting failure, so a scan that was stopped early can be told from
    // one that ran to its end.
    auto visit = [&](const Datom& d) {
      // Charged before the datom is looked at, so hidden datoms and those that do not match cost
      // fuel as well.
      if (!ctx.spend(1)) {
        failure = std::unexpected(QueryError::FuelExhausted{});
        return false;
      }
      if (ctx.cancelled_now()) {
        failure = std::unexpected(cancelled());
        return false;
      }
      auto seen = pl.as_stored ? QueryResult<std::optional<Cell>>(Cell::borrow(d.v)) : ctx.hydrate(db, d.a, d.e, d.v);
      if (!seen) {
        failure = std::unexpected(std::move(seen.error()));
        return false;
      }
      // A hidden value is skipped without an error and the scan goes on.
      if (!*seen) return true;
      // Same order as the specs, so that one index serves both.
      const Cell comps[5] = {Cell::of_ref(d.e), Cell::of_ref(d.a), **seen, Cell::of_ref(d.tx),
                             Cell::of_bool(d.added)};
      // The row is copied before the tests because positions bind into the copy as they go.
      std::span<Cell> o = out.push(row);
      for (std::size_t k = 0; k < 5; ++k) {
        const Spec& sp = specs[k];
        if (sp.kind == Spec::Kind::Value) {
          if ((k == 0 && !check_e) || (k == 1 && !check_a) || (k == 2 && !check_v)) continue;
          if (!value_match(comps[k], sp.value)) goto drop;
        } else if (sp.var) {
          Cell& slot = o[*sp.var];
          // The slot was free when the row was resolved, so if it is bound now, an earlier
          // position of this datom bound it. With one variable as both entity and value, a datom
          // of entity 7 stays for Ref 7 and is dropped for Ref 8.
          if (slot.bound()) {
            if (!value_match(comps[k], slot)) goto drop;
          } else {
            slot = comps[k];
          }
        }
      }
      return true;
    drop:
      // Takes back the pushed copy, including what earlier positions bound in it.
      --out.count;
      out.cells.resize(out.count * width);
      return true;
    };
    // Compared with the scan just before, so repeats must be neighbours to be found. The kept list
    // is whole, because a scan that stopped early has already failed the clause. The pointer stays
    // valid since the plans no longer move.
    if (cached_choice && compare_choices(*cached_choice, pl.choice) == 0) {
      // The same datoms as the scan before, each visited and charged again.
      for (const Datom* d : cached) {
        if (!visit(*d)) break;
      }
    } else {
      cached.clear();
      cached_choice = &pl.choice;
      scan(indexes, pl.choice, [&](const Datom& d) {
        // Kept before the visit and whatever its outcome, since a datom that does not fit this row
        // may fit the next one with the same prefix.
        cached.push_back(&d);
        return visit(d);
      });
      if (!failure) cached_choice = nullptr;
    }
    if (!failure) return std::unexpected(std::move(failure.error()));
  }
  return out;
}

}  // namespace vornix_query::exec
