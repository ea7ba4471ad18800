#include "db/indexes.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace vornix_db {

std::size_t Indexes::size(Index index) const {
  return visit(index, [](const auto& set) { return set.size(); });
}

bool avet_covered(const Schema& schema, EntityId attr) {
  const vornix_core::Attribute* def = schema.get(attr);
  return def && (def->indexed || def->unique.has_value());
}

namespace {

// A number that never decreases along the value order: the variant index in the top four bits,
// then the top bits of the payload's own order key (for texts and byte strings, their first
// bytes). Equal summaries say nothing; the values must then be compared.
std::uint64_t value_summary(const Value& v) noexcept {
  auto leading = [](std::string_view bytes) {
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      x = (x << 8) | (i < bytes.size() ? static_cast<std::uint8_t>(bytes[i]) : 0);
    }
    return x;
  };
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  const std::uint64_t payload = std::visit(
      [&](const auto& x) -> std::uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) return x ? 1 : 0;
        else if constexpr (std::is_same_v<T, std::int64_t>) return static_cast<std::uint64_t>(x) ^ kSign;
        else if constexpr (std::is_same_v<T, vornix_core::TotalF64>) return x.order_key();
        else if constexpr (std::is_same_v<T, vornix_core::Instant>) return static_cast<std::uint64_t>(x.millis) ^ kSign;
        else if constexpr (std::is_same_v<T, vornix_core::Uuid>) return x.hi;
        else if constexpr (std::is_same_v<T, vornix_core::KeywordId>) return x.id;
        else if constexpr (std::is_same_v<T, vornix_core::Str>) return leading(x.view());
        else if constexpr (std::is_same_v<T, vornix_core::Bytes>) return leading(x.bytes.view());
        else if constexpr (std::is_same_v<T, EntityId>) return x.value;
        else return x.class_id.value;
      },
      v.data);
  return (static_cast<std::uint64_t>(v.variant_index()) << 60) | (payload >> 4);
}

// What the sorts of a build order: a datom and, as two numbers, what its key begins with, so
// that most comparisons are settled without reading the datom. The pair never decreases along
// the key order:
//   EAVT (e, a)   AVET (a, value_summary(v))   VAET (v's entity id, a)
// (VAET holds only Ref values, whose entity ids order them exactly.)
struct SortKey {
  std::uint64_t head1;
  std::uint64_t head2;
  const Datom* datom;
};

template <Index I>
SortKey sort_key(const Datom* d) noexcept {
  if constexpr (I == Index::Eavt) {
    return {d->e.value, d->a.value, d};
  } else if constexpr (I == Index::Avet) {
    return {d->a.value, value_summary(d->v), d};
  } else {
    static_assert(I == Index::Vaet);
    return {std::get<EntityId>(d->v.data).value, d->a.value, d};
  }
}

template <Index I, bool WithTxa>
struct SortLess {
  bool operator()(const SortKey& x, const SortKey& y) const noexcept {
    if (x.head1 != y.head1) return x.head1 < y.head1;
    if (x.head2 != y.head2) return x.head2 < y.head2;
    return compare_keys<I, WithTxa>(*x.datom, *y.datom) < 0;
  }
};

using Keys = std::vector<SortKey>;
using Ptrs = std::vector<const Datom*>;

inline std::uint64_t t_of(const Datom& d) noexcept { return d.tx.value & EntityId::kSequenceMask; }

// Runs a large sort is cut into, each sorted on its own thread.
constexpr std::size_t kRuns = 4;

// Sorts a range stably. A range made of a few ascending runs (the segments of a snapshot, the
// transactions after it) is merged run by run instead of sorted; merges take the left run first,
// so equal keys keep their order.
template <class Less>
void sort_range(Keys::iterator first, Keys::iterator last, Less less) {
  // Past this many runs a merge sort does no better than the sort.
  constexpr std::size_t kMaxRuns = 256;
  std::vector<Keys::iterator> runs{first};
  for (auto it = first; it != last && runs.size() <= kMaxRuns; ++it) {
    if (it + 1 != last && less(*(it + 1), *it)) runs.push_back(it + 1);
  }
  if (runs.size() > kMaxRuns) {
    std::stable_sort(first, last, less);
    return;
  }
  runs.push_back(last);
  while (runs.size() > 2) {
    std::vector<Keys::iterator> merged{runs[0]};
    for (std::size_t i = 0; i + 1 < runs.size(); i += 2) {
      if (i + 2 < runs.size()) {
        std::inplace_merge(runs[i], runs[i + 1], runs[i + 2], less);
        merged.push_back(runs[i + 2]);
      } else {
        merged.push_back(runs[i + 1]);
      }
    }
    runs = std::move(merged);
  }
}

