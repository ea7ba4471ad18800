#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <ranges>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/persistent/pmap.h"
#include "core/persistent/pset.h"

namespace vornix_core {
namespace {

using U64Map = PMap<std::uint64_t, std::uint64_t>;
// Strings exercise the element moves and copies that integers turn into byte copies, and their
// larger slots give smaller leaves, so a small key space builds deeper trees.
using StrMap = PMap<std::string, std::string>;

static_assert(std::forward_iterator<U64Map::const_iterator>);
static_assert(std::ranges::forward_range<U64Map>);
static_assert(std::ranges::forward_range<PSet<int>>);
static_assert(std::same_as<std::iter_reference_t<U64Map::const_iterator>,
                           const std::pair<std::uint64_t, std::uint64_t>&>);

std::uint64_t key_of(std::uint64_t n, std::uint64_t) { return n; }
std::string key_of(std::uint64_t n, std::string) {
  std::string s = std::to_string(n);
  return std::string(6 - s.size(), '0') + s;  // zero-padded, so string order is number order
}
template <class T>
T val_of(std::uint64_t n) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "value-" + std::to_string(n) + std::string(20, 'x');  // beyond the small-string buffer
  } else {
    return n;
  }
}

template <class Map>
std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> items(const Map& m) {
  return {m.begin(), m.end()};
}

template <class Map, class Model>
void expect_same(const Map& m, const Model& model) {
  ASSERT_EQ(m.size(), model.size());
  ASSERT_NE(m.check_invariants(), 0u);
  ASSERT_TRUE(std::ranges::equal(m, model, [](const auto& a, const auto& b) {
    return a.first == b.first && a.second == b.second;
  }));
}

// Random edits, reads and transient batches against std::map, over a small key space. The
// operation mix drifts between growing and shrinking so that nodes split and merge at every level.
template <class Map>
void run_model(std::uint32_t seed, std::uint64_t key_space) {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  std::mt19937_64 rng(seed);
  auto key = [&](std::uint64_t n) { return key_of(n, K{}); };
  auto rand_key = [&] { return rng() % key_space; };

  Map m;
  std::map<K, V> model;
  std::vector<std::pair<Map, std::map<K, V>>> versions;
  std::size_t deepest = 0;

  for (int round = 0; round < 6; ++round) {
    int insert_pct = round % 2 == 0 ? 80 : 15;  // grow, then shrink
    for (std::uint64_t op = 0; op < key_space; ++op) {
      std::uint64_t n = rand_key();
      K k = key(n);
      int pick = static_cast<int>(rng() % 100);
      if (pick < insert_pct) {
        V v = val_of<V>(rng() % 1000);
        if (rng() % 2) {
          m.insert_or_assign(k, v);
          model.insert_or_assign(k, v);
        } else {
          ASSERT_EQ(m.insert(k, v), model.insert({k, v}).second);
        }
      } else if (pick < 95) {
        ASSERT_EQ(m.erase(k), model.erase(k) == 1);
      } else {
        const V* got = m.find(k);
        auto want = model.find(k);
        ASSERT_EQ(got != nullptr, want != model.end());
        if (got) {
          ASSERT_EQ(*got, want->second);
        }
        ASSERT_EQ(m.contains(k), want != model.end());
        auto it = m.find_iter(k);
        ASSERT_EQ(it == m.end(), want == model.end());
        // Bounds, and a prefix predicate: every key of the same group of ten comes first.
        auto lb = m.lower_bound(k);
        auto mlb = model.lower_bound(k);
        ASSERT_EQ(lb == m.end(), mlb == model.end());
        if (mlb != model.end()) {
          ASSERT_EQ(lb->first, mlb->first);
        }
        auto ub = m.upper_bound(k);
        auto mub = model.upper_bound(k);
        ASSERT_EQ(ub == m.end(), mub == model.end());
        if (mub != model.end()) {
          ASSERT_EQ(ub->first, mub->first);
        }
        K group = key(n / 10 * 10);
        auto is_before = [&](const K& x) { return x < group; };
        auto pp = m.partition_point(is_before);
        auto mpp = std::ranges::partition_point(model, is_before, &std::pair<const K, V>::first);
        ASSERT_EQ(pp == m.end(), mpp == model.end());
        if (mpp != model.end()) {
          ASSERT_EQ(pp->first, mpp->first);
          // Walking on from the point yields the rest of the model in order.
          ASSERT_TRUE(std::equal(mpp, model.end(), pp, m.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }));
        }
      }
      if (op % 500 == 0) {
        ASSERT_NO_FATAL_FAILURE(expect_same(m, model));
        deepest = std::max(deepest, m.check_invariants());
        versions.emplace_back(m, model);
      }
    }
    // A transient batch leaves its source unchanged.
    Map before = m;
    std::map<K, V> before_model = model;
    auto t = m.transient();
    for (int op = 0; op < 1500; ++op) {
      K k = key(rand_key());
      if (rng() % 3 == 0) {
        ASSERT_EQ(t.erase(k), model.erase(k) == 1);
      } else {
        V v = val_of<V>(rng() % 1000);
        t.insert_or_assign(k, v);
        model.insert_or_assign(k, v);
      }
      ASSERT_EQ(t.size(), model.size());
      const V* got = t.find(k);
      ASSERT_EQ(got != nullptr, model.contains(k));
    }
    m = std::move(t).persistent();
    ASSERT_NO_FATAL_FAILURE(expect_same(m, model));
    ASSERT_NO_FATAL_FAILURE(expect_same(before, before_model));
    ASSERT_EQ(m == before, model == before_model);
  }
  EXPECT_GE(deepest, 3u) << "the key space is too small to build an inner level above the root";
  for (const auto& [old, old_model] : versions) ASSERT_NO_FATAL_FAILURE(expect_same(old, old_model));
}

