// The four sorted indexes of a database value and the order of their keys.
//
// An index holds pointers to the datoms of the value's log, ordered as their keys would sort as
// byte strings: the components in the index's order, ids as unsigned numbers and values in the
// value order (which is the byte order of their sortable encodings, and encodings are prefix-free,
// so comparing component by component is comparing whole keys). No key bytes are stored.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/datom.h"
#include "core/encoding.h"
#include "core/persistent/pset.h"
#include "core/schema.h"
#include "db/db_view.h"
#include "db/log.h"
#include "runtime/run_together.h"

namespace vornix_db {

using vornix_core::ByteBuffer;
using vornix_core::EntityId;
using vornix_core::Index;
using vornix_core::Schema;
using vornix_core::Value;

// The last 8 bytes of a full key: the transaction shifted left by one, the added flag below it.
inline std::uint64_t txa_of(const Datom& d) noexcept {
  return (d.tx.value << 1) | (d.added ? 1 : 0);
}

// The full key order of an index. With WithTxa the key ends in the transaction suffix (the History
// view, where every assertion and retraction is an entry); without it each (e, a, v) is one entry.
template <Index I, bool WithTxa>
std::strong_ordering compare_keys(const Datom& x, const Datom& y) noexcept {
  std::strong_ordering c = std::strong_ordering::equal;
  if constexpr (I == Index::Eavt) {
    if ((c = x.e <=> y.e) != 0 || (c = x.a <=> y.a) != 0 || (c = x.v <=> y.v) != 0) return c;
  } else if constexpr (I == Index::Aevt) {
    if ((c = x.a <=> y.a) != 0 || (c = x.e <=> y.e) != 0 || (c = x.v <=> y.v) != 0) return c;
  } else if constexpr (I == Index::Avet) {
    if ((c = x.a <=> y.a) != 0 || (c = x.v <=> y.v) != 0 || (c = x.e <=> y.e) != 0) return c;
  } else {
    if ((c = x.v <=> y.v) != 0 || (c = x.a <=> y.a) != 0 || (c = x.e <=> y.e) != 0) return c;
  }
  if constexpr (WithTxa) return txa_of(x) <=> txa_of(y);
  return c;
}

template <Index I, bool WithTxa>
struct KeyLess {
  bool operator()(const Datom* x, const Datom* y) const noexcept {
    return compare_keys<I, WithTxa>(*x, *y) < 0;
  }
};

// Inner fan-out of the index trees. A transaction edits each index at places scattered across a
// large value, and every inner node it copies (and later frees) touches the counts of all its
// children, each in a different node. At a million datoms narrow inner nodes cost two more levels
// of search and still touch far fewer counts (bench/db/database_bench.cc, transaction scaling).
inline constexpr std::size_t kIndexInnerFanout = 16;

// An id squeezed into `bits` bits without breaking its order: two partition bits and the low
// sequence bits. Ids of the first three partitions with a short sequence keep their own word
// (exact); the others share the largest word of their partition, or of all.
struct SqueezedId {
  std::uint64_t word;
  bool exact;
};
template <int Bits>
constexpr SqueezedId squeeze_id(EntityId id) noexcept {
  constexpr int kSeqBits = Bits - 2;
  constexpr std::uint64_t kSeqTop = (std::uint64_t{1} << kSeqBits) - 1;
  std::uint64_t p = id.value >> EntityId::kPartitionShift;
  std::uint64_t s = id.value & EntityId::kSequenceMask;
  if (p >= 3) return {(std::uint64_t{1} << Bits) - 1, false};
  if (s >= kSeqTop) return {(p << kSeqBits) | kSeqTop, false};
  return {(p << kSeqBits) | s, true};
}

// A value squeezed into Bits bits without breaking the value order: four bits of kind, then for
// ids and longs near zero the value itself (exact); other values keep only their kind.
template <int Bits>
SqueezedId squeeze_value(const Value& v) noexcept {
  constexpr int kBits = Bits - 4;
  constexpr std::int64_t kLimit = std::int64_t{1} << (kBits - 1);
  SqueezedId out{0, false};
  if (const std::int64_t* x = v.get_if<std::int64_t>()) {
    out = {static_cast<std::uint64_t>(std::clamp(*x, -kLimit, kLimit - 1) + kLimit),
           *x > -kLimit && *x < kLimit - 1};
  } else if (const EntityId* id = v.get_if<EntityId>()) {
    out = squeeze_id<kBits>(*id);
  }
  out.word |= std::uint64_t{v.variant_index()} << kBits;
  return out;
}

// The word of a key that the index trees compare before the key itself: its leading components,
// squeezed, so a smaller word means a smaller key in every key form.
template <Index I>
struct KeySummary {
  std::uint64_t operator()(const Datom* d) const noexcept {
    if constexpr (I == Index::Eavt) {
      SqueezedId e = squeeze_id<40>(d->e);
      return (e.word << 24) | (e.exact ? squeeze_id<24>(d->a).word : 0);
    } else if constexpr (I == Index::Vaet) {
      // Values order by kind first; a Ref then by its id.
      std::uint64_t kind = d->v.variant_index();
      const EntityId* ref = d->v.template get_if<EntityId>();
      return (kind << 56) | (ref ? squeeze_id<56>(*ref).word : 0);
    } else if constexpr (I == Index::Aevt) {
      SqueezedId a = squeeze_id<24>(d->a);
      return (a.word << 40) | (a.exact ? squeeze_id<40>(d->e).word : 0);
    } else {
      SqueezedId a = squeeze_id<20>(d->a);
      if (!a.exact) return a.word << 44;
      SqueezedId v = squeeze_value<24>(d->v);
      return (a.word << 44) | (v.word << 20) | (v.exact ? squeeze_id<20>(d->e).word : 0);
    }
  }
};

// Sixteen bytes per entry: a pointer to a datom of the log and the key's word, which spares a
// transaction on a large value most of the misses that reading datoms in searches costs
// (bench/db/database_bench.cc, transaction scaling).
template <Index I, bool WithTxa>
using IndexSet =
    vornix_core::PSet<const Datom*, KeyLess<I, WithTxa>, kIndexInnerFanout, KeySummary<I>>;

template <bool WithTxa>
struct IndexMaps {
  IndexSet<Index::Eavt, WithTxa> eavt;
  IndexSet<Index::Aevt, WithTxa> aevt;
  IndexSet<Index::Avet, WithTxa> avet;
  IndexSet<Index::Vaet, WithTxa> vaet;

