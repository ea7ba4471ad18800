/*
 * Runs AES-256-GCM-SIV with kSealNonce in both directions, so opening needs no nonce stored beside
 * the sealed bytes.
 */
#include "crypt/seal.h"

#include "crypt/aes_gcm_siv.h"
#include "crypt/sealed_format.h"

namespace vornix_crypt {

std::expected<std::vector<std::uint8_t>, CryptError> seal_deterministic(
    const SecretKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  auto out = aes256_gcm_siv_encrypt(key, kSealNonce, aad, plaintext);
  // PlaintextTooLarge is folded in here too, so callers see a single kind of sealing failure.
  if (!out) return std::unexpected(CryptError::encryption_failed());
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptError> open_deterministic(
    const SecretKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  return aes256_gcm_siv_decrypt(key, kSealNonce, aad, sealed);
}

}  // namespace vornix_crypt
