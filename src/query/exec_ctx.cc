/*
 * Finds or creates the table entry of a rule call, keeps the tuples found for it without
 * duplicates, and reads stored values as the run's reader may see them. A call's name and
 * arguments hash to an entry, whose TupleSet hashes its tuples with the same functions. Hash and
 * comparison must agree: cells that same_cells takes as equal have to hash alike, or a duplicate
 * would be kept as new. On the reading side, first_value passes an entity's values through hydrate
 * until one is visible.
 */
#include "query/exec_ctx.h"

#include <cassert>

#include <bit>
#include <functional>
#include <string_view>

namespace vornix_query::exec {

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t x) noexcept {
  h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}

// The tag goes in first, so a Long 7 and a Ref 7 start from different hashes though their words
// are the same. Values held by pointer are hashed by content, since equal values may sit at
// different addresses. A kind without a branch here hashes by its tag alone: such cells collide
// and are told apart by comparison.
std::uint64_t hash_cell(const Cell& c) noexcept {
  std::uint64_t h = mix(0, c.tag);
  if (!c.bound()) return h;
  if (Cell::inline_kind(c.tag)) return mix(h, c.bits);
  const Value& v = *c.pointee();
  if (const auto* u = v.get_if<vornix_core::Uuid>()) return mix(mix(h, u->hi), u->lo);
  if (const auto* s = v.get_if<vornix_core::Str>()) {
    return mix(h, std::hash<std::string_view>{}(s->view()));
  }
  if (const auto* b = v.get_if<vornix_core::Bytes>()) {
    return mix(h, std::hash<std::string_view>{}(b->bytes.view()));
  }
  if (const auto* s = v.get_if<vornix_core::Sealed>()) {
    return mix(mix(h, s->class_id.value), std::hash<std::string_view>{}(s->body.view()));
  }
  return h;
}

std::uint64_t hash_cells(std::span<const Cell> cells, std::uint64_t seed) noexcept {
  std::uint64_t h = seed;
  for (const Cell& c : cells) h = mix(h, hash_cell(c));
  return h;
}

// Two unbound cells at one position count as equal, so a call with a free argument finds its own
// entry again.
bool same_cells(std::span<const Cell> a, std::span<const Cell> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].bound() != b[i].bound()) return false;
    if (a[i].bound() && !cells_equal(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

bool TupleSet::insert(std::span<const Cell> tuple) {
  // Growing before the table would be more than half full leaves an empty slot to end the probe
  // below. With 16 slots the eighth tuple fits (8 * 2 = 16) and the ninth (18) doubles the table
  // first; an empty table grows on its first insert.
  if ((rows_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash_cells(tuple, 1) & mask;; i = (i + 1) & mask) {
    const std::uint32_t s = slots_[i];
    if (s == 0) {
      rows_.push(tuple);
      slots_[i] = static_cast<std::uint32_t>(rows_.size());
      return true;
    }
    if (same_cells(rows_.row(s - 1), tuple)) return false;
  }
}

void TupleSet::grow() {
  // Sizes start at 16 and double, so they stay powers of two and the mask can stand in for a
  // remainder.
  std::vector<std::uint32_t> bigger(slots_.empty() ? 16 : slots_.size() * 2, 0);
  const std::size_t mask = bigger.size() - 1;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    // The rows are known to differ, so placing them again needs no comparison, and their positions
    // do not change.
    std::size_t i = hash_cells(rows_.row(r), 1) & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = static_cast<std::uint32_t>(r + 1);
  }
  slots_ = std::move(bigger);
}

void RuleEntry::to(State next) noexcept {
  using S = State;
  [[maybe_unused]] const bool allowed = [&] {
    switch (next) {
      // Begun afresh, again in a later round, or again as the leader of its group.
      case S::InProgress: return state == S::Idle || state == S::Stale || state == S::Evaluated;
      case S::Evaluated: return state == S::InProgress;
      // A new round of its group, or an evaluation that failed.
      case S::Stale: return state == S::Evaluated || state == S::InProgress;
      // Its group ended: reached in the last round, or not.
      case S::Complete:
      case S::Idle: return state == S::Evaluated || state == S::Stale;
    }
    return false;
  }();
  assert(allowed && "rule call state");
  state = next;
}

RuleEntry& RuleMemo::entry(std::string_view name, std::span<const Cell> args) {
  const std::uint64_t h = hash_cells(args, std::hash<std::string_view>{}(name));
  auto [lo, hi] = by_hash.equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    RuleEntry& e = *entries[it->second];
    if (e.name == name && same_cells(e.args, args)) return e;
  }
  // Held by pointer, so the reference returned stays valid when later calls make the vector grow.
  entries.push_back(std::make_unique<RuleEntry>(RuleEntry{
      std::string(name), std::vector<Cell>(args.begin(), args.end()),
      TupleSet(static_cast<std::uint32_t>(args.size()))}));
  by_hash.emplace(h, entries.size() - 1);
  return *entries.back();
}

ExecCtx ExecCtx::make(std::map<std::string, const Db*, std::less<>> dbs, RuleTable rules) {
  ExecCtx ctx;
  // The pointers must not be null and the databases must outlive the context, which shares
  // ownership of their indexes alone.
  for (auto& [name, db] : dbs) ctx.sources.emplace(name, Source{db, db->indexes()});
  ctx.rules = std::move(rules);
  return ctx;
}

const Source* ExecCtx::default_source() const {
  if (const Source* s = source("$")) return s;
  return sources.empty() ? nullptr : &sources.begin()->second;
}

bool ExecCtx::visible(EntityId attr) const { return read.visible(attr); }

QueryResult<std::optional<Cell>> ExecCtx::hydrate(const Db& db, EntityId attr, EntityId entity,
                                                  const Value& stored) {
  // A reader with neither keys nor hidden attributes sees every value as stored.
  if (plain_reader()) return Cell::borrow(stored);
  auto seen = read.read(db.schema, *db.interner, attr, entity, stored);
  if (!seen) return std::unexpected(QueryError::Type{seen.error().to_string()});
  if (seen->hidden()) return std::nullopt;
  if (const auto* u = seen->unreadable()) return std::unexpected(QueryError::Unreadable{u->class_id});
  const Value& v = *seen->value();
  // An inline cell carries its bits itself, so it may be made from v, which goes away with seen on
  // return.
  if (Cell::inline_kind(v.variant_index())) return Cell::borrow(v);
  // An unchanged value keeps pointing into the database; an opened one is kept by the run.
  if (v == stored) return Cell::borrow(stored);
  return arena.own(v);
}

QueryResult<std::optional<Cell>> ExecCtx::first_value(const Db& db, EntityId entity,
                                                      EntityId attr) {
  for (const Value& v : db.values(entity, attr)) {
    auto seen = hydrate(db, attr, entity, v);
    if (!seen) return std::unexpected(std::move(seen.error()));
    if (*seen) return arena.own(seen->value().value());
  }
  return std::nullopt;
}

}  // namespace vornix_query::exec
