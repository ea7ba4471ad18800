/*
 * Holds the guarded first hash behind the Blake3Hasher constructor, and the one-shot helpers.
 */
#include "crypt/blake3.h"

#include "core/text.h"

namespace vornix_crypt {

void Blake3Hasher::detect_cpu_once() noexcept {
  static const bool detected = [] {
    // The raw C state is needed here: a Blake3Hasher would re-enter this static's initialiser
    // through its constructor.
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);  // compresses, which detects the features
    return true;
  }();
  (void)detected;
}

Blake3Digest blake3(std::span<const std::uint8_t> bytes) noexcept {
  return Blake3Hasher().update(bytes).finalize();
}

std::string digest_hex(const Blake3Digest& digest) { return vornix_core::hex_bytes(digest); }

}  // namespace vornix_crypt
