// Deterministic sealing: AES-256-GCM-SIV under the fixed nonce of sealed_format.h, so equal key,
// associated data and plaintext always give equal bytes. This is what lets sealed values be
// indexed, compared for equality and looked up by value.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypt/crypt_error.h"
#include "crypt/secret_key.h"

namespace vornix_crypt {

// Ciphertext and 16-byte tag (plaintext length + 16). Any failure is EncryptionFailed.
std::expected<std::vector<std::uint8_t>, CryptError> seal_deterministic(
    const SecretKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);

// Shorter than 16 bytes, and every decryption or authentication failure, is AuthenticationFailed.
std::expected<std::vector<std::uint8_t>, CryptError> open_deterministic(
    const SecretKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

}  // namespace vornix_crypt
