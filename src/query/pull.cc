#include "query/pull.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "db/key_prefix.h"
#include "query/boundary.h"

namespace vornix_query::pull {

using vornix_core::Cardinality;
using vornix_core::Datom;
using vornix_core::EntityId;
using vornix_core::Index;
using vornix_core::Keyword;
using vornix_core::Value;
using vornix_core::ValueType;
using vornix_db::read::ReadContext;

namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// Levels of nesting of a value: 0 for a scalar, one more than its deepest member for a collection.
// Only called on values made from one stored value or written in the pattern, which are shallow.
std::size_t nesting(const Edn& v) {
  switch (v.kind()) {
    case Edn::Kind::List:
    case Edn::Kind::Vector:
    case Edn::Kind::Set: {
      std::size_t deepest = 0;
      for (const Edn& x : v.items()) deepest = std::max(deepest, nesting(x));
      return deepest + 1;
    }
    case Edn::Kind::Map: {
      std::size_t deepest = 0;
      for (const auto& [k, x] : v.pairs()) deepest = std::max({deepest, nesting(k), nesting(x)});
      return deepest + 1;
    }
    case Edn::Kind::Tagged: return nesting(v.tagged_value()) + 1;
    default: return 0;
  }
}

Edn id_key() { return Edn::make_keyword(Keyword::make("db", "id")); }

Edn id_long(EntityId e) {
  constexpr std::uint64_t kMaxLong = std::numeric_limits<std::int64_t>::max();
  return Edn::make_long(static_cast<std::int64_t>(e.value > kMaxLong ? kMaxLong : e.value));
}

Edn id_map(EntityId e) {
  Edn::Pairs pairs;
  pairs.emplace_back(id_key(), id_long(e));
  return Edn::make_map(std::move(pairs));
}

// Every attribute with :db/id: what a component reference without a sub-selection expands to.
const PullPattern& expand_all() {
  static const PullPattern* const p = [] {
    auto* all = new PullPattern;
    all->wildcard = true;
    all->include_id = true;
    return all;
  }();
  return *p;
}

// An attribute's value as the reader sees it.
struct Kept {
  EntityId attr;
  Value value;
};

// The remaining depths of a pattern copy's recursive specs, by spec index; null while the
// pattern's own depths apply. Shared by the levels that did not change them.
using Depths = std::shared_ptr<const std::vector<std::uint64_t>>;

// One entity being pulled: its kept datoms, the entries so far, and the PullSpec being rendered.
struct Frame {
  const PullPattern* pattern = nullptr;
  Depths depths;
  EntityId e;
  std::size_t level = 1;  // this entity's map is nested in level - 1 collections of the result
  bool on_path = false;   // whether this frame put `e` on the path
  std::vector<Kept> kept;
  std::vector<PullSpec> wild;  // made for the wildcard, evaluated before the pattern's specs
  Edn::Pairs entries;
  std::size_t next_spec = 0;

  // The spec being rendered, when not null.
  const PullSpec* spec = nullptr;
  std::size_t spec_index = 0;  // in pattern->specs (wildcard specs never recurse)
  bool reverse = false;
  bool single = false;     // the entry is the first rendered value, not a vector
  bool ref = false;        // forward values that are refs render as references
  bool component = false;  // ... and expand without a sub-selection
  std::size_t lo = 0;      // forward: the PullSpec's values are kept[lo, lo + count)
  std::size_t count = 0;
  std::size_t next_value = 0;
  std::vector<EntityId> referrers;  // reverse
  std::vector<Edn> rendered;
};

class Puller {
 public:
  Puller(const vornix_db::Db& db, const ReadContext& read, PullPath& path, PullBudget& budget)
      : db_(db), read_(read), path_(path), budget_(budget) {
    frames_.swap(spare_frames());
  }

