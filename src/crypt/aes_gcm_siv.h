// AES-256-GCM-SIV (RFC 8452) through libgcrypt: the cipher layer under deterministic sealing and
// encrypted blobs. libgcrypt is initialised once per process on first use; every call opens its
// own cipher handle, so calls are safe from any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypt/crypt_error.h"
#include "crypt/secret_key.h"

namespace vornix_crypt {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Ciphertext followed by the 16-byte tag. Any cipher failure is CryptError::EncryptionFailed.
std::expected<std::vector<std::uint8_t>, CryptError> aes256_gcm_siv_encrypt(
    const SecretKey& key, std::span<const std::uint8_t, kNonceSize> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);

// Input shorter than the tag, and every decryption or authentication failure, is
// CryptError::AuthenticationFailed.
std::expected<std::vector<std::uint8_t>, CryptError> aes256_gcm_siv_decrypt(
    const SecretKey& key, std::span<const std::uint8_t, kNonceSize> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

}  // namespace vornix_crypt
