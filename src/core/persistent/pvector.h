// A persistent vector: a 32-way trie of full leaves plus a tail leaf that takes appends. Copying is
// O(1) and shares every node; an edit copies the nodes on its path that another version can reach
// and edits in place the ones this handle alone reaches. Versions may be read from many threads at
// once; one handle is not synchronised.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "core/persistent/node.h"

namespace vornix_core {

// REQUIRES: T moves without throwing.
template <class T>
class PVector {
  static constexpr unsigned kBits = 5;
  static constexpr std::size_t kWidth = std::size_t{1} << kBits;
  static constexpr std::size_t kMask = kWidth - 1;

  struct Node : persistent_detail::RefCounted {
    bool leaf;
    explicit Node(bool is_leaf) noexcept : leaf(is_leaf) {}
  };
  struct Inner : Node {
    Inner() noexcept : Node(false) {}
    Node* child[kWidth] = {};
  };
  struct Leaf : Node {
    Leaf() noexcept : Node(true) {}
    std::uint32_t count = 0;
    persistent_detail::RawArray<T, kWidth> raw;
    T* items() noexcept { return raw.data(); }
    const T* items() const noexcept { return raw.data(); }
  };

 public:
  using value_type = T;

  class Transient;
  class const_iterator;
  using iterator = const_iterator;

  PVector() noexcept = default;
  template <std::input_iterator It, std::sentinel_for<It> Sentinel>
  PVector(It first, Sentinel last) {
    for (; first != last; ++first) push_back(*first);
  }
  PVector(const PVector& o) noexcept : root_(o.root_), tail_(o.tail_), size_(o.size_), shift_(o.shift_) {
    if (root_) retain(root_);
    if (tail_) retain(tail_);
  }
  PVector(PVector&& o) noexcept
      : root_(std::exchange(o.root_, nullptr)), tail_(std::exchange(o.tail_, nullptr)),
        size_(std::exchange(o.size_, 0)), shift_(std::exchange(o.shift_, 0)) {}
  PVector& operator=(const PVector& o) noexcept {
    PVector copy(o);
    swap(copy);
    return *this;
  }
  PVector& operator=(PVector&& o) noexcept {
    PVector moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~PVector() {
    release(root_);
    release(tail_);
  }
  void swap(PVector& o) noexcept {
    std::swap(root_, o.root_);
    std::swap(tail_, o.tail_);
    std::swap(size_, o.size_);
    std::swap(shift_, o.shift_);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // REQUIRES: i < size(). Valid until the next edit of this handle.
  const T& operator[](std::size_t i) const noexcept {
    assert(i < size_);
    return leaf_for(i)->items()[i & kMask];
  }
  // nullptr when i is past the end.
  const T* at(std::size_t i) const noexcept { return i < size_ ? &(*this)[i] : nullptr; }
  // REQUIRES: !empty().
  const T& back() const noexcept { return (*this)[size_ - 1]; }

  void push_back(T value) {
    if (!tail_) {
      tail_ = new Leaf;
    } else if (tail_->count == kWidth) {
      push_tail();
      tail_ = new Leaf;
    } else if (!unique(tail_)) {
      Leaf* copy = clone_leaf(tail_);
      release(tail_);
      tail_ = copy;
    }
    std::construct_at(tail_->items() + tail_->count, std::move(value));
    ++tail_->count;
    ++size_;
  }

  // REQUIRES: i < size().
  void set(std::size_t i, T value) {
    assert(i < size_);
    if (i >= tail_offset()) {
      if (!unique(tail_)) {
        Leaf* copy = clone_leaf(tail_);
        release(tail_);
        tail_ = copy;
      }
      tail_->items()[i & kMask] = std::move(value);
      return;
    }
    Node** ref = &root_;
    for (unsigned shift = shift_;; shift -= kBits) {
      if (!unique(*ref)) {
        Node* copy = (*ref)->leaf ? static_cast<Node*>(clone_leaf(as_leaf(*ref))) : clone_inner(as_inner(*ref));
        release(*ref);
        *ref = copy;
      }
      if ((*ref)->leaf) break;
      ref = &as_inner(*ref)->child[(i >> shift) & kMask];
    }
    as_leaf(*ref)->items()[i & kMask] = std::move(value);
  }

  // A forward iterator that holds the vector it walks: it stays valid after the vector it came
  // from is changed or destroyed. Dereferences to const T&.
  class const_iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using pointer = const T*;

    const_iterator() noexcept = default;
    reference operator*() const noexcept { return leaf_->items()[i_ & kMask]; }
    pointer operator->() const noexcept { return leaf_->items() + (i_ & kMask); }
    const_iterator& operator++() noexcept {
      if ((++i_ & kMask) == 0 && i_ < source_.size_) leaf_ = source_.leaf_for(i_);
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator old(*this);
      ++*this;
      return old;
    }
    // Iterators over one version compare by index.
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.i_ == b.i_;
    }

   private:
    friend class PVector;
    const_iterator(const PVector& source, std::size_t i) noexcept
        : source_(source), leaf_(source.leaf_for(i)), i_(i) {}
    explicit const_iterator(std::size_t end) noexcept : i_(end) {}

    PVector source_;
    const Leaf* leaf_ = nullptr;
    std::size_t i_ = 0;
  };