  // Hands the frames back emptied, their buffers kept for the thread's next pull unless a deep
  // pull made them many or an entity made them large.
  ~Puller() {
    if (frames_.size() > kSpareFrames) return;
    for (Frame& f : frames_) {
      f.depths.reset();
      clear_small(f.kept);
      clear_small(f.wild);
      clear_small(f.entries);
      clear_small(f.referrers);
      clear_small(f.rendered);
    }
    spare_frames().swap(frames_);
  }

  QueryResult<Edn> run(const PullPattern& pattern, EntityId e) {
    QueryResult<Edn> out = loop(pattern, e);
    // After an error the open frames still hold their entities on the path.
    for (std::size_t i = 0; i < depth_; ++i) {
      if (frames_[i].on_path) path_.erase(frames_[i].e);
    }
    return out;
  }

 private:
  QueryResult<Edn> loop(const PullPattern& pattern, EntityId e) {
    if (auto err = open(&pattern, nullptr, e, false)) return std::unexpected(std::move(*err));
    while (true) {
      Frame& f = frames_[depth_ - 1];
      if (f.spec) {
        if (f.next_value < f.count) {
          if (auto err = render_next(f)) return std::unexpected(std::move(*err));
          continue;
        }
        if (auto err = place(f.level + 1, f.single ? 0 : 1)) return std::unexpected(std::move(*err));
        Edn value = f.single ? std::move(f.rendered.front()) : Edn::make_vector(std::move(f.rendered));
        f.rendered.clear();
        f.entries.emplace_back(f.spec->key(), std::move(value));
        f.spec = nullptr;
        continue;
      }
      if (f.next_spec < f.wild.size() + f.pattern->specs.size()) {
        if (auto err = start_spec(f)) return std::unexpected(std::move(*err));
        continue;
      }
      if (auto err = emit(f.entries.size())) return std::unexpected(std::move(*err));
      if (!f.entries.empty() && f.level > budget_.max_nesting) return std::unexpected(too_deep());
      Edn result = finish(f);
      if (f.on_path) path_.erase(f.e);
      --depth_;
      if (depth_ == 0) return result;
      frames_[depth_ - 1].rendered.push_back(std::move(result));
    }
  }

  // Pushes a frame for the entity and collects its kept datoms.
  std::optional<QueryError> open(const PullPattern* pattern, Depths depths, EntityId e, bool on_path) {
    const std::size_t level = depth_ == 0 ? 1 : value_level(frames_[depth_ - 1]);
    // One level past the bound is still open to an entity that selects nothing and renders as
    // nil; finishing it as a map fails.
    if (level - 1 > budget_.max_nesting) return too_deep();
    if (auto err = emit(1)) return err;
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.level = level;
    f.pattern = pattern;
    f.depths = std::move(depths);
    f.e = e;
    f.on_path = on_path;
    if (on_path) path_.insert(e);
    f.kept.clear();
    f.wild.clear();
    f.entries.clear();
    f.next_spec = 0;
    f.spec = nullptr;
    f.rendered.clear();

    const vornix_core::ByteBuffer prefix = vornix_db::key_prefix(Index::Eavt, e, std::nullopt, std::nullopt);
    // A context that neither hides nor hydrates hands every value out as stored.
    const bool as_stored = !read_.hydrator() && !read_.hidden();
    for (const Datom& d : db_.datoms_prefix(Index::Eavt, prefix)) {
      if (as_stored) {
        f.kept.push_back(Kept{d.a, d.v});
        continue;
      }
      auto seen = hydrate(db_, read_, d.a, e, d.v);
      if (!seen) return std::move(seen.error());
      if (*seen) f.kept.push_back(Kept{d.a, std::move(**seen)});
    }
    if (pattern->wildcard) add_wildcard_specs(f);
    // The entries move into the result map, so the buffer is new for each entity: sized once.
    f.entries.reserve(1 + f.wild.size() + pattern->specs.size());
    if (pattern->wildcard || pattern->include_id) f.entries.emplace_back(id_key(), id_long(e));
    return std::nullopt;
  }

