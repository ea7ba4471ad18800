#include "crypt/aes_gcm_siv.h"

#include <gcrypt.h>

namespace vornix_crypt {
namespace {

// Another component of the process may have initialised libgcrypt already; then it is left as is.
void init_gcrypt_once() {
  static const bool done = [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)done;
}

// Owns one cipher handle for one operation.
class Cipher {
 public:
  Cipher() = default;
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher() {
    if (h_) gcry_cipher_close(h_);  // also wipes the expanded key
  }

  bool open(const SecretKey& key, std::span<const std::uint8_t, kNonceSize> nonce,
            std::span<const std::uint8_t> aad) {
    init_gcrypt_once();
    if (gcry_cipher_open(&h_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0)) return false;
    if (gcry_cipher_setkey(h_, key.bytes().data(), key.bytes().size())) return false;
    if (gcry_cipher_setiv(h_, nonce.data(), nonce.size())) return false;
    if (!aad.empty() && gcry_cipher_authenticate(h_, aad.data(), aad.size())) return false;
    // The whole text goes in one call, so that call is the last one.
    return gcry_cipher_final(h_) == 0;
  }
  gcry_cipher_hd_t get() const { return h_; }

 private:
  gcry_cipher_hd_t h_ = nullptr;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, CryptError> aes256_gcm_siv_encrypt(
    const SecretKey& key, std::span<const std::uint8_t, kNonceSize> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  // RFC 8452 bounds the plaintext at 2^36 bytes.
  if (plaintext.size() > (std::uint64_t{1} << 36)) return std::unexpected(CryptError::plaintext_too_large());
  Cipher c;
  if (!c.open(key, nonce, aad)) return std::unexpected(CryptError::encryption_failed());
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  // An empty span may hold a null pointer, which libgcrypt does not take even for length 0.
  const std::uint8_t* in = plaintext.empty() ? out.data() : plaintext.data();
  if (gcry_cipher_encrypt(c.get(), out.data(), plaintext.size(), in, plaintext.size())) {
    return std::unexpected(CryptError::encryption_failed());
  }
  if (gcry_cipher_gettag(c.get(), out.data() + plaintext.size(), kTagSize)) {
    return std::unexpected(CryptError::encryption_failed());
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptError> aes256_gcm_siv_decrypt(
    const SecretKey& key, std::span<const std::uint8_t, kNonceSize> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kTagSize) return std::unexpected(CryptError::authentication_failed());
  const std::size_t n = sealed.size() - kTagSize;
  Cipher c;
  if (!c.open(key, nonce, aad)) return std::unexpected(CryptError::authentication_failed());
  if (gcry_cipher_set_decryption_tag(c.get(), sealed.data() + n, kTagSize)) {
    return std::unexpected(CryptError::authentication_failed());
  }
  std::vector<std::uint8_t> out(n + 1);  // never a null buffer, even for an empty plaintext
  if (gcry_cipher_decrypt(c.get(), out.data(), n, sealed.data(), n)) {
    // Nothing of an unauthenticated plaintext leaves this function.
    explicit_bzero(out.data(), out.size());
    return std::unexpected(CryptError::authentication_failed());
  }
  out.pop_back();
  return out;
}

}  // namespace vornix_crypt
