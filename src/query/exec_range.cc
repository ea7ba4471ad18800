/*
 * Answers a pattern and the comparison after it from the one stretch of AVET that satisfies both,
 * for long values. range_shape judges the clauses alone; eval_range asks it again, then checks
 * rows, source and attribute. Each check that declines does so before the first fuel is spent, so
 * the caller can still run both clauses from the start; after that the outcome is the complete
 * rows or an error. For each input row the scan collects datoms, reduces them to entity and value
 * words, sorts those if the slot order asks for it, and appends the extended rows.
 */
#include "query/exec_range.h"

#include <array>
#include <limits>
#include <string_view>
#include <vector>

#include "db/indexes.h"
#include "query/exec_pattern.h"

namespace vornix_query::exec {

namespace {

using vornix_core::Datom;

std::optional<RangeCmp> comparison(std::string_view name) {
  if (name == "<") return RangeCmp::Lt;
  if (name == "<=") return RangeCmp::Le;
  if (name == ">") return RangeCmp::Gt;
  if (name == ">=") return RangeCmp::Ge;
  return std::nullopt;
}

// The comparison read with the pattern's value on the left: (< 5 ?v) is (> ?v 5).
RangeCmp flipped(RangeCmp c) {
  switch (c) {
    case RangeCmp::Lt: return RangeCmp::Gt;
    case RangeCmp::Le: return RangeCmp::Ge;
    case RangeCmp::Gt: return RangeCmp::Lt;
    case RangeCmp::Ge: return RangeCmp::Le;
  }
  return c;
}

bool holds(RangeCmp c, std::int64_t v, std::int64_t bound) {
  switch (c) {
    case RangeCmp::Lt: return v < bound;
    case RangeCmp::Le: return v <= bound;
    case RangeCmp::Gt: return v > bound;
    case RangeCmp::Ge: return v >= bound;
  }
  return false;
}

// value_bits is a Long cell's word, not the plain number; eval_range puts it back into a cell
// unchanged.
struct EntityValue {
  std::uint64_t entity;
  std::uint64_t value_bits;
};

// A stable sort by entity id: least significant byte first, over the bytes in which ids differ.
void sort_by_entity(std::vector<EntityValue>& xs, std::vector<EntityValue>& scratch) {
  if (xs.size() < 2) return;
  // A byte that stays zero here is the same in all ids, so its pass can be skipped: ids 256 and
  // 258 need one pass, over the lowest byte.
  std::uint64_t differ = 0;
  for (const EntityValue& x : xs) differ |= x.entity ^ xs[0].entity;
  scratch.resize(xs.size());
  for (int shift = 0; shift < 64; shift += 8) {
    if (((differ >> shift) & 0xFF) == 0) continue;
    std::array<std::size_t, 257> at{};
    // Counts go one place up, so that after the running sum at[b] is the first output index for
    // byte b. For bytes 2, 0, 2 the sums give at[0] = 0 and at[2] = 1: the 0 lands first, the 2s
    // at 1 and 2 in their old order.
    for (const EntityValue& x : xs) ++at[((x.entity >> shift) & 0xFF) + 1];
    for (std::size_t b = 1; b < at.size(); ++b) at[b] += at[b - 1];
    for (const EntityValue& x : xs) scratch[at[(x.entity >> shift) & 0xFF]++] = x;
    xs.swap(scratch);
  }
}

// Whether every value of the attribute is a Long: its first AVET entry is one, and none of the
// attribute's entries comes after the longs.
bool all_longs(const vornix_db::Indexes& indexes, EntityId attr) {
  return indexes.visit(Index::Avet, [&](const auto& set) {
    auto first = set.partition_point([&](const Datom* d) { return d->a < attr; });
    if (first == set.end() || (*first)->a != attr) return true;
    // Within an attribute the index orders values by variant first, so a Long in front rules out
    // the lower variants and only what follows the longs is left to check.
    if ((*first)->v.variant_index() != Cell::kLong) return false;
    auto past = set.partition_point([&](const Datom* d) {
      return d->a < attr || (d->a == attr && d->v.variant_index() <= Cell::kLong);
    });
    return past == set.end() || (*past)->a != attr;
  });
}

// The datoms the pattern's scan of the attribute visits in this view: its AEVT entries.
std::uint64_t attribute_datoms(const vornix_db::Indexes& indexes, EntityId attr) {
  return indexes.visit(Index::Aevt, [&](const auto& set) {
    auto it = set.partition_point([&](const Datom* d) { return d->a < attr; });
    const auto end = set.partition_point([&](const Datom* d) { return d->a <= attr; });
    std::uint64_t n = 0;
    for (; it != end; ++it) ++n;
    return n;
  });
}

}  // namespace

std::optional<RangeShape> range_shape(const CClause& p, const CClause& pred) {
  using Kind = CTerm::Kind;
  if (p.kind != CClause::Kind::Pattern || pred.kind != CClause::Kind::Pred) return std::nullopt;
  const CTerm& e = p.pos[0];
  const CTerm& v = p.pos[2];
  if (!e.is_var() || p.pos[1].kind != Kind::Const || !v.is_var() || e.slot == v.slot ||
      p.pos[3].kind != Kind::Blank || p.pos[4].kind != Kind::Blank || pred.args.size() != 2) {
    return std::nullopt;
  }
  std::optional<RangeCmp> cmp = comparison(pred.name);
  if (!cmp) return std::nullopt;
  const bool value_first = pred.args[0].is_var() && pred.args[0].slot == v.slot;
  const bool value_second = pred.args[1].is_var() && pred.args[1].slot == v.slot;
  // Equal flags mean that ?v is on neither side or on both, as in (< ?v ?v); neither case gives a
  // bound.
  if (value_first == value_second) return std::nullopt;
  const CTerm& other = pred.args[value_first ? 1 : 0];
  if (other.kind == Kind::Blank || (other.is_var() && other.slot == e.slot)) return std::nullopt;
  if (other.kind == Kind::Const && !other.constant.is(Edn::Kind::Long)) return std::nullopt;
  return RangeShape{value_first ? *cmp : flipped(*cmp), &other};
}

QueryResult<std::optional<Rows>> eval_range(ExecCtx& ctx, const CClause& p, const CClause& pred,
                                            const Rows& rows) {
  const std::optional<RangeShape> shape = range_shape(p, pred);
  if (!shape) return std::nullopt;
  const RangeCmp cmp = shape->cmp;
  const CTerm& other = *shape->other;
  const SlotId e_slot = p.pos[0].slot;
  const SlotId v_slot = p.pos[2].slot;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::span<const Cell> row = rows.row(i);
    if (row[e_slot].bound() || row[v_slot].bound()) return std::nullopt;
    if (other.is_var() && row[other.slot].tag != Cell::kLong) return std::nullopt;
  }
  const Source* src = ctx.source(p.src);
  if (!src) return std::nullopt;
  const Db& db = *src->db;
  const auto attr_or_error = attr_const(db, p.pos[1]);
  if (!attr_or_error) return std::nullopt;
  const EntityId attr = *attr_or_error;
  const vornix_db::Indexes& indexes = *src->indexes;
  if (!vornix_db::avet_covered(db.schema, attr) || !ctx.reads_as_stored(db, attr) ||
      !all_longs(indexes, attr)) {
    return std::nullopt;
  }