  // A plain forward spec for each attribute of the kept datoms that no forward spec of the
  // pattern names and that has an ident, in ascending id order.
  void add_wildcard_specs(Frame& f) {
    const vornix_db::Idents* idents = db_.idents.get();
    for (std::size_t i = 0; i < f.kept.size();) {
      EntityId a = f.kept[i].attr;
      while (i < f.kept.size() && f.kept[i].attr == a) ++i;
      bool named = std::any_of(f.pattern->specs.begin(), f.pattern->specs.end(), [&](const PullSpec& s) {
        return !s.attr.is_reverse() && s.attr.id == a;
      });
      const Keyword* ident = idents ? idents->ident(a) : nullptr;
      if (named || !ident) continue;
      f.wild.push_back(PullSpec{PullAttr{PullAttr::Direction::Forward, a, *ident}, std::nullopt, {},
                                std::nullopt, SubSelect::plain()});
    }
  }

  std::optional<QueryError> no_values(Frame& f, const PullSpec& s) {
    if (!s.default_value) return std::nullopt;
    if (auto err = place(f.level + 1, nesting(*s.default_value))) return err;
    f.entries.emplace_back(s.key(), *s.default_value);
    return std::nullopt;
  }

  std::optional<QueryError> start_spec(Frame& f) {
    std::size_t k = f.next_spec++;
    const bool wild = k < f.wild.size();
    const PullSpec& s = wild ? f.wild[k] : f.pattern->specs[k - f.wild.size()];
    const std::uint64_t limit = s.limit.effective();
    f.spec_index = wild ? 0 : k - f.wild.size();
    f.next_value = 0;
    f.reverse = s.attr.is_reverse();
    if (!f.reverse) {
      const vornix_core::Attribute* def = db_.schema.get(s.attr.id);
      auto range = std::equal_range(f.kept.begin(), f.kept.end(), s.attr.id, AttrLess{});
      f.lo = static_cast<std::size_t>(range.first - f.kept.begin());
      f.count = static_cast<std::size_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(range.second - range.first), limit));
      if (f.count == 0) return no_values(f, s);
      f.single = def && def->cardinality == Cardinality::One;
      f.ref = def && def->value_type == ValueType::Ref;
      f.component = def && def->is_component;
      f.spec = &s;
      f.rendered.reserve(f.count);
      return std::nullopt;
    }
    const vornix_core::Attribute* def = db_.schema.get(s.attr.id);
    const bool component = def && def->is_component;
    // One referrer more than the limit is not needed, but one is, to tell "none" from "limit 0".
    f.referrers = reverse_refs(db_, read_, s.attr.id, f.e,
                               static_cast<std::size_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(limit, SIZE_MAX), 1)));
    if (f.referrers.empty()) return no_values(f, s);
    f.count = static_cast<std::size_t>(std::min<std::uint64_t>(f.referrers.size(), limit));
    if (component) {
      // With :limit 0 the owner is left out as if there were none.
      if (f.count == 0) return no_values(f, s);
      f.count = 1;
      f.single = true;
    } else {
      f.single = false;
      if (f.count == 0) {
        if (auto err = place(f.level + 1, 1)) return err;
        f.entries.emplace_back(s.key(), Edn::make_vector({}));
        return std::nullopt;
      }
    }
    f.spec = &s;
    f.rendered.reserve(f.count);
    return std::nullopt;
  }

  struct AttrLess {
    bool operator()(const Kept& k, EntityId a) const noexcept { return k.attr < a; }
    bool operator()(EntityId a, const Kept& k) const noexcept { return a < k.attr; }
  };

  // Renders the frame's next value, or opens a frame for the entity it expands to.
  std::optional<QueryError> render_next(Frame& f) {
    const PullSpec& s = *f.spec;
    if (f.reverse) {
      EntityId r = f.referrers[f.next_value++];
      switch (s.sub.kind) {
        case SubSelect::Kind::Plain: return render(f, id_map(r));
        case SubSelect::Kind::Pattern: return open(s.sub.pattern.get(), nullptr, r, false);
        case SubSelect::Kind::Recurse: break;
      }
      return QueryError::Parse{"recursion is not supported on reverse refs"};
    }
    const Value& v = f.kept[f.lo + f.next_value++].value;
    const EntityId* target = f.ref ? v.get_if<EntityId>() : nullptr;
    if (!target) return render(f, boundary::value_to_edn(db_, v));
    const EntityId t = *target;
    const bool on_path = path_.contains(t);
    switch (s.sub.kind) {
      case SubSelect::Kind::Plain:
        if (f.component && !on_path) return open(&expand_all(), nullptr, t, true);
        break;
      case SubSelect::Kind::Pattern:
        if (!on_path) return open(s.sub.pattern.get(), nullptr, t, true);
        break;
      case SubSelect::Kind::Recurse:
        if (!on_path && depth_of(f, f.spec_index) != 0) {
          Depths reduced = reduce_depths(f, s);
          return open(f.pattern, std::move(reduced), t, true);
        }
        break;
    }
    return render(f, id_map(t));
  }

  // Adds a value that opens no frame to the map or vector being rendered.
  std::optional<QueryError> render(Frame& f, Edn value) {
    if (auto err = place(value_level(f), nesting(value))) return err;
    if (auto err = emit(1)) return err;
    f.rendered.push_back(std::move(value));
    return std::nullopt;
  }

  // Where the frame's spec puts a value: in the entity's map, or in a vector inside it.
  static std::size_t value_level(const Frame& f) { return f.level + (f.single ? 1 : 2); }

  // Refuses a value of the given nesting whose outermost collection would sit at `level`.
  std::optional<QueryError> place(std::size_t level, std::size_t depth) const {
    if (depth == 0 || level + depth - 1 <= budget_.max_nesting) return std::nullopt;
    return too_deep();
  }
  QueryError too_deep() const {
    return QueryError::Unsupported{"pull result nested deeper than " + std::to_string(budget_.max_nesting) +
                                   " levels"};
  }

  // Counts values against the budget, and looks at the stop token every few thousand.
  std::optional<QueryError> emit(std::size_t n) {
    budget_.emitted += n;
    if (budget_.emitted > budget_.max_values) {
      return QueryError::Unsupported{"pull result larger than " + std::to_string(budget_.max_values) +
                                     " values"};
    }
    unchecked_ += n;
    if (unchecked_ >= kStopCheckEvery) {
      unchecked_ = 0;
      if (budget_.stop.stop_requested()) return cancelled();
    }
    return std::nullopt;
  }

  static std::uint64_t depth_of(const Frame& f, std::size_t i) {
    if (f.depths) return (*f.depths)[i];
    const std::optional<std::uint64_t>& d = f.pattern->specs[i].sub.depth;
    return d ? *d : kUnbounded;
  }

  // The depths of the copy of the frame's pattern that recursion through `s` pulls with: each
  // recursive spec of the same direction and attribute has one level less.
  static Depths reduce_depths(const Frame& f, const PullSpec& s) {
    const std::vector<PullSpec>& specs = f.pattern->specs;
    auto affected = [&](std::size_t j) {
      return specs[j].sub.kind == SubSelect::Kind::Recurse &&
             specs[j].attr.direction == s.attr.direction && specs[j].attr.id == s.attr.id;
    };
    bool changes = false;
    for (std::size_t j = 0; j < specs.size() && !changes; ++j) {
      std::uint64_t d = depth_of(f, j);
      changes = affected(j) && d != kUnbounded && d != 0;
    }
    if (!changes) return f.depths;  // unbounded (or spent) depths stay as they are
    auto out = std::make_shared<std::vector<std::uint64_t>>(specs.size());
    for (std::size_t j = 0; j < specs.size(); ++j) {
      std::uint64_t d = depth_of(f, j);
      (*out)[j] = affected(j) && d != kUnbounded && d != 0 ? d - 1 : d;
    }
    return out;
  }

  // The result map: entries sorted by key, stably, keeping the first of equal keys.
  static Edn finish(Frame& f) {
    if (f.entries.empty()) return Edn();
    auto less = [](const Edn::Pair& x, const Edn::Pair& y) { return x.first < y.first; };
    if (!std::is_sorted(f.entries.begin(), f.entries.end(), less)) {
      std::stable_sort(f.entries.begin(), f.entries.end(), less);
    }
    auto last = std::unique(f.entries.begin(), f.entries.end(),
                            [](const Edn::Pair& x, const Edn::Pair& y) { return x.first == y.first; });
    f.entries.erase(last, f.entries.end());
    return Edn::make_map(std::move(f.entries));
  }

  // The frames a thread keeps between pulls (a pull holds them while it runs, so a pull started
  // inside another would merely start without spare frames).
  static constexpr std::size_t kSpareFrames = 64;
  // A buffer that one large entity grew past this many elements is freed, not kept.
  static constexpr std::size_t kSpareElements = 1024;
  template <class T>
  static void clear_small(std::vector<T>& v) {
    if (v.capacity() > kSpareElements) {
      std::vector<T>().swap(v);
    } else {
      v.clear();
    }
  }
  static std::vector<Frame>& spare_frames() {
    thread_local std::vector<Frame> spare;
    return spare;
  }

  const vornix_db::Db& db_;
  const ReadContext& read_;
  PullPath& path_;
  PullBudget& budget_;
  std::size_t unchecked_ = 0;
  // Frames above depth_ are kept for reuse, so their buffers are allocated once per pull.
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
};

}  // namespace

