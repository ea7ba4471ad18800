#include "crypt/blake3.h"

#include <string>

namespace vornix_crypt {

Blake3Digest blake3(std::span<const std::uint8_t> bytes) noexcept {
  return Blake3Hasher().update(bytes).finalize();
}

std::string digest_hex(const Blake3Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  return out;
}

}  // namespace vornix_crypt
