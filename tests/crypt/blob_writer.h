// Writes encrypted blobs as the transactor does, for the reader's tests and fuzz seeds.
#pragma once

#include <cstdint>
#include <vector>

#include "core/encoding.h"
#include "crypt/aes_gcm_siv.h"
#include "crypt/blob.h"

namespace vornix_test {

// The result is 49 bytes longer than the plaintext: 8 magic, 1 algorithm, 4 epoch, 8 length, 12
// nonce and a 16-byte tag.
inline std::vector<std::uint8_t> make_blob(const vornix_crypt::SecretKey& key, std::uint32_t epoch,
                                           const std::vector<std::uint8_t>& plaintext) {
  using namespace vornix_crypt;
  std::vector<std::uint8_t> blob(kBlobMagic.begin(), kBlobMagic.end());
  blob.push_back(kBlobAlgorithmAes256GcmSiv);
  vornix_core::append_be32(blob, epoch);
  vornix_core::append_be64(blob, plaintext.size());
  // Fixed, so equal key, epoch and plaintext give the same blob byte for byte.
  const std::uint8_t nonce[kNonceSize] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  // Copied before the nonce joins the blob, so the tag's associated data ends with the length
  // field.
  const std::vector<std::uint8_t> aad(blob.begin(), blob.end());
  blob.insert(blob.end(), std::begin(nonce), std::end(nonce));
  auto body = aes256_gcm_siv_encrypt(key, nonce, aad, plaintext);
  blob.insert(blob.end(), body->begin(), body->end());
  return blob;
}

}  // namespace vornix_test