// Key spaces large enough for three levels at each type's leaf size.
TEST(PMapModel, U64AgainstStdMap) { run_model<U64Map>(7, 10000); }
TEST(PMapModel, StringAgainstStdMap) { run_model<StrMap>(11, 4000); }

TEST(PMap, OldVersionsUnchangedAfterEdits) {
  U64Map v0;
  for (std::uint64_t i = 0; i < 3000; ++i) v0.insert_or_assign(i, i);
  U64Map v1 = v0;
  v1.insert_or_assign(5, 500);   // assign
  U64Map v2 = v1;
  v2.erase(6);                   // erase
  for (std::uint64_t i = 3000; i < 6000; ++i) v2.insert(i, i);  // splits up to the root
  U64Map v3 = v2;
  for (std::uint64_t i = 0; i < 5900; ++i) v3.erase(i);  // merges down to one leaf

  EXPECT_EQ(v0.size(), 3000u);
  EXPECT_EQ(*v0.find(5), 5u);
  EXPECT_TRUE(v0.contains(6));
  EXPECT_FALSE(v0.contains(3000));
  EXPECT_EQ(*v1.find(5), 500u);
  EXPECT_TRUE(v1.contains(6));
  EXPECT_EQ(v2.size(), 5999u);
  EXPECT_FALSE(v2.contains(6));
  EXPECT_EQ(v3.size(), 100u);
  EXPECT_EQ(v3.begin()->first, 5900u);
  for (const U64Map* v : {&v0, &v1, &v2, &v3}) EXPECT_NE(v->check_invariants(), 0u);
}

TEST(PMap, IteratorOutlivesItsMap) {
  U64Map::const_iterator it;
  {
    U64Map m;
    for (std::uint64_t i = 0; i < 2000; ++i) m.insert_or_assign(i, i * 2);
    it = m.lower_bound(1000);
  }
  for (std::uint64_t i = 1000; i < 2000; ++i, ++it) ASSERT_EQ(it->second, i * 2);
  EXPECT_EQ(it, U64Map::const_iterator());
}