  const std::uint64_t charge = attribute_datoms(indexes, attr);
  const bool from_bottom = cmp == RangeCmp::Lt || cmp == RangeCmp::Le;
  Rows out(rows.width);
  std::vector<EntityValue> found;
  std::vector<EntityValue> scratch;
  std::vector<const Datom*> datoms;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!ctx.spend(charge)) return std::unexpected(QueryError::FuelExhausted{});
    std::span<const Cell> row = rows.row(i);
    const std::int64_t bound = other.is_var() ? row[other.slot].as_signed() : other.constant.as_long();
    // Nothing exceeds the largest long, and bound + 1 below would overflow. The row has paid its
    // charge by now, so skipping it does not change the fuel spent.
    if (cmp == RangeCmp::Gt && bound == std::numeric_limits<std::int64_t>::max()) continue;
    // The scan needs an inclusive start: > 5 starts at 6, >= 5 at 5, and < and <= at the lowest
    // long.
    const std::int64_t start = from_bottom ? std::numeric_limits<std::int64_t>::min()
                                           : (cmp == RangeCmp::Gt ? bound + 1 : bound);
    // The range's ends are found first, so that its datoms, scattered in memory, can be fetched
    // ahead of their reading.
    const Datom probe{EntityId(0), attr, Value::make_long(start), EntityId(0), false};
    found.clear();
    datoms.clear();
    indexes.visit(Index::Avet, [&](const auto& set) {
      // For < and <= the range ends at the first value that fails the comparison; for > and >= it
      // runs to the attribute's last entry. With values 1, 3, 5, 7, < 5 reads 1 and 3, and > 5
      // reads 7.
      auto end = set.partition_point([&](const Datom* d) {
        if (d->a != attr) return d->a < attr;
        return holds(cmp, Cell::borrow(d->v).as_signed(), bound) || !from_bottom;
      });
      for (auto it = set.lower_bound(&probe); it != end; ++it) datoms.push_back(*it);
    });
    if (ctx.cancelled_after(datoms.size() + 1)) return std::unexpected(cancelled());
    constexpr std::size_t kAhead = 16;
    for (std::size_t k = 0; k < datoms.size(); ++k) {
      if (k + kAhead < datoms.size()) __builtin_prefetch(datoms[k + kAhead]);
      const Datom* d = datoms[k];
      // Pairs arrive in AVET order, value first and then entity. That is already the row order
      // when ?v has the lower slot; otherwise the stable sort by entity keeps each entity's values
      // ascending.
      found.push_back({d->e.value, Cell::borrow(d->v).bits});
    }
    // The rows in their order, so that they need no sort: by entity first when its slot is first.
    if (e_slot < v_slot) sort_by_entity(found, scratch);
    out.reserve(out.size() + found.size());
    for (const EntityValue& f : found) {
      std::span<Cell> o = out.push(row);
      o[e_slot] = Cell::of_ref(EntityId(f.entity));
      o[v_slot] = Cell{f.value_bits, Cell::kLong};
    }
  }
  ++ctx.paths.range;
  return out;
}

}  // namespace vornix_query::exec
