/*
 * Builds a key from raw bytes, wipes it, and prints it only in redacted form.
 */
#include "crypt/secret_key.h"

#include <cstring>
#include <ostream>

namespace vornix_crypt {

std::expected<SecretKey, CryptError> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::unexpected(CryptError::key_length());
  // The constructor takes a whole array, so the bytes pass through this stack copy. It is wiped
  // once the key holds its own; the caller's input is left as it was.
  std::array<std::uint8_t, kSize> copy;
  std::memcpy(copy.data(), bytes.data(), kSize);
  SecretKey key(copy);
  explicit_bzero(copy.data(), copy.size());
  return key;
}

// explicit_bzero is not removed as a dead store, unlike memset before destruction.
void SecretKey::wipe() noexcept { explicit_bzero(bytes_.data(), bytes_.size()); }

std::ostream& operator<<(std::ostream& out, const SecretKey& key) { return out << key.debug(); }
void PrintTo(const SecretKey& key, std::ostream* out) { *out << key.debug(); }

}  // namespace vornix_crypt
