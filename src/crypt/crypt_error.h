// Failures of the ciphers and of the encrypted-blob reader. No display text holds key material.
#pragma once

#include <cstdint>
#include <string>

namespace vornix_crypt {

struct CryptError {
  enum class Kind : std::uint8_t {
    KeyLength,
    RandomnessUnavailable,
    InvalidBlobHeader,
    InvalidLogRecordHeader,
    UnsupportedAlgorithm,
    LengthMismatch,
    EncryptionFailed,
    AuthenticationFailed,
    PlaintextTooLarge,
  };
  Kind kind;
  std::uint8_t algorithm = 0;  // UnsupportedAlgorithm: the header's algorithm byte

  static CryptError key_length() { return {Kind::KeyLength}; }
  static CryptError invalid_blob_header() { return {Kind::InvalidBlobHeader}; }
  static CryptError unsupported_algorithm(std::uint8_t a) { return {Kind::UnsupportedAlgorithm, a}; }
  static CryptError length_mismatch() { return {Kind::LengthMismatch}; }
  static CryptError encryption_failed() { return {Kind::EncryptionFailed}; }
  static CryptError authentication_failed() { return {Kind::AuthenticationFailed}; }
  static CryptError plaintext_too_large() { return {Kind::PlaintextTooLarge}; }

  friend bool operator==(const CryptError&, const CryptError&) = default;
  std::string to_string() const;
};

}  // namespace vornix_crypt