TEST(PMap, IteratorKeepsItsVersionWhileTheMapIsEdited) {
  StrMap m;  // never copied, so its edits happen in place unless something else holds the nodes
  for (std::uint64_t i = 0; i < 1000; ++i) m.insert_or_assign(key_of(i, ""), val_of<std::string>(i));
  auto it = m.begin();
  for (std::uint64_t i = 0; i < 1000; i += 2) m.erase(key_of(i, ""));
  for (std::uint64_t i = 1; i < 1000; i += 2) m.insert_or_assign(key_of(i, ""), "changed");
  for (std::uint64_t i = 0; i < 1000; ++i, ++it) {
    ASSERT_EQ(it->first, key_of(i, ""));
    ASSERT_EQ(it->second, val_of<std::string>(i));
  }
  EXPECT_EQ(it, m.end());
  EXPECT_EQ(m.size(), 500u);
  EXPECT_EQ(*m.find(key_of(1, "")), "changed");
}

TEST(PMap, FromSortedMatchesInsertion) {
  // Sizes around the node capacities, the fill a build leaves in leaves (56 pairs) and inner nodes
  // (56 children: 3169 pairs make 57 leaves, too few to spread over two inner nodes), and the
  // minimum fill of the last leaf and inner nodes.
  for (std::size_t n : {0, 1, 2, 31, 32, 33, 55, 56, 57, 63, 64, 65, 96, 127, 128, 129, 3169, 4095,
                        4096, 4097, 20000}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> in;
    for (std::size_t i = 0; i < n; ++i) in.emplace_back(i * 3, i);
    U64Map built = U64Map::from_sorted(in.begin(), in.end());
    std::map<std::uint64_t, std::uint64_t> model(in.begin(), in.end());
    ASSERT_NO_FATAL_FAILURE(expect_same(built, model));
    U64Map inserted;
    for (const auto& [k, v] : in) inserted.insert(k, v);
    EXPECT_TRUE(built == inserted);
    // The built leaves split and merge correctly on later edits.
    U64Map edited = built;
    for (std::size_t i = 0; i < n; i += 2) {
      edited.insert_or_assign(i * 3 + 1, 0);
      model.insert_or_assign(i * 3 + 1, 0);
    }
    for (std::size_t i = 0; i < n; i += 3) {
      edited.erase(i * 3);
      model.erase(i * 3);
    }
    ASSERT_NO_FATAL_FAILURE(expect_same(edited, model));
    EXPECT_EQ(items(built), std::vector(in.begin(), in.end()));
  }
}

TEST(PMap, EqualityComparesContents) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> in;
  for (std::uint64_t i = 0; i < 5000; ++i) in.emplace_back(i, i);
  U64Map a = U64Map::from_sorted(in.begin(), in.end());
  U64Map b;  // another shape
  for (auto it = in.rbegin(); it != in.rend(); ++it) b.insert(it->first, it->second);
  U64Map c = a;  // shares everything but the edited path
  c.insert_or_assign(2500, 7);
  U64Map d = c;
  d.insert_or_assign(2500, 2500);
  U64Map e = a;
  e.erase(4999);
  const U64Map empty;

  struct Case {
    const U64Map* x;
    const U64Map* y;
    bool equal;
  };
  for (const Case& t : std::vector<Case>{{&a, &a, true},
                                         {&a, &b, true},
                                         {&a, &c, false},
                                         {&a, &d, true},
                                         {&b, &d, true},
                                         {&a, &e, false},
                                         {&e, &empty, false}}) {
    EXPECT_EQ(*t.x == *t.y, t.equal);
    EXPECT_EQ(*t.y == *t.x, t.equal);
  }
}

