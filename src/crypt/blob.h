// Reader of encrypted storage blobs (written by the transactor). Layout, integers big-endian:
//   0  8      magic "VORNIXB1"
//   8  1      algorithm, 1 = AES-256-GCM-SIV (the only one)
//   9  4      storage-key epoch
//   13 8      plaintext length L
//   21 12     nonce
//   33 L+16   ciphertext and tag
// The total is exactly L + 49; bytes 0-20 are the associated data.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypt/crypt_error.h"
#include "crypt/secret_key.h"

namespace vornix_crypt {

inline constexpr std::array<std::uint8_t, 8> kBlobMagic = {'V', 'O', 'R', 'N', 'I', 'X', 'B', '1'};
inline constexpr std::uint8_t kBlobAlgorithmAes256GcmSiv = 1;
inline constexpr std::size_t kBlobAadSize = 21;
inline constexpr std::size_t kBlobHeaderSize = 33;  // through the nonce
inline constexpr std::size_t kBlobOverhead = 49;    // header and tag

struct BlobHeader {
  std::uint32_t epoch = 0;
  std::uint64_t plaintext_length = 0;
  friend bool operator==(const BlobHeader&, const BlobHeader&) = default;
};

// Checks, in order: at least 21 bytes and the magic (InvalidBlobHeader), the algorithm
// (UnsupportedAlgorithm), the total length L + 49 (LengthMismatch). Needs no key.
std::expected<BlobHeader, CryptError> parse_blob_header(std::span<const std::uint8_t> blob);

// The same checks, then decryption; a wrong key or any altered byte is AuthenticationFailed.
std::expected<std::vector<std::uint8_t>, CryptError> decrypt_blob(const SecretKey& key,
                                                                   std::span<const std::uint8_t> blob);

}  // namespace vornix_crypt
