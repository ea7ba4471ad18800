// A persistent ordered set: the tree of PMap with the keys alone in its leaves, so an index of
// pointers costs a pointer per element plus node overhead.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "core/persistent/btree.h"
#include "core/persistent/tree_handle.h"

namespace vornix_core {

namespace persistent_detail {
template <class K>
struct SetSlot {
  static const K& key(const K& k) noexcept { return k; }
  static void assign(K&, K&&) noexcept {}
};
template <class K, class Compare, std::size_t InnerFanout, class Summary>
using SetTree = BTree<K, K, SetSlot<K>, Compare, InnerFanout, Summary>;
}  // namespace persistent_detail

// REQUIRES: K moves without throwing. InnerFanout: children per inner node; Summary: an
// order-keeping word stored beside each key, or void (see btree.h). Iterators dereference to
// const K&.
template <class K, class Compare = std::less<K>,
          std::size_t InnerFanout = persistent_detail::kInnerFanout, class Summary = void>
class PSet : public persistent_detail::TreeHandle<
                 K, persistent_detail::SetTree<K, Compare, InnerFanout, Summary>, Compare> {
  using Tree = persistent_detail::SetTree<K, Compare, InnerFanout, Summary>;
  using Base = persistent_detail::TreeHandle<K, Tree, Compare>;

 public:
  using key_type = K;
  using value_type = K;

  class Transient;

  PSet() noexcept = default;

  // Returns whether the key was new; an equivalent key already present is kept.
  bool insert(K key) { return this->tree_.insert(std::move(key), false); }

  Transient transient() const { return Transient(this->tree_); }

  // Builds from strictly ascending keys in O(n).
  template <class It, class Sentinel>
  static PSet from_sorted(It first, Sentinel last) {
    return PSet(Tree::from_sorted(std::move(first), std::move(last)));
  }

  friend bool operator==(const PSet& a, const PSet& b) { return Tree::equal(a.tree_, b.tree_); }

 private:
  explicit PSet(Tree tree) noexcept : Base(std::move(tree)) {}
};

template <class K, class Compare, std::size_t InnerFanout, class Summary>
class PSet<K, Compare, InnerFanout, Summary>::Transient
    : public persistent_detail::TreeTransient<K, Tree> {
 public:
  bool insert(K key) { return this->tree_.insert(std::move(key), false); }

  PSet persistent() && { return PSet(std::move(this->tree_)); }

 private:
  friend class PSet;
  explicit Transient(const Tree& tree) noexcept : persistent_detail::TreeTransient<K, Tree>(tree) {}
};

}  // namespace vornix_core