// Orders pointers by the value they point to, as an index of element pointers does.
struct ByPointee {
  using is_transparent = void;
  bool operator()(const std::uint64_t* a, const std::uint64_t* b) const { return *a < *b; }
  bool operator()(const std::uint64_t* a, std::uint64_t b) const { return *a < b; }
  bool operator()(std::uint64_t a, const std::uint64_t* b) const { return a < *b; }
};

TEST(PSet, IndexOfPointersSearchedByValue) {
  std::vector<std::uint64_t> elements(3000);
  for (std::size_t i = 0; i < elements.size(); ++i) elements[i] = i * 2;
  PSet<const std::uint64_t*, ByPointee> index;
  std::mt19937_64 rng(3);
  std::vector<const std::uint64_t*> order;
  for (const auto& e : elements) order.push_back(&e);
  std::ranges::shuffle(order, rng);
  for (const auto* p : order) ASSERT_TRUE(index.insert(p));
  EXPECT_FALSE(index.insert(&elements[10]));
  EXPECT_EQ(index.size(), elements.size());

  // Searched by a bare value through the transparent comparator, and by a predicate.
  auto it = index.lower_bound(std::uint64_t{101});
  ASSERT_NE(it, index.end());
  EXPECT_EQ(**it, 102u);
  auto pp = index.partition_point([](const std::uint64_t* p) { return *p / 1000 < 3; });
  EXPECT_EQ(**pp, 3000u);
  EXPECT_TRUE(std::ranges::is_sorted(index, {}, [](const std::uint64_t* p) { return *p; }));

  PSet<const std::uint64_t*, ByPointee> snapshot = index;
  auto t = index.transient();
  for (std::size_t i = 0; i < elements.size(); i += 2) ASSERT_TRUE(t.erase(&elements[i]));
  EXPECT_FALSE(t.contains(&elements[0]));
  index = std::move(t).persistent();
  EXPECT_EQ(index.size(), 1500u);
  EXPECT_EQ(**index.begin(), 2u);
  EXPECT_EQ(snapshot.size(), 3000u);
  EXPECT_EQ(**snapshot.begin(), 0u);
  EXPECT_NE(index.check_invariants(), 0u);

  std::vector<const std::uint64_t*> sorted;
  for (const auto& e : elements) sorted.push_back(&e);
  using Index = PSet<const std::uint64_t*, ByPointee>;
  EXPECT_TRUE(Index::from_sorted(sorted.begin(), sorted.end()) == snapshot);
}

// Words for pointer keys: exact, one word per 200 neighbours (runs of equal words across several
// leaves), and one word for all, where every search falls back to the keys.
struct ExactWord {
  std::uint64_t operator()(const std::uint64_t* p) const { return *p; }
};
struct CoarseWord {
  std::uint64_t operator()(const std::uint64_t* p) const { return *p / 200; }
};
struct ConstantWord {
  std::uint64_t operator()(const std::uint64_t*) const { return 7; }
};

