// The copy-on-write B+-tree behind PMap and PSet. Nodes are reference counted and shared between
// versions; an edit copies the nodes on its path that another version can reach and edits in place
// the ones this handle alone reaches, so a handle nobody shares (a transient, or a map that was
// never copied) edits without allocating.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/persistent/node.h"

namespace vornix_core::persistent_detail {

// Node sizes, chosen by bench/core/persistent_bench.cc: large enough that a million-element tree is
// three levels deep and iteration stays within a leaf, small enough that copying a node on a
// persistent edit stays cheap. A tree may take a smaller inner fan-out: copying an inner node
// touches the count of every child, so trees edited at many scattered places per version copy
// less with narrower inner nodes.
inline constexpr std::size_t kLeafBytes = 1024;
inline constexpr std::size_t kInnerFanout = 64;
// Fewest entries a full node may hold; below it a node is too small to be worth a level.
inline constexpr std::size_t kMinCapacity = 16;
// Deepest tree an iterator can walk; the tree's fill rules make deeper trees impossible (checked
// below against the number of elements a size_t can count).
inline constexpr std::size_t kMaxDepth = 24;

// ---- Nodes -------------------------------------------------------------------------------------

struct Node : RefCounted {
  std::uint16_t count = 0;
  bool leaf;
  explicit Node(bool is_leaf) noexcept : leaf(is_leaf) {}
};

// Traits give the slot layout: SlotTraits::key(slot) is the ordering key, SlotTraits::assign(dst,
// src) replaces the payload of an equal-keyed slot. Summary, when not void, maps a key to a word
// that never orders two keys against Compare (a smaller word means a smaller key; equal words
// decide nothing). Every node keeps the word of each key beside it, so a search for a key compares
// words and reads the keys themselves, each a likely miss when keys are pointers, only where the
// words tie. Leaves then hold fewer slots, so that copying one on an edit costs no more.
template <class K, class Slot, class SlotTraits, class Compare,
          std::size_t InnerFanout = kInnerFanout, class Summary = void>
class BTree {
 public:
  static constexpr bool kSummed = !std::is_void_v<Summary>;
  static constexpr std::size_t kLeafCap =
      std::clamp<std::size_t>(kLeafBytes / (sizeof(Slot) + (kSummed ? sizeof(std::uint64_t) : 0)),
                               kMinCapacity, 1024);
  static constexpr std::size_t kInnerCap = InnerFanout;
  static constexpr std::size_t kLeafMin = kLeafCap / 2;
  static constexpr std::size_t kInnerMin = kInnerCap / 2;
  // A bulk build leaves room in each node, so the first inserts after it do not split every
  // node they reach.
  static constexpr std::size_t kLeafBuildFill = kLeafCap * 7 / 8;
  static constexpr std::size_t kInnerBuildFill = kInnerCap * 7 / 8;
  static_assert(kInnerCap >= kMinCapacity && kInnerCap <= 255, "child index is one byte");
  static_assert(std::is_nothrow_move_constructible_v<Slot> && std::is_nothrow_move_constructible_v<K>,
                "nodes relocate elements with moves that must not fail");

  struct NoSums {};
  template <std::size_t N>
  struct Sums {
    std::uint64_t v[N];
  };
  struct Leaf : Node {
    Leaf() noexcept : Node(true) {}
    RawArray<Slot, kLeafCap> raw;
    [[no_unique_address]] std::conditional_t<kSummed, Sums<kLeafCap>, NoSums> sums;
    Slot* slots() noexcept { return raw.data(); }
    const Slot* slots() const noexcept { return raw.data(); }
  };
  // keys()[i] is the largest key under child[i], always a key present in the tree, so keys that
  // refer to outside objects are never compared after their element is gone.
  struct Inner : Node {
    Inner() noexcept : Node(false) {}
    Node* child[kInnerCap];
    RawArray<K, kInnerCap> raw;
    [[no_unique_address]] std::conditional_t<kSummed, Sums<kInnerCap>, NoSums> sums;
    K* keys() noexcept { return raw.data(); }
    const K* keys() const noexcept { return raw.data(); }
  };
  static std::uint64_t summary_of(const K& k) noexcept {
    if constexpr (kSummed) return Summary{}(k);
    else return 0;
  }
  // Word operations that vanish without a summary; they mirror the moves of the keys.
  template <class N>
  static void sum_set(N* in, std::size_t i, std::uint64_t w) noexcept {
    if constexpr (kSummed) in->sums.v[i] = w;
  }
  template <class N>
  static void sum_copy(const N* from, std::size_t i, N* to, std::size_t j, std::size_t n) noexcept {
    if constexpr (kSummed)
      if (n) std::memmove(to->sums.v + j, from->sums.v + i, n * sizeof(std::uint64_t));
  }
  static std::uint64_t max_sum(const Node* n) noexcept {
    if constexpr (kSummed) {
      if (n->leaf) return as_leaf(n)->sums.v[n->count - 1];
      return as_inner(n)->sums.v[n->count - 1];
    } else {
      return 0;
    }
  }
  // Sets separator i of m to the largest key under child c.
  static void set_sep(Inner* m, std::size_t i, const Node* c) noexcept {
    m->keys()[i] = max_key(c);
    sum_set(m, i, max_sum(c));
  }

