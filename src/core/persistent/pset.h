// A persistent ordered set: the tree of PMap with the keys alone in its leaves, so an index of
// pointers costs a pointer per element plus node overhead.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "core/persistent/btree.h"

namespace vornix_core {

namespace persistent_detail {
template <class K>
struct SetSlot {
  static const K& key(const K& k) noexcept { return k; }
  static void assign(K&, K&&) noexcept {}
};
}  // namespace persistent_detail

// REQUIRES: K moves without throwing. InnerFanout: children per inner node; Summary: an
// order-keeping word stored beside each key, or void (see btree.h).
template <class K, class Compare = std::less<K>,
          std::size_t InnerFanout = persistent_detail::kInnerFanout, class Summary = void>
class PSet {
  using Tree = persistent_detail::BTree<K, K, persistent_detail::SetSlot<K>, Compare, InnerFanout,
                                        Summary>;

 public:
  using key_type = K;
  using value_type = K;
  // Dereferences to const K&; holds the tree it walks (see PMap::const_iterator).
  using const_iterator = typename Tree::Iter;
  using iterator = const_iterator;

  class Transient;

  PSet() noexcept = default;

  std::size_t size() const noexcept { return tree_.size(); }
  bool empty() const noexcept { return tree_.size() == 0; }
  bool contains(const K& key) const { return tree_.find(key) != nullptr; }

  // Returns whether the key was new; an equivalent key already present is kept.
  bool insert(K key) { return tree_.insert(std::move(key), false); }
  bool erase(const K& key) { return tree_.erase(key); }

  const_iterator begin() const noexcept { return tree_.begin(); }
  const_iterator end() const noexcept { return tree_.end(); }
  const_iterator lower_bound(const K& key) const { return tree_.seek(tree_.before(key)); }
  template <class Q>
    requires requires { typename Compare::is_transparent; }
  const_iterator lower_bound(const Q& key) const {
    return tree_.seek(tree_.before(key));
  }
  const_iterator upper_bound(const K& key) const { return tree_.upper_bound(key); }
  // The element with this key, or end().
  const_iterator find_iter(const K& key) const { return tree_.find_iter(key); }
  // The first key for which is_before fails; it must hold for a prefix of the keys in order.
  template <class Pred>
  const_iterator partition_point(Pred is_before) const {
    return tree_.seek(is_before);
  }

  Transient transient() const { return Transient(tree_); }

  // Builds from strictly ascending keys in O(n).
  template <class It, class Sentinel>
  static PSet from_sorted(It first, Sentinel last) {
    PSet s;
    s.tree_ = Tree::from_sorted(std::move(first), std::move(last));
    return s;
  }

  friend bool operator==(const PSet& a, const PSet& b) { return Tree::equal(a.tree_, b.tree_); }

  // Depth of the tree, or 0 when a structural invariant is broken. For tests.
  std::size_t check_invariants() const { return tree_.check_invariants(); }

 private:
  explicit PSet(Tree tree) noexcept : tree_(std::move(tree)) {}
  Tree tree_;
};

// Batch edits on one version; see PMap::Transient.
template <class K, class Compare, std::size_t InnerFanout, class Summary>
class PSet<K, Compare, InnerFanout, Summary>::Transient {
 public:
  Transient(Transient&&) noexcept = default;
  Transient& operator=(Transient&&) noexcept = default;

  std::size_t size() const noexcept { return tree_.size(); }
  bool contains(const K& key) const { return tree_.find(key) != nullptr; }
  bool insert(K key) { return tree_.insert(std::move(key), false); }
  bool erase(const K& key) { return tree_.erase(key); }

  PSet persistent() && { return PSet(std::move(tree_)); }

 private:
  friend class PSet;
  explicit Transient(const Tree& tree) noexcept : tree_(tree) {}
  Tree tree_;
};

}  // namespace vornix_core