  // Calls f with the set of the index.
  template <class F>
  decltype(auto) visit(Index index, F&& f) const {
    switch (index) {
      case Index::Aevt: return f(aevt);
      case Index::Avet: return f(avet);
      case Index::Vaet: return f(vaet);
      case Index::Eavt: break;
    }
    return f(eavt);
  }
};

// The indexes of one basis and effective view. They point into the log they hold, so whoever holds
// an Indexes (a database value's cell, an iterator) keeps the datoms alive.
struct Indexes {
  Log owner;
  // Keys without the suffix for Current, AsOf and Since; with it for History.
  std::variant<IndexMaps<false>, IndexMaps<true>> maps;

  bool with_suffix() const noexcept { return maps.index() == 1; }
  std::size_t size(Index index) const;
  // Calls f with the set of the index, whichever key form it has.
  template <class F>
  decltype(auto) visit(Index index, F&& f) const {
    return std::visit([&](const auto& m) -> decltype(auto) { return m.visit(index, f); }, maps);
  }
};

// Whether the attribute has AVET entries: defined, and indexed or unique.
bool avet_covered(const Schema& schema, EntityId attr);

// Inserts a datom into EAVT and AEVT, into AVET when its attribute is AVET-covered by the schema,
// and into VAET when its value is a Ref, replacing an entry with the same key. Maps is an
// IndexMaps or a batch of transients over one. REQUIRES: the log that the maps' holder keeps owns
// the datom.
template <class Maps>
void insert_datom(Maps& maps, const Datom* d, const Schema& schema) {
  auto put = [d](auto& set) {
    if (!set.insert(d)) {  // the entry with the same key gives way to the later datom
      set.erase(d);
      set.insert(d);
    }
  };
  put(maps.eavt);
  put(maps.aevt);
  if (avet_covered(schema, d->a)) put(maps.avet);
  if (d->v.template get_if<EntityId>()) put(maps.vaet);
}

// Edits of the four sets of an IndexMaps, for a batch of insert_datom and remove_datom.
template <bool WithTxa>
struct IndexTransients {
  typename IndexSet<Index::Eavt, WithTxa>::Transient eavt;
  typename IndexSet<Index::Aevt, WithTxa>::Transient aevt;
  typename IndexSet<Index::Avet, WithTxa>::Transient avet;
  typename IndexSet<Index::Vaet, WithTxa>::Transient vaet;

  explicit IndexTransients(const IndexMaps<WithTxa>& m)
      : eavt(m.eavt.transient()), aevt(m.aevt.transient()), avet(m.avet.transient()),
        vaet(m.vaet.transient()) {}
  IndexMaps<WithTxa> persistent() && {
    return {std::move(eavt).persistent(), std::move(aevt).persistent(),
            std::move(avet).persistent(), std::move(vaet).persistent()};
  }
};

// Removes the entries with the datom's key from each index (none when absent).
template <class Maps>
void remove_datom(Maps& maps, const Datom* d, const Schema& schema) {
  maps.eavt.erase(d);
  maps.aevt.erase(d);
  if (avet_covered(schema, d->a)) maps.avet.erase(d);
  if (d->v.template get_if<EntityId>()) maps.vaet.erase(d);
}

// Builds the indexes of a log for a view (already reduced to its effective form) by the rules of
// each view; the schema decides AVET coverage and which attributes keep history.
std::shared_ptr<const Indexes> build_indexes(const Log& log, const Schema& schema, DbView view);

// Every datom of the log in fact order (entity, attribute, value), a fact's datoms in log order.
std::vector<const Datom*> datoms_in_fact_order(const Log& log);

// The four indexes from the datoms of EAVT in its key order (with or without the suffix).
template <bool WithTxa>
IndexMaps<WithTxa> maps_from_eavt(const std::vector<const Datom*>& eavt, const Schema& schema);

// Sorts datoms into AVET key order (without the suffix).
void sort_in_avet_order(std::vector<const Datom*>& datoms);

// Below this many datoms a build runs on the caller's thread alone: handing parts to other threads
// would cost more than it saves.
inline constexpr std::size_t kParallelBuildMin = std::size_t{1} << 16;

// The parts of a build run side by side on the read pool (run_together.h).
using vornix_runtime::run_together;

}  // namespace vornix_db
