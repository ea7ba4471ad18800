#include "crypt/blake3.h"

#include "core/text.h"

namespace vornix_crypt {

Blake3Digest blake3(std::span<const std::uint8_t> bytes) noexcept {
  return Blake3Hasher().update(bytes).finalize();
}

std::string digest_hex(const Blake3Digest& digest) { return vornix_core::hex_bytes(digest); }

}  // namespace vornix_crypt
