// BLAKE3 (unkeyed, 32-byte output) over the official C implementation with its runtime dispatch to
// SSE2, SSE4.1, AVX2 and AVX-512. Storage names blobs by this digest, and sealed-value caches and
// redactions key on it, so every user goes through this one wrapper.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace vornix_crypt {

using Blake3Digest = std::array<std::uint8_t, 32>;

// Incremental hashing: update in any number of pieces, then finalize. Copyable, so a common
// prefix can be hashed once and extended.
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept {
    detect_cpu_once();
    blake3_hasher_init(&state_);
  }

  Blake3Hasher& update(std::span<const std::uint8_t> bytes) noexcept {
    blake3_hasher_update(&state_, bytes.data(), bytes.size());
    return *this;
  }
  Blake3Hasher& update(std::string_view text) noexcept {
    blake3_hasher_update(&state_, text.data(), text.size());
    return *this;
  }
  // Does not change the state: more input may follow.
  Blake3Digest finalize() const noexcept {
    Blake3Digest out;
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return out;
  }

 private:
  // The C code caches the CPU features in a plain global on first use, a data race when two
  // threads hash first at once; one guarded first hash makes every later read race-free.
  static void detect_cpu_once() noexcept;

  blake3_hasher state_;
};

Blake3Digest blake3(std::span<const std::uint8_t> bytes) noexcept;

// 64 lower-case hexadecimal characters (the text form of a blob id).
std::string digest_hex(const Blake3Digest& digest);

}  // namespace vornix_crypt