QueryResult<std::optional<Value>> hydrate(const vornix_db::Db& db, const ReadContext& read,
                                          EntityId attr, EntityId e, const Value& value) {
  static const vornix_core::KeywordInterner kNoKeywords;
  auto seen = read.read(db.schema, db.interner ? *db.interner : kNoKeywords, attr, e, value);
  if (!seen) return std::unexpected(QueryError::Type{seen.error().to_string()});
  if (seen->hidden()) return std::optional<Value>();
  if (const auto* u = seen->unreadable()) return std::unexpected(QueryError::Unreadable{u->class_id});
  return std::optional<Value>(std::move(std::get<Value>(seen->data)));
}

std::vector<EntityId> reverse_refs(const vornix_db::Db& db, const ReadContext& read, EntityId attr,
                                   EntityId e, std::size_t limit) {
  std::vector<EntityId> out;
  if (!read.visible(attr) || limit == 0) return out;
  const vornix_core::ByteBuffer prefix = vornix_db::key_prefix(Index::Vaet, std::nullopt, attr, Value::make_ref(e));
  for (const Datom& d : db.datoms_prefix(Index::Vaet, prefix)) {
    out.push_back(d.e);
    if (out.size() == limit) break;
  }
  return out;
}

QueryResult<Edn> pull_entity(const vornix_db::Db& db, const ReadContext& read, const PullPattern& pattern,
                             EntityId e, PullPath& path, PullBudget& budget) {
  return Puller(db, read, path, budget).run(pattern, e);
}

QueryResult<Edn> pull_entity(const vornix_db::Db& db, const ReadContext& read, const PullPattern& pattern,
                             EntityId e, PullPath& path) {
  PullBudget budget;
  return pull_entity(db, read, pattern, e, path, budget);
}

QueryResult<Edn> pull_with(const vornix_db::Db& db, const Edn& pattern, EntityId e, const ReadContext& read,
                           PullBudget& budget) {
  auto parsed = parse_pattern(db, pattern);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  PullPath path{e};
  return pull_entity(db, read, *parsed, e, path, budget);
}

QueryResult<Edn> pull_with(const vornix_db::Db& db, const Edn& pattern, EntityId e, const ReadContext& read) {
  PullBudget budget;
  return pull_with(db, pattern, e, read, budget);
}

}  // namespace vornix_query::pull