// Stable, so that among equal keys the later datom of the log comes last. The keys are cut into
// ranges sorted at once, then merged, the left range first so that equal keys keep log order.
template <class Less>
void sort_log_order(Keys& keys, Less less) {
  if (std::is_sorted(keys.begin(), keys.end(), less)) return;
  if (keys.size() < kParallelBuildMin) {
    sort_range(keys.begin(), keys.end(), less);
    return;
  }
  std::array<Keys::iterator, kRuns + 1> at;
  for (std::size_t i = 0; i <= kRuns; ++i) {
    at[i] = keys.begin() + static_cast<std::ptrdiff_t>(keys.size() * i / kRuns);
  }
  std::vector<std::function<void()>> tasks;
  for (std::size_t i = 0; i < kRuns; ++i) {
    tasks.push_back([&, i] { sort_range(at[i], at[i + 1], less); });
  }
  run_together(tasks);
  static_assert(kRuns == 4);
  const std::function<void()> merges[] = {[&] { std::inplace_merge(at[0], at[1], at[2], less); },
                                          [&] { std::inplace_merge(at[2], at[3], at[4], less); }};
  run_together(merges);
  std::inplace_merge(at[0], at[2], at[4], less);
}

// EAVT order to AEVT order: a stable distribution by attribute keeps (e, v, suffix) order within
// each attribute, which is AEVT order.
Ptrs by_attribute(const Ptrs& eavt) {
  std::unordered_map<std::uint64_t, std::size_t> start;
  for (const Datom* d : eavt) ++start[d->a.value];
  std::vector<std::uint64_t> attrs;
  attrs.reserve(start.size());
  for (const auto& [a, count] : start) attrs.push_back(a);
  std::sort(attrs.begin(), attrs.end());
  std::size_t at = 0;
  for (std::uint64_t a : attrs) at += std::exchange(start[a], at);
  Ptrs out(eavt.size());
  std::uint64_t last_a = 0;
  std::size_t* last_slot = nullptr;
  for (const Datom* d : eavt) {
    if (!last_slot || d->a.value != last_a) {
      last_a = d->a.value;
      last_slot = &start[last_a];
    }
    out[(*last_slot)++] = d;
  }
  return out;
}

template <Index I, bool WithTxa>
IndexSet<I, WithTxa> set_of(const Keys& sorted) {
  Ptrs ptrs;
  ptrs.reserve(sorted.size());
  for (const SortKey& k : sorted) ptrs.push_back(k.datom);
  return IndexSet<I, WithTxa>::from_sorted(ptrs.begin(), ptrs.end());
}

// AVET: each covered attribute's run of AEVT, re-sorted by value and entity.
template <bool WithTxa>
IndexSet<Index::Avet, WithTxa> avet_of(const Ptrs& aevt, const Schema& schema) {
  Keys avet;
  for (std::size_t i = 0; i < aevt.size();) {
    std::size_t j = i;
    const EntityId a = aevt[i]->a;
    while (j < aevt.size() && aevt[j]->a == a) ++j;
    if (avet_covered(schema, a)) {
      const std::size_t from = avet.size();
      for (std::size_t k = i; k < j; ++k) avet.push_back(sort_key<Index::Avet>(aevt[k]));
      std::sort(avet.begin() + static_cast<std::ptrdiff_t>(from), avet.end(),
                SortLess<Index::Avet, WithTxa>{});
    }
    i = j;
  }
  return set_of<Index::Avet, WithTxa>(avet);
}

