/*
 * Checks a blob's header against its real size, then decrypts the blob. decrypt_blob runs
 * parse_blob_header first, and its fixed offsets rely on the length check made there.
 */
#include "crypt/blob.h"

#include <algorithm>

#include "core/encoding.h"
#include "crypt/aes_gcm_siv.h"

namespace vornix_crypt {

std::expected<BlobHeader, CryptError> parse_blob_header(std::span<const std::uint8_t> blob) {
  if (blob.size() < kBlobAadSize || !std::equal(kBlobMagic.begin(), kBlobMagic.end(), blob.begin())) {
    return std::unexpected(CryptError::invalid_blob_header());
  }
  if (blob[8] != kBlobAlgorithmAes256GcmSiv) return std::unexpected(CryptError::unsupported_algorithm(blob[8]));
  // The epoch comes from bytes 9-12 and L from bytes 13-20. L = 100 needs a blob of 149 bytes;
  // unbounded, L = 2^64 - 1 would wrap to a total of 48.
  BlobHeader h{vornix_core::read_be32(blob.subspan(9)), vornix_core::read_be64(blob.subspan(13))};
  // L + 49 must not wrap around (nor, a fortiori, L + 33).
  if (h.plaintext_length > UINT64_MAX - kBlobOverhead || blob.size() != h.plaintext_length + kBlobOverhead) {
    return std::unexpected(CryptError::length_mismatch());
  }
  return h;
}

std::expected<std::vector<std::uint8_t>, CryptError> decrypt_blob(const SecretKey& key,
                                                                   std::span<const std::uint8_t> blob) {
  auto header = parse_blob_header(blob);
  if (!header) return std::unexpected(header.error());
  // A parsed blob has at least 49 bytes, so the nonce at 21-32 is in bounds.
  std::span<const std::uint8_t, kNonceSize> nonce(blob.data() + kBlobAadSize, kNonceSize);
  return aes256_gcm_siv_decrypt(key, nonce, blob.first(kBlobAadSize), blob.subspan(kBlobHeaderSize));
}

}  // namespace vornix_crypt
