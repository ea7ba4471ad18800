// A persistent ordered map: copying is O(1) and shares every node; an edit changes only the
// handle it is made through. Versions may be read from many threads at once; one handle is not
// synchronised.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "core/persistent/btree.h"
#include "core/persistent/tree_handle.h"

namespace vornix_core {

namespace persistent_detail {
template <class K, class V>
struct MapSlot {
  static const K& key(const std::pair<K, V>& s) noexcept { return s.first; }
  static void assign(std::pair<K, V>& dst, std::pair<K, V>&& src) { dst.second = std::move(src.second); }
};
template <class K, class V, class Compare>
using MapTree = BTree<K, std::pair<K, V>, MapSlot<K, V>, Compare>;
}  // namespace persistent_detail

// REQUIRES: K and V move without throwing. A copy of K or V that throws during an edit may leave
// the handle's version unusable (other versions are never affected). Iterators dereference to
// const std::pair<K, V>&.
template <class K, class V, class Compare = std::less<K>>
class PMap
    : public persistent_detail::TreeHandle<K, persistent_detail::MapTree<K, V, Compare>, Compare> {
  using Tree = persistent_detail::MapTree<K, V, Compare>;
  using Base = persistent_detail::TreeHandle<K, Tree, Compare>;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;

  class Transient;

  PMap() noexcept = default;

  // Valid until the next edit of this handle.
  const V* find(const K& key) const {
    const value_type* s = this->tree_.find(key);
    return s ? &s->second : nullptr;
  }
  // Replaces the value of an existing key.
  void insert_or_assign(K key, V value) {
    this->tree_.insert(value_type(std::move(key), std::move(value)), true);
  }
  // Keeps the value of an existing key; returns whether the key was new.
  bool insert(K key, V value) {
    return this->tree_.insert(value_type(std::move(key), std::move(value)), false);
  }

  Transient transient() const { return Transient(this->tree_); }

  // Builds from pairs in strictly ascending key order in O(n).
  template <class It, class Sentinel>
  static PMap from_sorted(It first, Sentinel last) {
    return PMap(Tree::from_sorted(std::move(first), std::move(last)));
  }

  // Same size and equal pairs in order; subtrees the two versions share are not compared.
  friend bool operator==(const PMap& a, const PMap& b) { return Tree::equal(a.tree_, b.tree_); }

 private:
  explicit PMap(Tree tree) noexcept : Base(std::move(tree)) {}
};

template <class K, class V, class Compare>
class PMap<K, V, Compare>::Transient : public persistent_detail::TreeTransient<K, Tree> {
 public:
  const V* find(const K& key) const {
    const value_type* s = this->tree_.find(key);
    return s ? &s->second : nullptr;
  }
  void insert_or_assign(K key, V value) {
    this->tree_.insert(value_type(std::move(key), std::move(value)), true);
  }
  bool insert(K key, V value) {
    return this->tree_.insert(value_type(std::move(key), std::move(value)), false);
  }

  PMap persistent() && { return PMap(std::move(this->tree_)); }

 private:
  friend class PMap;
  explicit Transient(const Tree& tree) noexcept : persistent_detail::TreeTransient<K, Tree>(tree) {}
};

}  // namespace vornix_core