  static Leaf* as_leaf(Node* n) noexcept { return static_cast<Leaf*>(n); }
  static const Leaf* as_leaf(const Node* n) noexcept { return static_cast<const Leaf*>(n); }
  static Inner* as_inner(Node* n) noexcept { return static_cast<Inner*>(n); }
  static const Inner* as_inner(const Node* n) noexcept { return static_cast<const Inner*>(n); }

  static void release(Node* n) noexcept {
    if (!n || !drop_last(n)) return;
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      std::destroy_n(l->slots(), l->count);
      delete l;
    } else {
      Inner* in = as_inner(n);
      for (std::size_t i = 0; i < in->count; ++i) __builtin_prefetch(in->child[i], 1);
      for (std::size_t i = 0; i < in->count; ++i) release(in->child[i]);
      std::destroy_n(in->keys(), in->count);
      delete in;
    }
  }

  static const K& max_key(const Node* n) noexcept {
    if (n->leaf) return SlotTraits::key(as_leaf(n)->slots()[n->count - 1]);
    return as_inner(n)->keys()[n->count - 1];
  }

  // First index in [0, n) whose key is not before: is_before must hold for a prefix of the keys.
  // Pointer keys are usually compared through what they point at, one dependent miss per step
  // in a large tree; fetching the first three steps' candidates at once overlaps those misses.
  template <class T, class KeyFn, class Pred>
  static std::size_t first_not(const T* a, std::size_t n, KeyFn key, Pred& is_before) {
    std::size_t lo = 0;
    if constexpr (std::is_pointer_v<K>) {
      if (n >= 8)
        for (std::size_t j = 1; j < 8; ++j) __builtin_prefetch(key(a[n * j / 8]));
    }
    while (n > 0) {
      std::size_t half = n / 2;
      if (is_before(key(a[lo + half]))) {
        lo += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    return lo;
  }
  static const K& inner_key(const K& k) noexcept { return k; }
  static const K& slot_key(const Slot& s) noexcept { return SlotTraits::key(s); }

  // first_not over an inner node for the query key q, whose word is w: the words narrow the
  // search to the separators that tie with w before any key is read.
  template <class Pred>
  static std::size_t inner_first_not(const Inner* in, std::uint64_t w, Pred& is_before) {
    if constexpr (kSummed) {
      const std::uint64_t* s = in->sums.v;
      std::size_t lo = std::lower_bound(s, s + in->count, w) - s;
      std::size_t hi = std::upper_bound(s + lo, s + in->count, w) - s;
      return lo + first_not(in->keys() + lo, hi - lo, inner_key, is_before);
    } else {
      (void)w;
      return first_not(in->keys(), in->count, inner_key, is_before);
    }
  }
  // The same over a leaf; its words are fetched whole first, so their misses overlap.
  template <class Pred>
  static std::size_t leaf_first_not(const Leaf* l, std::uint64_t w, Pred& is_before) {
    if constexpr (kSummed) {
      const std::uint64_t* s = l->sums.v;
      for (std::size_t j = 0; j < l->count; j += 8) __builtin_prefetch(s + j);
      std::size_t lo = std::lower_bound(s, s + l->count, w) - s;
      std::size_t hi = std::upper_bound(s + lo, s + l->count, w) - s;
      return lo + first_not(l->slots() + lo, hi - lo, slot_key, is_before);
    } else {
      (void)w;
      return first_not(l->slots(), l->count, slot_key, is_before);
    }
  }

  // ---- Handle ----------------------------------------------------------------------------------

  BTree() noexcept = default;
  BTree(const BTree& o) noexcept : root_(o.root_), size_(o.size_) {
    if (root_) retain(root_);
  }
  BTree(BTree&& o) noexcept : root_(std::exchange(o.root_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  BTree& operator=(const BTree& o) noexcept {
    BTree copy(o);
    swap(copy);
    return *this;
  }
  BTree& operator=(BTree&& o) noexcept {
    BTree moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~BTree() { release(root_); }
  void swap(BTree& o) noexcept {
    std::swap(root_, o.root_);
    std::swap(size_, o.size_);
  }

  std::size_t size() const noexcept { return size_; }
  const Node* root() const noexcept { return root_; }

  template <class Q>
  auto before(const Q& q) const {
    return [this, &q](const K& x) { return cmp_(x, q); };
  }

  // The slot with a key equivalent to q, or nullptr.
  template <class Q>
  const Slot* find(const Q& q) const {
    const Node* n = root_;
    if (!n) return nullptr;
    auto is_before = before(q);
    constexpr bool kWords = kSummed && std::is_same_v<Q, K>;
    std::uint64_t w = 0;
    if constexpr (kWords) w = summary_of(q);
    while (!n->leaf) {
      const Inner* in = as_inner(n);
      std::size_t i;
      if constexpr (kWords) i = inner_first_not(in, w, is_before);
      else i = first_not(in->keys(), in->count, inner_key, is_before);
      if (i == in->count) return nullptr;
      n = in->child[i];
    }
    const Leaf* l = as_leaf(n);
    std::size_t pos;
    if constexpr (kWords) pos = leaf_first_not(l, w, is_before);
    else pos = first_not(l->slots(), l->count, slot_key, is_before);
    if (pos == l->count || cmp_(q, SlotTraits::key(l->slots()[pos]))) return nullptr;
    return l->slots() + pos;
  }
  // Inserts slot; with assign, an existing equal key gets slot's payload. Returns whether the
  // key was new.
  bool insert(Slot&& slot, bool assign) {
    if (!root_) {
      Leaf* l = new Leaf;
      sum_set(l, 0, summary_of(SlotTraits::key(slot)));
      std::construct_at(l->slots(), std::move(slot));
      l->count = 1;
      root_ = l;
      size_ = 1;
      return true;
    }
    Edit e;
    const std::uint64_t w = summary_of(SlotTraits::key(slot));
    Outcome out = insert_rec(root_, unique(root_), slot, assign, w, e);
    if (out == Outcome::unchanged) return false;
    if (e.node != root_) {
      release(root_);
      root_ = e.node;
    }
    if (e.split) {
      Inner* r = new Inner;
      std::construct_at(r->keys(), max_key(e.node));
      std::construct_at(r->keys() + 1, max_key(e.split));
      sum_set(r, 0, max_sum(e.node));
      sum_set(r, 1, max_sum(e.split));
      r->child[0] = e.node;
      r->child[1] = e.split;
      r->count = 2;
      root_ = r;
    }
    if (out == Outcome::inserted) ++size_;
    return out == Outcome::inserted;
  }

  bool erase(const K& key) {
    if (!root_) return false;
    Node* node = nullptr;
    bool max_changed = false;
    if (!erase_rec(root_, unique(root_), key, summary_of(key), node, max_changed)) return false;
    if (node != root_) {
      release(root_);
      root_ = node;
    }
    --size_;
    if (root_->count == 0) {  // the last element left a root leaf
      release(root_);
      root_ = nullptr;
    } else if (!root_->leaf && root_->count == 1) {
      Inner* old = as_inner(root_);
      Node* only = old->child[0];
      retain(only);
      root_ = only;
      release(old);
    }
    return true;
  }

  // ---- Iteration -------------------------------------------------------------------------------

  // Holds a reference to the root it walks, so the tree outlives the map handle it came from. The
  // path is kept as child indices only and the nodes above the leaf are found again from the
  // root when the walk leaves a leaf.
  class Iter {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::forward_iterator_tag;
    using value_type = Slot;
    using difference_type = std::ptrdiff_t;
    using reference = const Slot&;
    using pointer = const Slot*;

    Iter() noexcept = default;
    Iter(const Iter& o) noexcept : root_(o.root_), leaf_(o.leaf_), pos_(o.pos_), depth_(o.depth_) {
      std::copy_n(o.idx_, depth_, idx_);
      if (root_) retain(root_);
    }
    Iter(Iter&& o) noexcept : root_(o.root_), leaf_(o.leaf_), pos_(o.pos_), depth_(o.depth_) {
      std::copy_n(o.idx_, depth_, idx_);
      o.root_ = nullptr;
      o.leaf_ = nullptr;
      o.pos_ = 0;
    }
    Iter& operator=(const Iter& o) noexcept {
      if (o.root_) retain(o.root_);
      release(root_);
      root_ = o.root_;
      leaf_ = o.leaf_;
      pos_ = o.pos_;
      depth_ = o.depth_;
      std::copy_n(o.idx_, depth_, idx_);
      return *this;
    }
    Iter& operator=(Iter&& o) noexcept {
      if (this != &o) {
        release(root_);
        root_ = std::exchange(o.root_, nullptr);
        leaf_ = std::exchange(o.leaf_, nullptr);
        pos_ = std::exchange(o.pos_, 0);
        depth_ = o.depth_;
        std::copy_n(o.idx_, depth_, idx_);
      }
      return *this;
    }
    ~Iter() { release(root_); }

    reference operator*() const noexcept { return leaf_->slots()[pos_]; }
    pointer operator->() const noexcept { return leaf_->slots() + pos_; }
    Iter& operator++() noexcept {
      if (++pos_ < leaf_->count) return *this;
      advance_from(static_cast<int>(depth_) - 1);
      return *this;
    }
    Iter operator++(int) noexcept {
      Iter old(*this);
      ++*this;
      return old;
    }
    // Iterators over one version compare by position; the end compares equal to every end.
    friend bool operator==(const Iter& a, const Iter& b) noexcept {
      return a.leaf_ == b.leaf_ && a.pos_ == b.pos_;
    }

   private:
    friend class BTree;

    // Starts at the given leaf position; path holds the child index taken at each inner level.
    Iter(Node* root, const Leaf* leaf, std::size_t pos, const std::uint8_t* path, std::size_t depth)
        noexcept
        : root_(root), leaf_(leaf), pos_(static_cast<std::uint16_t>(pos)),
          depth_(static_cast<std::uint8_t>(depth)) {
      std::copy_n(path, depth, idx_);
      retain(root_);
    }

    // The inner node at `level` on the current path (0 is the root).
    const Inner* inner_at(int level) const noexcept {
      const Node* n = root_;
      for (int l = 0; l < level; ++l) n = as_inner(n)->child[idx_[l]];
      return as_inner(n);
    }

    // Moves to the first element after the subtree entered from inner level `level`: the next
    // leaf for level depth - 1, the end for level -1.
    void advance_from(int level) noexcept {
      const Inner* nodes[kMaxDepth];
      if (level >= 0) {
        nodes[0] = as_inner(root_);
        for (int l = 1; l <= level; ++l) nodes[l] = as_inner(nodes[l - 1]->child[idx_[l - 1]]);
      }
      for (; level >= 0; --level) {
        if (++idx_[level] < nodes[level]->count) {
          const Node* n = nodes[level]->child[idx_[level]];
          for (int l = level + 1; !n->leaf; ++l) {
            idx_[l] = 0;
            n = as_inner(n)->child[0];
          }
          leaf_ = as_leaf(n);
          pos_ = 0;
          return;
        }
      }
      release(std::exchange(root_, nullptr));
      leaf_ = nullptr;
      pos_ = 0;
      depth_ = 0;
    }

    Node* root_ = nullptr;
    const Leaf* leaf_ = nullptr;
    std::uint16_t pos_ = 0;
    std::uint8_t depth_ = 0;
    std::uint8_t idx_[kMaxDepth];
  };

  Iter begin() const noexcept {
    return seek([](const K&) { return false; });
  }
  Iter end() const noexcept { return Iter(); }
  // The first element whose key is after `key`.
  Iter upper_bound(const K& key) const {
    return seek([&](const K& x) { return !cmp_(key, x); });
  }
  // The element with this key, or end().
  Iter find_iter(const K& key) const {
    Iter it = seek(before(key));
    if (it != end() && cmp_(key, SlotTraits::key(*it))) return end();
    return it;
  }

  // The first element whose key is not before: is_before must hold for a prefix of the order.
  template <class Pred>
  Iter seek(Pred is_before) const {
    if (!root_) return Iter();
    std::uint8_t path[kMaxDepth];
    std::size_t depth = 0;
    const Node* n = root_;
    while (!n->leaf) {
      const Inner* in = as_inner(n);
      std::size_t i = first_not(in->keys(), in->count, inner_key, is_before);
      if (i == in->count) return Iter();  // only at the root: every key is before
      path[depth++] = static_cast<std::uint8_t>(i);
      n = in->child[i];
    }
    const Leaf* l = as_leaf(n);
    std::size_t pos = first_not(l->slots(), l->count, slot_key, is_before);
    if (pos == l->count) return Iter();  // only for a root leaf
    return Iter(root_, l, pos, path, depth);
  }

  // ---- Equality --------------------------------------------------------------------------------

  // Walks both in order. Where both stand at the same place in one shared node, the rest of that
  // node is the same in both and is skipped whole.
  static bool equal(const BTree& a, const BTree& b) {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    Iter x = a.begin();
    Iter y = b.begin();
    while (x.leaf_) {
      if (x.leaf_ == y.leaf_ && x.pos_ == y.pos_) {
        // h: how many shared inner nodes enclose the shared leaf.
        int h = 0;
        while (h < x.depth_ && h < y.depth_ &&
               x.inner_at(x.depth_ - 1 - h) == y.inner_at(y.depth_ - 1 - h))
          ++h;
        x.advance_from(x.depth_ - 1 - h);
        y.advance_from(y.depth_ - 1 - h);
        continue;
      }
      if (!(*x == *y)) return false;
      ++x;
      ++y;
    }
    return true;
  }

  // ---- Bulk build --------------------------------------------------------------------------------

  // Builds from slots in strictly ascending key order: leaves filled to kLeafBuildFill, then each
  // inner level with children spread evenly, bottom-up.
  template <class It, class Sentinel>
  static BTree from_sorted(It first, Sentinel last) {
    std::vector<Node*> level;
    std::vector<Node*> up;
    struct Guard {  // releases what was built when a copy throws
      std::vector<Node*>& a;
      std::vector<Node*>& b;
      ~Guard() {
        for (Node* n : a) release(n);
        for (Node* n : b) release(n);
      }
    } guard{level, up};
    BTree t;
    Leaf* cur = nullptr;
    for (; first != last; ++first) {
      if (!cur || cur->count == kLeafBuildFill) {
        level.push_back(nullptr);
        cur = new Leaf;
        level.back() = cur;
      }
      std::construct_at(cur->slots() + cur->count, *first);
      sum_set(cur, cur->count, summary_of(SlotTraits::key(cur->slots()[cur->count])));
      ++cur->count;
      ++t.size_;
      assert(cur->count == 1 ? level.size() == 1 ||
                                   t.cmp_(max_key(level[level.size() - 2]), SlotTraits::key(cur->slots()[0]))
                             : t.cmp_(SlotTraits::key(cur->slots()[cur->count - 2]),
                                      SlotTraits::key(cur->slots()[cur->count - 1])));
    }
    if (level.empty()) return t;
    // A short last leaf joins its neighbour when both fit in one leaf, or else takes entries from
    // it until both hold at least the minimum.
    if (level.size() > 1 && cur->count < kLeafMin) {
      Leaf* prev = as_leaf(level[level.size() - 2]);
      if (prev->count + cur->count <= kLeafCap) {
        relocate_n(cur->slots(), cur->count, prev->slots() + prev->count);
        sum_copy(cur, 0, prev, prev->count, cur->count);
        prev->count = static_cast<std::uint16_t>(prev->count + cur->count);
        cur->count = 0;
        release(cur);
        level.pop_back();
      } else {
        std::size_t move = (prev->count + cur->count) / 2 - cur->count;
        shift_right(cur->slots(), cur->count, 0, move);
        relocate_n(prev->slots() + prev->count - move, move, cur->slots());
        sum_copy(cur, 0, cur, move, cur->count);
        sum_copy(prev, prev->count - move, cur, 0, move);
        prev->count = static_cast<std::uint16_t>(prev->count - move);
        cur->count = static_cast<std::uint16_t>(cur->count + move);
      }
    }
    while (level.size() > 1) {
      std::size_t groups = (level.size() + kInnerBuildFill - 1) / kInnerBuildFill;
      // Fewer, fuller groups where an even spread would leave some below the minimum.
      if (groups > 1) groups = std::min(groups, level.size() / kInnerMin);
      up.clear();
      up.reserve(groups);
      std::size_t at = 0;
      for (std::size_t g = 0; g < groups; ++g) {
        std::size_t take = level.size() / groups + (g < level.size() % groups ? 1 : 0);
        Inner* in = new Inner;
        up.push_back(in);
        for (std::size_t j = 0; j < take; ++j) {
          std::construct_at(in->keys() + j, max_key(level[at]));
          sum_set(in, j, max_sum(level[at]));
          in->child[j] = std::exchange(level[at], nullptr);
          ++in->count;
          ++at;
        }
      }
      level.swap(up);
    }
    up.clear();
    t.root_ = level[0];
    level.clear();
    return t;
  }

  // Every non-root node holds at least half its capacity; returns the depth, or 0 when an
  // invariant fails. For tests.
  std::size_t check_invariants() const {
    if (!root_) return size_ == 0 ? 1 : 0;
    std::size_t count = 0;
    std::size_t depth = check_node(root_, true, count);
    return count == size_ ? depth : 0;
  }

 private:
  enum class Outcome { unchanged, assigned, inserted };
  struct Edit {
    Node* node = nullptr;   // the subtree after the edit (the same node when edited in place)
    Node* split = nullptr;  // its new right sibling when it split
    bool max_changed = false;
  };

  static Leaf* clone_leaf(const Leaf* l) {
    Leaf* c = new Leaf;
    try {
      std::uninitialized_copy_n(l->slots(), l->count, c->slots());
    } catch (...) {
      delete c;
      throw;
    }
    sum_copy(l, 0, c, 0, l->count);
    c->count = l->count;
    return c;
  }
  static Inner* clone_inner(const Inner* in) {
    // Each increment below is a locked instruction that waits for its line; fetching the
    // children's headers first lets their misses overlap instead of queueing one by one.
    for (std::size_t i = 0; i < in->count; ++i) __builtin_prefetch(in->child[i], 1);
    Inner* c = new Inner;
    try {
      std::uninitialized_copy_n(in->keys(), in->count, c->keys());
    } catch (...) {
      delete c;
      throw;
    }
    sum_copy(in, 0, c, 0, in->count);
    for (std::size_t i = 0; i < in->count; ++i) {
      c->child[i] = in->child[i];
      retain(c->child[i]);
    }
    c->count = in->count;
    return c;
  }
  static Node* clone(const Node* n) {
    if (n->leaf) return clone_leaf(as_leaf(n));
    return clone_inner(as_inner(n));
  }

  // Replaces child i of the editable node m by `replacement` when it differs.
  static void set_child(Inner* m, std::size_t i, Node* replacement) noexcept {
    if (m->child[i] == replacement) return;
    release(m->child[i]);
    m->child[i] = replacement;
  }

  // Puts (key, child) at position pos of the editable node m; returns the new right sibling when
  // m was full and split.
  static Inner* inner_insert(Inner* m, std::size_t pos, K&& key, std::uint64_t w, Node* child) {
    Inner* right = nullptr;
    Inner* target = m;
    if (m->count == kInnerCap) {
      right = new Inner;
      std::size_t half = kInnerCap / 2;
      relocate_n(m->keys() + half, kInnerCap - half, right->keys());
      sum_copy(m, half, right, 0, kInnerCap - half);
      std::copy_n(m->child + half, kInnerCap - half, right->child);
      right->count = static_cast<std::uint16_t>(kInnerCap - half);
      m->count = static_cast<std::uint16_t>(half);
      if (pos > half) {
        target = right;
        pos -= half;
      }
    }
    insert_at(target->keys(), target->count, pos, std::move(key));
    sum_copy(target, pos, target, pos + 1, target->count - pos);
    sum_set(target, pos, w);
    std::copy_backward(target->child + pos, target->child + target->count,
                       target->child + target->count + 1);
    target->child[pos] = child;
    ++target->count;
    return right;
  }

  Outcome insert_rec(Node* n, bool owned, Slot& slot, bool assign, std::uint64_t w, Edit& e) {
    const K& key = SlotTraits::key(slot);
    auto is_before = before(key);
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      std::size_t pos = leaf_first_not(l, w, is_before);
      bool found = pos < l->count && !cmp_(key, SlotTraits::key(l->slots()[pos]));
      if (found && !assign) return Outcome::unchanged;
      Leaf* m = owned ? l : clone_leaf(l);
      if (found) {
        SlotTraits::assign(m->slots()[pos], std::move(slot));
        e = {m, nullptr, false};
        return Outcome::assigned;
      }
      bool at_end = pos == m->count;
      Leaf* right = nullptr;
      Leaf* target = m;
      if (m->count == kLeafCap) {
        right = new Leaf;
        std::size_t half = kLeafCap / 2;
        relocate_n(m->slots() + half, kLeafCap - half, right->slots());
        sum_copy(m, half, right, 0, kLeafCap - half);
        right->count = static_cast<std::uint16_t>(kLeafCap - half);
        m->count = static_cast<std::uint16_t>(half);
        if (pos > half) {
          target = right;
          pos -= half;
        }
      }
      insert_at(target->slots(), target->count, pos, std::move(slot));
      sum_copy(target, pos, target, pos + 1, target->count - pos);
      sum_set(target, pos, w);
      ++target->count;
      e = {m, right, at_end};
      return Outcome::inserted;
    }
    Inner* in = as_inner(n);
    std::size_t i = inner_first_not(in, w, is_before);
    if (i == in->count) i = in->count - 1;  // beyond the largest key: the last child grows
    Node* c = in->child[i];
    Edit sub;
    Outcome out = insert_rec(c, owned && unique(c), slot, assign, w, sub);
    if (out == Outcome::unchanged) return out;
    if (sub.node == c && !sub.split && !sub.max_changed) {
      e = {n, nullptr, false};
      return out;
    }
    Inner* m = owned ? in : clone_inner(in);
    set_child(m, i, sub.node);
    bool was_last = i + 1 == m->count;
    Inner* right = nullptr;
    if (sub.split) {
      set_sep(m, i, sub.node);
      right = inner_insert(m, i + 1, K(max_key(sub.split)), max_sum(sub.split), sub.split);
    } else if (sub.max_changed) {
      set_sep(m, i, sub.node);
    }
    e = {m, right, sub.max_changed && was_last};
    return out;
  }

  bool erase_rec(Node* n, bool owned, const K& key, std::uint64_t w, Node*& out,
                 bool& max_changed) {
    auto is_before = before(key);
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      std::size_t pos = leaf_first_not(l, w, is_before);
      if (pos == l->count || cmp_(key, SlotTraits::key(l->slots()[pos]))) return false;
      Leaf* m = owned ? l : clone_leaf(l);
      erase_at(m->slots(), m->count, pos);
      sum_copy(m, pos + 1, m, pos, m->count - pos - 1);
      --m->count;
      max_changed = pos == m->count;
      out = m;
      return true;
    }
    Inner* in = as_inner(n);
    std::size_t i = inner_first_not(in, w, is_before);
    if (i == in->count) return false;
    Node* c = in->child[i];
    Node* sub = nullptr;
    bool sub_max_changed = false;
    if (!erase_rec(c, owned && unique(c), key, w, sub, sub_max_changed)) return false;
    Inner* m = owned ? in : clone_inner(in);
    set_child(m, i, sub);
    bool was_last = i + 1 == m->count;
    if (sub->count < (sub->leaf ? kLeafMin : kInnerMin)) {
      rebalance(m, i);
    } else if (sub_max_changed) {
      set_sep(m, i, sub);
    }
    max_changed = sub_max_changed && was_last;
    out = m;
    return true;
  }

  // Child i of the editable node m has fallen below the minimum: merge it with a neighbour, or
  // even the two out when together they would overflow.
  static void rebalance(Inner* m, std::size_t i) {
    std::size_t left = i > 0 ? i - 1 : i;
    std::size_t right = left + 1;
    std::size_t other = i == left ? right : left;
    if (!unique(m->child[other])) set_child(m, other, clone(m->child[other]));
    Node* a = m->child[left];
    Node* b = m->child[right];
    std::size_t cap = a->leaf ? kLeafCap : kInnerCap;
    std::size_t na = a->count;
    std::size_t nb = b->count;
    if (na + nb <= cap) {
      move_entries_back(a, b, nb);
      // b is now empty: drop it and its key.
      release(b);
      erase_at(m->keys(), m->count, right);
      sum_copy(m, right + 1, m, right, m->count - right - 1);
      std::copy(m->child + right + 1, m->child + m->count, m->child + right);
      --m->count;
      set_sep(m, left, a);
      return;
    }
    std::size_t target = (na + nb) / 2;
    if (na > target) {
      move_entries_forward(a, b, na - target);
    } else {
      move_entries_back(a, b, target - na);
    }
    set_sep(m, left, a);
    set_sep(m, right, b);
  }

  // Moves the first k entries of b to the end of a (its left neighbour).
  static void move_entries_back(Node* a, Node* b, std::size_t k) noexcept {
    std::size_t na = a->count;
    std::size_t nb = b->count;
    if (a->leaf) {
      relocate_n(as_leaf(b)->slots(), k, as_leaf(a)->slots() + na);
      shift_left(as_leaf(b)->slots(), nb, 0, k);
      sum_copy(as_leaf(b), 0, as_leaf(a), na, k);
      sum_copy(as_leaf(b), k, as_leaf(b), 0, nb - k);
    } else {
      Inner* ia = as_inner(a);
      Inner* ib = as_inner(b);
      relocate_n(ib->keys(), k, ia->keys() + na);
      shift_left(ib->keys(), nb, 0, k);
      sum_copy(ib, 0, ia, na, k);
      sum_copy(ib, k, ib, 0, nb - k);
      std::copy_n(ib->child, k, ia->child + na);
      std::copy(ib->child + k, ib->child + nb, ib->child);
    }
    a->count = static_cast<std::uint16_t>(na + k);
    b->count = static_cast<std::uint16_t>(nb - k);
  }

  // Moves the last k entries of a to the front of b (its right neighbour).
  static void move_entries_forward(Node* a, Node* b, std::size_t k) noexcept {
    std::size_t na = a->count;
    std::size_t nb = b->count;
    if (a->leaf) {
      shift_right(as_leaf(b)->slots(), nb, 0, k);
      relocate_n(as_leaf(a)->slots() + na - k, k, as_leaf(b)->slots());
      sum_copy(as_leaf(b), 0, as_leaf(b), k, nb);
      sum_copy(as_leaf(a), na - k, as_leaf(b), 0, k);
    } else {
      Inner* ia = as_inner(a);
      Inner* ib = as_inner(b);
      shift_right(ib->keys(), nb, 0, k);
      relocate_n(ia->keys() + na - k, k, ib->keys());
      sum_copy(ib, 0, ib, k, nb);
      sum_copy(ia, na - k, ib, 0, k);
      std::copy_backward(ib->child, ib->child + nb, ib->child + nb + k);
      std::copy_n(ia->child + na - k, k, ib->child);
    }
    a->count = static_cast<std::uint16_t>(na - k);
    b->count = static_cast<std::uint16_t>(nb + k);
  }

  std::size_t check_node(const Node* n, bool is_root, std::size_t& count) const {
    std::size_t min = n->leaf ? kLeafMin : kInnerMin;
    if (n->count == 0 || (!is_root && n->count < min) || (is_root && !n->leaf && n->count < 2))
      return 0;
    if (n->leaf) {
      const Leaf* l = as_leaf(n);
      for (std::size_t j = 1; j < l->count; ++j)
        if (!cmp_(SlotTraits::key(l->slots()[j - 1]), SlotTraits::key(l->slots()[j]))) return 0;
      if constexpr (kSummed)
        for (std::size_t j = 0; j < l->count; ++j)
          if (l->sums.v[j] != summary_of(SlotTraits::key(l->slots()[j]))) return 0;
      count += l->count;
      return 1;
    }
    const Inner* in = as_inner(n);
    std::size_t depth = 0;
    for (std::size_t j = 0; j < in->count; ++j) {
      const Node* c = in->child[j];
      std::size_t d = check_node(c, false, count);
      if (d == 0 || (depth != 0 && d != depth)) return 0;
      depth = d;
      const K& mk = max_key(c);
      if (cmp_(mk, in->keys()[j]) || cmp_(in->keys()[j], mk)) return 0;
      if constexpr (kSummed)
        if (in->sums.v[j] != summary_of(in->keys()[j])) return 0;
      if (j > 0 && !cmp_(in->keys()[j - 1], in->keys()[j])) return 0;
    }
    return depth + 1;
  }

  // Fewest elements a tree of the given depth can hold, saturating at the size_t maximum.
  static constexpr std::size_t min_elements(std::size_t depth) {
    std::size_t n = 2 * kLeafMin;  // a root with two minimal leaf children
    for (std::size_t d = 2; d < depth; ++d) {
      if (n > std::numeric_limits<std::size_t>::max() / kInnerMin)
        return std::numeric_limits<std::size_t>::max();
      n *= kInnerMin;
    }
    return n;
  }
  static_assert(min_elements(kMaxDepth + 1) == std::numeric_limits<std::size_t>::max(),
                "a tree deeper than kMaxDepth must be impossible");

  Node* root_ = nullptr;
  std::size_t size_ = 0;
  [[no_unique_address]] Compare cmp_{};
};

}  // namespace vornix_core::persistent_detail