template <bool WithTxa>
IndexSet<Index::Vaet, WithTxa> vaet_of(const Ptrs& eavt) {
  Keys vaet;
  for (const Datom* d : eavt) {
    if (d->v.get_if<EntityId>()) vaet.push_back(sort_key<Index::Vaet>(d));
  }
  std::sort(vaet.begin(), vaet.end(), SortLess<Index::Vaet, WithTxa>{});
  return set_of<Index::Vaet, WithTxa>(vaet);
}

}  // namespace

void sort_in_avet_order(Ptrs& datoms) {
  Keys keys;
  keys.reserve(datoms.size());
  for (const Datom* d : datoms) keys.push_back(sort_key<Index::Avet>(d));
  std::sort(keys.begin(), keys.end(), SortLess<Index::Avet, false>{});
  for (std::size_t i = 0; i < keys.size(); ++i) datoms[i] = keys[i].datom;
}

template <bool WithTxa>
IndexMaps<WithTxa> maps_from_eavt(const Ptrs& eavt, const Schema& schema) {
  IndexMaps<WithTxa> m;
  // AVET is cut from AEVT's order; the three chains share nothing but their input.
  const std::function<void()> tasks[] = {
      [&] { m.eavt = IndexSet<Index::Eavt, WithTxa>::from_sorted(eavt.begin(), eavt.end()); },
      [&] {
        const Ptrs aevt = by_attribute(eavt);
        m.aevt = IndexSet<Index::Aevt, WithTxa>::from_sorted(aevt.begin(), aevt.end());
        m.avet = avet_of<WithTxa>(aevt, schema);
      },
      [&] { m.vaet = vaet_of<WithTxa>(eavt); },
  };
  if (eavt.size() >= kParallelBuildMin) {
    run_together(tasks);
  } else {
    for (const auto& task : tasks) task();
  }
  return m;
}

template IndexMaps<false> maps_from_eavt<false>(const Ptrs&, const Schema&);
template IndexMaps<true> maps_from_eavt<true>(const Ptrs&, const Schema&);

Ptrs datoms_in_fact_order(const Log& log) {
  Keys all;
  all.reserve(log.size());
  for (const DatomPtr& d : log) all.push_back(sort_key<Index::Eavt>(d.get()));
  sort_log_order(all, SortLess<Index::Eavt, false>{});
  Ptrs out;
  out.reserve(all.size());
  for (const SortKey& k : all) out.push_back(k.datom);
  return out;
}

std::shared_ptr<const Indexes> build_indexes(const Log& log, const Schema& schema, DbView view) {
  auto out = std::make_shared<Indexes>();
  out->owner = log;
  const bool history = view.tag == DbView::Tag::History;
  const bool as_of = view.tag == DbView::Tag::AsOf;
  const bool since = view.tag == DbView::Tag::Since;
  Keys all;
  all.reserve(log.size());
  for (const DatomPtr& d : log) {
    if (history) {
      const vornix_core::Attribute* def = schema.get(d->a);
      if (def && def->no_history) continue;
    } else if (as_of && t_of(*d) > view.t) {
      continue;
    }
    all.push_back(sort_key<Index::Eavt>(d.get()));
  }
  auto last_of_each_key = [&all](auto less, auto keep) {
    Ptrs eavt;
    eavt.reserve(all.size());
    sort_log_order(all, less);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i + 1 < all.size() && !less(all[i], all[i + 1])) continue;
      if (keep(*all[i].datom)) eavt.push_back(all[i].datom);
    }
    return eavt;
  };
  if (history) {
    // A datom listed twice keeps one entry, the later one.
    out->maps = maps_from_eavt<true>(
        last_of_each_key(SortLess<Index::Eavt, true>{}, [](const Datom&) { return true; }), schema);
    return out;
  }
  // Replaying a fact's datoms in log order leaves it present exactly when the last one asserts
  // it, and then holds that last assertion.
  out->maps = maps_from_eavt<false>(last_of_each_key(SortLess<Index::Eavt, false>{},
                                                 [&](const Datom& d) {
                                                   return d.added && !(since && t_of(d) <= view.t);
                                                 }),
                                schema);
  return out;
}

}  // namespace vornix_db
