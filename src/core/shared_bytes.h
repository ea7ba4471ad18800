// An immutable, reference-counted byte buffer: copying shares the bytes, never duplicates them.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace vornix_core {

// Each handle is one pointer to a heap block holding a count, a size and the bytes; a null pointer
// is the empty handle. Copying raises the count, moving takes the pointer and leaves the source
// null, and destruction lowers the count and frees the block with the last handle. The bytes are
// written only during construction, and the count is atomic, so separate handles to one block may
// live in different threads.
class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  explicit SharedBytes(std::span<const std::uint8_t> bytes) : SharedBytes(bytes.data(), bytes.size()) {}
  explicit SharedBytes(std::string_view text)
      : SharedBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}
  SharedBytes(const std::uint8_t* data, std::size_t size);

  SharedBytes(const SharedBytes& other) noexcept : rep_(other.rep_) { retain(); }
  SharedBytes(SharedBytes&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  // The new buffer is retained before the old one is released, so assigning a handle to itself
  // cannot free its buffer.
  SharedBytes& operator=(const SharedBytes& other) noexcept {
    SharedBytes copy(other);
    swap(copy);
    return *this;
  }
  // The old buffer is released when the temporary dies; a self-move ends with the handle holding
  // its own buffer again.
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    SharedBytes moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~SharedBytes() { release(); }

  void swap(SharedBytes& other) noexcept { std::swap(rep_, other.rep_); }

  const std::uint8_t* data() const noexcept { return rep_ ? rep_->bytes() : nullptr; }
  std::size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  // Also true for a buffer built from zero bytes, which has a block and a use count, unlike the
  // empty handle.
  bool empty() const noexcept { return size() == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data(), size()}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data()), size()};
  }
  // Whether both handles share one buffer (then they are equal without comparing bytes).
  bool same_buffer(const SharedBytes& other) const noexcept { return rep_ == other.rep_; }
  // Number of handles sharing this buffer; 0 for the empty handle.
  std::size_t use_count() const noexcept {
    return rep_ ? rep_->refs.load(std::memory_order_relaxed) : 0;
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.same_buffer(b) || a.view() == b.view();
  }
  // Lexicographic by unsigned bytes, a proper prefix first.
  friend std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) noexcept {
    if (a.same_buffer(b)) return std::strong_ordering::equal;
    return compare_bytes(a.span(), b.span());
  }

  static std::strong_ordering compare_bytes(std::span<const std::uint8_t> a,
                                            std::span<const std::uint8_t> b) noexcept {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    // An empty handle has null data, which memcmp must not be given, so a zero length skips the
    // call.
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.size() <=> b.size();
  }

 private:
  struct Rep {
    std::atomic<std::size_t> refs;
    std::size_t size;
    // Valid only because the constructor allocates sizeof(Rep) plus size bytes in one block.
    std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
  };
  void retain() noexcept {
    // Relaxed order is enough: the handle being copied already keeps the count above zero.
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Rep* rep_ = nullptr;
};

}  // namespace vornix_core
