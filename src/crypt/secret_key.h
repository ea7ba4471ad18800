// 32 bytes of AES-256 key material. Move-only; the bytes are overwritten with zeros when the key is
// destroyed or moved from. It has no printed form that shows its bytes: debug(), streaming and
// test printers all give "SecretKey(<redacted>)". Shared between readers as
// std::shared_ptr<const SecretKey>.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>

#include "crypt/crypt_error.h"

namespace vornix_crypt {

class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  // Any other length is CryptError::KeyLength.
  static std::expected<SecretKey, CryptError> from_bytes(std::span<const std::uint8_t> bytes);
  explicit SecretKey(const std::array<std::uint8_t, kSize>& bytes) noexcept : bytes_(bytes) {}

  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretKey& operator=(SecretKey&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretKey() { wipe(); }

  // For the cipher calls only; never log or display these.
  std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }

  std::string debug() const { return "SecretKey(<redacted>)"; }

 private:
  void wipe() noexcept;
  std::array<std::uint8_t, kSize> bytes_;
};

// Both print the redacted debug form; PrintTo keeps test frameworks from dumping the raw bytes.
std::ostream& operator<<(std::ostream& out, const SecretKey& key);
void PrintTo(const SecretKey& key, std::ostream* out);

}  // namespace vornix_crypt
