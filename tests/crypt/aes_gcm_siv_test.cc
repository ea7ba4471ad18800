/*
 * Checks AES-256-GCM-SIV against published vectors, then the deterministic sealing functions. The
 * vector test decodes hex into keys, nonces and data, runs each row in both directions, and alters
 * the result or the associated data to see authentication fail. The sealing test needs no
 * published results: it compares outputs with each other and opens them again, including with the
 * wrong key, wrong associated data and shortened input.
 */
#include "crypt/aes_gcm_siv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt/seal.h"

namespace vornix_crypt {
namespace {

using Buf = std::vector<std::uint8_t>;

// Reads two digits per byte. Writing the bound as i + 1 < size avoids unsigned wraparound for
// empty text and drops an odd last digit; std::stoi throws if a pair does not start with a hex
// digit.
Buf unhex(std::string_view text) {
  Buf out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Dereferences the result without a check, so the text must decode to a key length that from_bytes
// accepts; the rows here use 64 digits, which is 32 bytes.
SecretKey key_of(std::string_view hex) { return *SecretKey::from_bytes(unhex(hex)); }

// RFC 8452, Appendix C.2 (AEAD_AES_256_GCM_SIV): the ciphertext-and-tag results.
TEST(AesGcmSiv, Rfc8452Aes256Vectors) {
  const std::string k1 = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string n1 = "030000000000000000000000";
  struct Case {
    std::string key, nonce, aad, plaintext, result;
  } cases[] = {
      {k1, n1, "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
      {k1, n1, "", "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
      {k1, n1, "", "010000000000000000000000",
       "9aab2aeb3faa0a34aea8e2b18ca50da9ae6559e48fd10f6e5c9ca17e"},
      {k1, n1, "", "01000000000000000000000000000000",
       "85a01b63025ba19b7fd3ddfc033b3e76c9eac6fa700942702e90862383c6c366"},
      {k1, n1, "", "0100000000000000000000000000000002000000000000000000000000000000",
       "4a6a9db4c8c6549201b9edb53006cba821ec9cf850948a7c86c68ac7539d027fe819e63abcd020b006a976397632eb5d"},
      {k1, n1, "01", "0200000000000000", "1de22967237a813291213f267e3b452f02d01ae33e4ec854"},
      {k1, n1, "01", "020000000000000000000000",
       "163d6f9cc1b346cd453a2e4cc1a4a19ae800941ccdc57cc8413c277f"},
      {k1, n1, "01", "02000000000000000000000000000000",
       "c91545823cc24f17dbb0e9e807d5ec17b292d28ff61189e8e49f3875ef91aff7"},
      {k1, n1, "010000000000000000000000", "02000000", "22b3f4cd1835e517741dfddccfa07fa4661b74cf"},
      {"e66021d5eb8e4f4066d4adb9c33560e4f46e44bb3da0015c94f7088736864200", "e0eaf5284d884a0e77d31646",
       "", "", "169fbb2fbf389a995f6390af22228a62"},
      {"d1894728b3fed1473c528b8426a582995929a1499e9ad8780c8d63d0ab4149c0", "9f572c614b4745914474e7c7",
       "489c8fde2be2cf97e74e932d4ed87d", "c9882e5386fd9f92ec",
       "0df9e308678244c44bc0fd3dc6628dfe55ebb0b9fb2295c8c2"},
      {"a44102952ef94b02b805249bac80e6f61455bfac8308a2d40d8c845117808235", "5c9e940fea2f582950a70d5a",
       "0da55210cc1c1b0abde3b2f204d1e9f8b06bc47f", "1db2316fd568378da107b52b",
       "8dbeb9f7255bf5769dd56692404099c2587f64979f21826706d497d5"},
      {"9745b3d1ae06556fb6aa7890bebc18fe6b3db4da3d57aa94842b9803a96e07fb", "6de71860f762ebfbd08284e4",
       "f37de21c7ff901cfe8a69615a93fdf7a98cad481796245709f", "21702de0de18baa9c9596291b08466",
       "793576dfa5c0f88729a7ed3c2f1bffb3080d28f6ebb5d3648ce97bd5ba67fd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const SecretKey key = key_of(c.key);
    const Buf nonce = unhex(c.nonce);
    // The fixed-size span does not own its bytes: nonce must hold at least kNonceSize of them and
    // outlive n.
    std::span<const std::uint8_t, kNonceSize> n(nonce.data(), kNonceSize);
    auto sealed = aes256_gcm_siv_encrypt(key, n, unhex(c.aad), unhex(c.plaintext));
    EXPECT_EQ(sealed, unhex(c.result));
    // Decrypts the published result rather than the output above, so an error shared by both
    // directions cannot hide.
    EXPECT_EQ(aes256_gcm_siv_decrypt(key, n, unhex(c.aad), unhex(c.result)), unhex(c.plaintext));

    // Any flipped bit of the result, or other associated data, does not authenticate.
    Buf bad = unhex(c.result);
    // Where the flip lands depends on the length: a 16-byte result is all tag and changes at index
    // 8, while the 48-byte result changes at index 24, inside its 32 bytes of ciphertext.
    bad[bad.size() / 2] ^= 0x01;
    EXPECT_EQ(aes256_gcm_siv_decrypt(key, n, unhex(c.aad), bad).error(), CryptError::authentication_failed());
    // Associated data is zero-padded to 16-byte blocks before hashing, so 01 and 01 00 fill the
    // same block. Only the length that is also hashed tells them apart.
    Buf other_aad = unhex(c.aad);
    other_aad.push_back(0);
    EXPECT_EQ(aes256_gcm_siv_decrypt(key, n, other_aad, unhex(c.result)).error(),
              CryptError::authentication_failed());
  }
}

TEST(Seal, DeterministicAndBoundToKeyAndAad) {
  const SecretKey key = *SecretKey::from_bytes(Buf(32, 7));
  const SecretKey other = *SecretKey::from_bytes(Buf(32, 8));
  const Buf aad = {1, 2, 3};
  const Buf text = {'h', 'e', 'l', 'l', 'o'};
  // No nonce is passed in, so sealing the same text with the same key and associated data must
  // give identical bytes.
  auto a = seal_deterministic(key, aad, text);
  auto b = seal_deterministic(key, aad, text);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Five bytes of text give 21: ciphertext plus a 16-byte tag, with no room for a stored nonce.
  EXPECT_EQ(a->size(), text.size() + 16);
  EXPECT_NE(*seal_deterministic(other, aad, text), *a);
  EXPECT_NE(*seal_deterministic(key, Buf{1, 2, 4}, text), *a);
  EXPECT_EQ(*open_deterministic(key, aad, *a), text);

  // Each failure reports the same error, so a caller cannot tell input shorter than a tag from a
  // wrong key or wrong associated data.
  struct Case {
    const char* what;
    Buf sealed;
    // Points at one of the two keys declared above, which must outlive the table.
    const SecretKey* key;
    Buf aad;
  } failures[] = {
      {"15 bytes", Buf(15, 0), &key, aad},
      {"empty", Buf{}, &key, aad},
      {"other key", *a, &other, aad},
      {"other aad", *a, &key, Buf{1, 2}},
      {"truncated", Buf(a->begin(), a->end() - 1), &key, aad},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open_deterministic(*c.key, c.aad, c.sealed).error(), CryptError::authentication_failed());
  }
  // The empty plaintext seals to a bare tag and opens again.
  auto empty = seal_deterministic(key, aad, Buf{});
  ASSERT_TRUE(empty.has_value());
  // Sixteen bytes is the shortest input that can open; the 15-byte case above is refused.
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_EQ(open_deterministic(key, aad, *empty)->size(), 0u);
}

}  // namespace
}  // namespace vornix_crypt
