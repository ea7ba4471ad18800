/*
 * Creates and frees the single heap block behind a buffer: the Rep header with the bytes directly
 * after it.
 */
#include "core/shared_bytes.h"

#include <new>

namespace vornix_core {

SharedBytes::SharedBytes(const std::uint8_t* data, std::size_t size) {
  void* mem = ::operator new(sizeof(Rep) + size);
  rep_ = new (mem) Rep{{1}, size};
  if (size) std::memcpy(rep_->bytes(), data, size);
}

void SharedBytes::release() noexcept {
  // Acquire-release ordering makes the other handles' last uses of the block happen before it is
  // freed.
  if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    ::operator delete(rep_);
  }
  rep_ = nullptr;
}

}  // namespace vornix_core
