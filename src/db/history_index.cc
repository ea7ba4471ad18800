#include "db/history_index.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace vornix_db {

namespace {

using Ptrs = std::vector<const Datom*>;

std::uint64_t t_of(const Datom& d) noexcept { return d.tx.value & EntityId::kSequenceMask; }

bool keeps_history(const Schema& schema, EntityId a) {
  const vornix_core::Attribute* def = schema.get(a);
  return !def || !def->no_history;
}

bool same_fact(const Datom& x, const Datom& y) noexcept {
  return compare_keys<Index::Eavt, false>(x, y) == 0;
}

// Whether datoms in fact order, a fact's datoms in log order, are also in key order with the
// suffix (a datom listed again with the same key follows the first), and their transactions all
// in the transaction partition.
bool in_key_order(const Ptrs& facts) {
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const Datom& d = *facts[i];
    if (d.tx.partition() != EntityId::kTxPartition) return false;
    if (i > 0 && same_fact(*facts[i - 1], d) && txa_of(*facts[i - 1]) > txa_of(d)) return false;
  }
  return true;
}

// Of datoms listed again with the same key, the last, as replaying them leaves it.
void keep_last_of_each_key(Ptrs& facts) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (i + 1 < facts.size() && same_fact(*facts[i], *facts[i + 1]) &&
        txa_of(*facts[i]) == txa_of(*facts[i + 1])) {
      continue;
    }
    facts[kept++] = facts[i];
  }
  facts.resize(kept);
}

std::size_t count_unhistoried(const Ptrs& datoms, const Schema& schema) {
  return static_cast<std::size_t>(std::count_if(
      datoms.begin(), datoms.end(), [&](const Datom* d) { return !keeps_history(schema, d->a); }));
}

// The entries of a history-keyed set that the view shows: for History those of attributes that
// keep history; otherwise, of each fact, its last entry in the view's time, when that asserts it.
template <Index I, bool WithTxa>
void cut_into(IndexSet<I, WithTxa>& to, const IndexSet<I, true>& from, const Schema& schema,
              DbView view) {
  Ptrs out;
  out.reserve(from.size());
  if (view.tag == DbView::Tag::History) {
    for (const Datom* d : from) {
      if (keeps_history(schema, d->a)) out.push_back(d);
    }
  } else {
    auto it = from.begin();
    const auto end = from.end();
    while (it != end) {
      const Datom* first = *it;
      const Datom* last = nullptr;
      for (; it != end && compare_keys<I, false>(**it, *first) == 0; ++it) {
        if (view.tag != DbView::Tag::AsOf || t_of(**it) <= view.t) last = *it;
      }
      if (last && last->added && !(view.tag == DbView::Tag::Since && t_of(*last) <= view.t)) {
        out.push_back(last);
      }
    }
  }
  to = IndexSet<I, WithTxa>::from_sorted(out.begin(), out.end());
}

template <bool WithTxa>
IndexMaps<WithTxa> cut_maps(const IndexMaps<true>& from, const Schema& schema, DbView view) {
  IndexMaps<WithTxa> m;
  const std::function<void()> tasks[] = {
      [&] { cut_into<Index::Eavt>(m.eavt, from.eavt, schema, view); },
      [&] { cut_into<Index::Aevt>(m.aevt, from.aevt, schema, view); },
      [&] { cut_into<Index::Avet>(m.avet, from.avet, schema, view); },
      [&] { cut_into<Index::Vaet>(m.vaet, from.vaet, schema, view); },
  };
  if (from.eavt.size() >= kParallelBuildMin) {
    run_together(tasks);
  } else {
    for (const auto& task : tasks) task();
  }
  return m;
}

}  // namespace

std::shared_ptr<const HistoryIndex> build_history_index(const Log& log, const Schema& schema) {
  auto out = std::make_shared<HistoryIndex>();
  Ptrs facts = datoms_in_fact_order(log);
  if (!in_key_order(facts)) return out;
  keep_last_of_each_key(facts);
  auto all = std::make_shared<Indexes>();
  all->owner = log;
  all->maps = maps_from_eavt<true>(facts, schema);
  out->all = std::move(all);
  out->unhistoried = count_unhistoried(facts, schema);
  return out;
}

std::shared_ptr<const HistoryIndex> patch_history_index(const HistoryIndex& base, const Log& log,
                                                        std::size_t first_new, const Schema& schema) {
  auto out = std::make_shared<HistoryIndex>();
  if (!base.exact()) return out;
  const auto& maps = std::get<IndexMaps<true>>(base.all->maps);
  Ptrs added;
  for (std::size_t i = first_new; i < log.size(); ++i) added.push_back(log[i].get());
  Ptrs facts = added;
  std::stable_sort(facts.begin(), facts.end(), [](const Datom* x, const Datom* y) {
    return compare_keys<Index::Eavt, false>(*x, *y) < 0;
  });
  if (!in_key_order(facts)) return out;
  // Each new datom must come after every entry its fact already has (or take the place of one
  // with its key).
  for (const Datom* d : facts) {
    auto it = maps.eavt.upper_bound(d);
    if (it != maps.eavt.end() && same_fact(**it, *d)) return out;
  }
  IndexTransients<true> edit(maps);
  for (const Datom* d : added) insert_datom(edit, d, schema);
  auto all = std::make_shared<Indexes>();
  all->owner = log;
  all->maps = std::move(edit).persistent();
  out->all = std::move(all);
  out->unhistoried = base.unhistoried + count_unhistoried(added, schema);
  return out;
}

std::shared_ptr<const Indexes> cut_view(const HistoryIndex& index, const Schema& schema,
                                        DbView view) {
  const bool history = view.tag == DbView::Tag::History;
  if (history && index.unhistoried == 0) return index.all;
  const auto& from = std::get<IndexMaps<true>>(index.all->maps);
  auto out = std::make_shared<Indexes>();
  out->owner = index.all->owner;
  if (history) {
    out->maps = cut_maps<true>(from, schema, view);
  } else {
    out->maps = cut_maps<false>(from, schema, view);
  }
  return out;
}

}  // namespace vornix_db