// Against std::set with random inserts and erases; invariants include every stored word matching
// its key, in leaves and separators, after splits, merges and rebalancing.
template <class Summary>
void run_summary_model() {
  using Set = PSet<const std::uint64_t*, ByPointee, 16, Summary>;
  std::vector<std::uint64_t> elements(3000);
  for (std::size_t i = 0; i < elements.size(); ++i) elements[i] = i;
  std::mt19937_64 rng(11);
  Set s;
  std::set<std::uint64_t> model;
  std::vector<std::pair<Set, std::set<std::uint64_t>>> versions;
  for (int op = 0; op < 30000; ++op) {
    const std::uint64_t* p = &elements[rng() % elements.size()];
    if ((op / 5000) % 2 == 0 ? rng() % 4 != 0 : rng() % 4 == 0) {
      ASSERT_EQ(s.insert(p), model.insert(*p).second);
    } else {
      ASSERT_EQ(s.erase(p), model.erase(*p) == 1);
    }
    ASSERT_EQ(s.contains(p), model.contains(*p));
    if (op % 2000 == 0) versions.emplace_back(s, model);
  }
  versions.emplace_back(s, model);
  auto pointee = [](const std::uint64_t* p) { return *p; };
  for (const auto& [v, m] : versions) {
    ASSERT_NE(v.check_invariants(), 0u);
    ASSERT_TRUE(std::ranges::equal(v | std::views::transform(pointee), m));
    for (std::uint64_t x = 0; x < elements.size(); x += 7)
      ASSERT_EQ(v.contains(&elements[x]), m.contains(x));
  }
  std::vector<const std::uint64_t*> all;
  for (const auto& e : elements) all.push_back(&e);
  Set built = Set::from_sorted(all.begin(), all.end());
  ASSERT_NE(built.check_invariants(), 0u);
  auto t = built.transient();
  for (std::size_t i = 0; i < all.size(); i += 3) ASSERT_TRUE(t.erase(all[i]));
  built = std::move(t).persistent();
  ASSERT_NE(built.check_invariants(), 0u);
  EXPECT_FALSE(built.contains(all[300]));
  EXPECT_TRUE(built.contains(all[301]));
  EXPECT_EQ(**built.lower_bound(std::uint64_t{600}), 601u);
}

TEST(PSet, WordSearchMatchesTheModel) {
  run_summary_model<ExactWord>();
  run_summary_model<CoarseWord>();
  run_summary_model<ConstantWord>();
}

// Against std::set at the default inner fan-out and at the narrowest one, where 3000 keys make
// several inner levels that split and merge.
template <std::size_t InnerFanout>
void run_set_model() {
  using Set = PSet<std::string, std::less<std::string>, InnerFanout>;
  std::mt19937_64 rng(5);
  Set s;
  std::set<std::string> model;
  std::vector<std::pair<Set, std::set<std::string>>> versions;
  for (int op = 0; op < 20000; ++op) {
    std::string k = key_of(rng() % 3000, std::string());
    if ((op / 4000) % 2 == 0 ? rng() % 4 != 0 : rng() % 4 == 0) {
      ASSERT_EQ(s.insert(k), model.insert(k).second);
    } else {
      ASSERT_EQ(s.erase(k), model.erase(k) == 1);
    }
    if (op % 1000 == 0) versions.emplace_back(s, model);
  }
  versions.emplace_back(s, model);
  for (const auto& [v, m] : versions) {
    ASSERT_NE(v.check_invariants(), 0u);
    ASSERT_TRUE(std::ranges::equal(v, m));
  }
  EXPECT_GE(s.check_invariants(), 3u);  // inner nodes below the root
}

TEST(PSet, AgainstStdSet) { run_set_model<vornix_core::persistent_detail::kInnerFanout>(); }
TEST(PSet, AgainstStdSetNarrowInnerNodes) { run_set_model<vornix_core::persistent_detail::kMinCapacity>(); }

// Readers on other threads copy, walk and drop versions that the main thread keeps editing
// through its own copy.
TEST(PMap, SharedVersionsReadFromManyThreads) {
  U64Map base;
  for (std::uint64_t i = 0; i < 20000; ++i) base.insert_or_assign(i, i);
  const U64Map published = base;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&published] {
      for (int round = 0; round < 20; ++round) {
        U64Map mine = published;
        std::uint64_t sum = 0;
        for (const auto& [k, v] : mine) sum += v;
        EXPECT_EQ(sum, 20000u * 19999u / 2);
        EXPECT_EQ(*mine.find(round), static_cast<std::uint64_t>(round));
      }
    });
  }
  for (std::uint64_t i = 0; i < 20000; i += 3) base.insert_or_assign(i, 0);
  for (auto& t : readers) t.join();
  EXPECT_EQ(*published.find(3), 3u);
  EXPECT_EQ(*base.find(3), 0u);
}

}  // namespace
}  // namespace vornix_core
