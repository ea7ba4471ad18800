// A persistent ordered map: copying is O(1) and shares every node; an edit changes only the
// handle it is made through. Versions may be read from many threads at once; one handle is not
// synchronised.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "core/persistent/btree.h"

namespace vornix_core {

namespace persistent_detail {
template <class K, class V>
struct MapSlot {
  static const K& key(const std::pair<K, V>& s) noexcept { return s.first; }
  static void assign(std::pair<K, V>& dst, std::pair<K, V>&& src) { dst.second = std::move(src.second); }
};
}  // namespace persistent_detail

// REQUIRES: K and V move without throwing. A copy of K or V that throws during an edit may leave
// the handle's version unusable (other versions are never affected).
template <class K, class V, class Compare = std::less<K>>
class PMap {
  using Tree = persistent_detail::BTree<K, std::pair<K, V>, persistent_detail::MapSlot<K, V>, Compare>;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  // Dereferences to const std::pair<K, V>&. A forward iterator that holds the tree it walks: it
  // stays valid after the map it came from is changed or destroyed.
  using const_iterator = typename Tree::Iter;
  using iterator = const_iterator;

  class Transient;

  PMap() noexcept = default;

  std::size_t size() const noexcept { return tree_.size(); }
  bool empty() const noexcept { return tree_.size() == 0; }

  // Valid until the next edit of this handle.
  const V* find(const K& key) const {
    const value_type* s = tree_.find(key);
    return s ? &s->second : nullptr;
  }
  bool contains(const K& key) const { return tree_.find(key) != nullptr; }

  // Replaces the value of an existing key.
  void insert_or_assign(K key, V value) { tree_.insert(value_type(std::move(key), std::move(value)), true); }
  // Keeps the value of an existing key; returns whether the key was new.
  bool insert(K key, V value) { return tree_.insert(value_type(std::move(key), std::move(value)), false); }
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
  // The first element whose key is not before, as std::partition_point: is_before(key) must hold
  // for a prefix of the keys in order (say, those below a key prefix) and fail for the rest.
  template <class Pred>
  const_iterator partition_point(Pred is_before) const {
    return tree_.seek(is_before);
  }

  Transient transient() const { return Transient(tree_); }

  // Builds from pairs in strictly ascending key order in O(n).
  template <class It, class Sentinel>
  static PMap from_sorted(It first, Sentinel last) {
    PMap m;
    m.tree_ = Tree::from_sorted(std::move(first), std::move(last));
    return m;
  }

  // Same size and equal pairs in order; subtrees the two versions share are not compared.
  friend bool operator==(const PMap& a, const PMap& b) { return Tree::equal(a.tree_, b.tree_); }

  // Depth of the tree, or 0 when a structural invariant is broken. For tests.
  std::size_t check_invariants() const { return tree_.check_invariants(); }

 private:
  explicit PMap(Tree tree) noexcept : tree_(std::move(tree)) {}
  Tree tree_;
};

// A batch of edits on one version: it copies each shared node once, then edits its own copies in
// place. The version it came from is unchanged.
template <class K, class V, class Compare>
class PMap<K, V, Compare>::Transient {
 public:
  Transient(Transient&&) noexcept = default;
  Transient& operator=(Transient&&) noexcept = default;

  std::size_t size() const noexcept { return tree_.size(); }
  const V* find(const K& key) const {
    const value_type* s = tree_.find(key);
    return s ? &s->second : nullptr;
  }
  void insert_or_assign(K key, V value) { tree_.insert(value_type(std::move(key), std::move(value)), true); }
  bool insert(K key, V value) { return tree_.insert(value_type(std::move(key), std::move(value)), false); }
  bool erase(const K& key) { return tree_.erase(key); }

  PMap persistent() && { return PMap(std::move(tree_)); }

 private:
  friend class PMap;
  explicit Transient(const Tree& tree) noexcept : tree_(tree) {}
  Tree tree_;
};

}  // namespace vornix_core
