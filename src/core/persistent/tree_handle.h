// The handle that PMap and PSet share over their B+-tree: the reads in key order, and the edits
// that do not depend on the slot layout. Each adds the lookups and inserts of its own elements.
#pragma once

#include <cstddef>
#include <utility>

#include "core/persistent/btree.h"

namespace vornix_core::persistent_detail {

template <class K, class Tree, class Compare>
class TreeHandle {
 public:
  // A forward iterator that holds the tree it walks: it stays valid after the handle it came from
  // is changed or destroyed.
  using const_iterator = typename Tree::Iter;
  using iterator = const_iterator;

  std::size_t size() const noexcept { return tree_.size(); }
  bool empty() const noexcept { return tree_.size() == 0; }
  bool contains(const K& key) const { return tree_.find(key) != nullptr; }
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

  // Depth of the tree, or 0 when a structural invariant is broken. For tests.
  std::size_t check_invariants() const { return tree_.check_invariants(); }

 protected:
  TreeHandle() noexcept = default;
  explicit TreeHandle(Tree tree) noexcept : tree_(std::move(tree)) {}
  Tree tree_;
};

// A batch of edits on one version: it copies each shared node once, then edits its own copies in
// place. The version it came from is unchanged.
template <class K, class Tree>
class TreeTransient {
 public:
  TreeTransient(TreeTransient&&) noexcept = default;
  TreeTransient& operator=(TreeTransient&&) noexcept = default;

  std::size_t size() const noexcept { return tree_.size(); }
  bool contains(const K& key) const { return tree_.find(key) != nullptr; }
  bool erase(const K& key) { return tree_.erase(key); }

 protected:
  explicit TreeTransient(const Tree& tree) noexcept : tree_(tree) {}
  Tree tree_;
};

}  // namespace vornix_core::persistent_detail