  const_iterator begin() const noexcept { return size_ ? const_iterator(*this, 0) : end(); }
  const_iterator end() const noexcept { return const_iterator(size_); }

  Transient transient() const { return Transient(*this); }

 private:
  static Leaf* as_leaf(Node* n) noexcept { return static_cast<Leaf*>(n); }
  static const Leaf* as_leaf(const Node* n) noexcept { return static_cast<const Leaf*>(n); }
  static Inner* as_inner(Node* n) noexcept { return static_cast<Inner*>(n); }
  static const Inner* as_inner(const Node* n) noexcept { return static_cast<const Inner*>(n); }

  static void retain(Node* n) noexcept { persistent_detail::retain(n); }
  static bool unique(const Node* n) noexcept { return persistent_detail::unique(n); }
  static void release(Node* n) noexcept {
    if (!n || !persistent_detail::drop_last(n)) return;
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      std::destroy_n(l->items(), l->count);
      delete l;
    } else {
      Inner* in = as_inner(n);
      for (Node* c : in->child) release(c);
      delete in;
    }
  }
  static Leaf* clone_leaf(const Leaf* l) {
    Leaf* c = new Leaf;
    try {
      std::uninitialized_copy_n(l->items(), l->count, c->items());
    } catch (...) {
      delete c;
      throw;
    }
    c->count = l->count;
    return c;
  }
  static Inner* clone_inner(const Inner* in) {
    Inner* c = new Inner;
    for (std::size_t j = 0; j < kWidth; ++j) {
      c->child[j] = in->child[j];
      if (c->child[j]) retain(c->child[j]);
    }
    return c;
  }

  // Elements before this index live in the trie, the rest in the tail.
  std::size_t tail_offset() const noexcept { return tail_ ? size_ - tail_->count : 0; }

  const Leaf* leaf_for(std::size_t i) const noexcept {
    if (i >= tail_offset()) return tail_;
    const Node* n = root_;
    for (unsigned shift = shift_; shift > 0; shift -= kBits) n = as_inner(n)->child[(i >> shift) & kMask];
    return as_leaf(n);
  }

  // Moves the full tail into the trie; the caller installs a new tail.
  void push_tail() {
    std::size_t index = size_ - kWidth;  // trie size before, and index of the tail's first element
    Node* leaf = std::exchange(tail_, nullptr);
    if (!root_) {
      root_ = leaf;
      shift_ = 0;
    } else if (index == std::size_t{1} << (shift_ + kBits)) {  // the trie is full at this height
      Inner* top = new Inner;
      top->child[0] = root_;
      top->child[1] = new_path(shift_, leaf);
      root_ = top;
      shift_ += kBits;
    } else {
      Node** ref = &root_;
      for (unsigned shift = shift_;; shift -= kBits) {
        if (!unique(*ref)) {
          Node* copy = clone_inner(as_inner(*ref));
          release(*ref);
          *ref = copy;
        }
        Node*& slot = as_inner(*ref)->child[(index >> shift) & kMask];
        if (!slot) {
          slot = new_path(shift - kBits, leaf);
          return;
        }
        ref = &slot;
      }
    }
  }

  // A chain of single-child inner nodes from height shift down to leaf.
  static Node* new_path(unsigned shift, Node* leaf) {
    if (shift == 0) return leaf;
    Inner* n = new Inner;
    n->child[0] = new_path(shift - kBits, leaf);
    return n;
  }

  Node* root_ = nullptr;  // a leaf when shift_ is 0
  Leaf* tail_ = nullptr;
  std::size_t size_ = 0;
  unsigned shift_ = 0;
};

// A batch of appends on one version: it copies the shared tail once, then appends in place. The
// version it came from is unchanged.
template <class T>
class PVector<T>::Transient {
 public:
  Transient(Transient&&) noexcept = default;
  Transient& operator=(Transient&&) noexcept = default;

  std::size_t size() const noexcept { return v_.size(); }
  void push_back(T value) { v_.push_back(std::move(value)); }
  PVector persistent() && { return std::move(v_); }

 private:
  friend class PVector;
  explicit Transient(const PVector& v) noexcept : v_(v) {}
  PVector v_;
};

}  // namespace vornix_core
