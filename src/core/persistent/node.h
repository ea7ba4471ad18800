// What the persistent trees share: reference-counted nodes, and arrays of elements inside raw node
// storage that live only in their first `count` places.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace vornix_core::persistent_detail {

// ---- Reference counts ---------------------------------------------------------------------------
// A node starts with one reference, its creator's.

struct RefCounted {
  std::atomic<std::uint32_t> refs{1};
};

inline void retain(RefCounted* n) noexcept { n->refs.fetch_add(1, std::memory_order_relaxed); }

// True when the caller's reference is the only one. Acquire pairs with the release in the other
// holders' decrements, so their reads of the node are finished before it is edited.
inline bool unique(const RefCounted* n) noexcept {
  return n->refs.load(std::memory_order_acquire) == 1;
}

// Drops the caller's reference; true when it was the last, and the node may be destroyed (the
// acquire fence orders that after every other holder's use of it).
inline bool drop_last(RefCounted* n) noexcept {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not model fences: the same order from the decrement itself.
  return n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
#else
  if (n->refs.fetch_sub(1, std::memory_order_release) != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
#endif
}

// ---- Arrays of possibly non-trivial elements inside raw node storage --------------------------
// Slots are either live or raw (never moved-from): relocation moves an element and destroys the
// source.

template <class T>
inline constexpr bool kRelocatableByBytes =
    std::is_trivially_move_constructible_v<T> && std::is_trivially_destructible_v<T>;

// Moves n live elements from src to raw dst (ranges do not overlap); src becomes raw.
template <class T>
void relocate_n(T* src, std::size_t n, T* dst) noexcept {
  if constexpr (kRelocatableByBytes<T>) {
    if (n) std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), n * sizeof(T));
  } else {
    for (std::size_t j = 0; j < n; ++j) {
      std::construct_at(dst + j, std::move(src[j]));
      std::destroy_at(src + j);
    }
  }
}

// Moves the live elements [pos, n) to [pos + k, n + k); [pos, pos + k) becomes raw.
template <class T>
void shift_right(T* a, std::size_t n, std::size_t pos, std::size_t k) noexcept {
  if constexpr (kRelocatableByBytes<T>) {
    if (n > pos) std::memmove(static_cast<void*>(a + pos + k), static_cast<const void*>(a + pos),
                              (n - pos) * sizeof(T));
  } else {
    for (std::size_t j = n; j > pos; --j) {
      std::construct_at(a + j - 1 + k, std::move(a[j - 1]));
      std::destroy_at(a + j - 1);
    }
  }
}

// Moves the live elements [pos + k, n) to [pos, n - k); [pos, pos + k) must be raw.
template <class T>
void shift_left(T* a, std::size_t n, std::size_t pos, std::size_t k) noexcept {
  if constexpr (kRelocatableByBytes<T>) {
    if (n > pos + k) std::memmove(static_cast<void*>(a + pos), static_cast<const void*>(a + pos + k),
                                  (n - pos - k) * sizeof(T));
  } else {
    for (std::size_t j = pos + k; j < n; ++j) {
      std::construct_at(a + j - k, std::move(a[j]));
      std::destroy_at(a + j);
    }
  }
}

template <class T>
void insert_at(T* a, std::size_t n, std::size_t pos, T&& value) noexcept {
  shift_right(a, n, pos, 1);
  std::construct_at(a + pos, std::move(value));
}

template <class T>
void erase_at(T* a, std::size_t n, std::size_t pos) noexcept {
  std::destroy_at(a + pos);
  shift_left(a, n, pos, 1);
}

template <class T, std::size_t N>
struct RawArray {
  alignas(T) unsigned char bytes[sizeof(T) * N];
  T* data() noexcept { return std::launder(reinterpret_cast<T*>(bytes)); }
  const T* data() const noexcept { return std::launder(reinterpret_cast<const T*>(bytes)); }
};

}  // namespace vornix_core::persistent_detail
