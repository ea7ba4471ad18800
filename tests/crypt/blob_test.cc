#include "crypt/blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/encoding.h"
#include "crypt/aes_gcm_siv.h"
#include "support/fuzz_driver.h"
#include "support/test_keyring.h"

namespace vornix_crypt {
namespace {

using Buf = std::vector<std::uint8_t>;
using vornix_test::test_key;

// A blob as the transactor writes it.
Buf make_blob(const SecretKey& key, std::uint32_t epoch, const Buf& plaintext) {
  Buf blob(kBlobMagic.begin(), kBlobMagic.end());
  blob.push_back(kBlobAlgorithmAes256GcmSiv);
  vornix_core::append_be32(blob, epoch);
  vornix_core::append_be64(blob, plaintext.size());
  const Buf nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  const Buf aad(blob.begin(), blob.end());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  auto body = aes256_gcm_siv_encrypt(key, std::span<const std::uint8_t, 12>(nonce.data(), 12), aad, plaintext);
  blob.insert(blob.end(), body->begin(), body->end());
  return blob;
}

TEST(Blob, ValidBlobsDecryptAndHeaderNeedsNoKey) {
  const SecretKey key = test_key(1);
  for (std::size_t n : {0u, 1u, 100u, 5000u}) {
    SCOPED_TRACE(n);
    Buf plaintext(n);
    for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
    const Buf blob = make_blob(key, 42, plaintext);
    EXPECT_EQ(blob.size(), n + 49);
    EXPECT_EQ(parse_blob_header(blob), (BlobHeader{42, n}));
    EXPECT_EQ(decrypt_blob(key, blob), plaintext);
    EXPECT_EQ(decrypt_blob(test_key(2), blob).error(), CryptError::authentication_failed());
  }
}

TEST(Blob, HeaderChecksInOrder) {
  const SecretKey key = test_key(1);
  const Buf empty = make_blob(key, 3, {});
  ASSERT_EQ(empty.size(), 49u);

  auto with = [&](auto edit) {
    Buf b = empty;
    edit(b);
    return b;
  };
  struct Case {
    const char* what;
    Buf blob;
    CryptError error;
  } cases[] = {
      {"no bytes", {}, CryptError::invalid_blob_header()},
      {"20 bytes", Buf(empty.begin(), empty.begin() + 20), CryptError::invalid_blob_header()},
      {"magic altered", with([](Buf& b) { b[7] = '2'; }), CryptError::invalid_blob_header()},
      {"algorithm 2, wrong length too", with([](Buf& b) { b[8] = 2; b.push_back(0); }),
       CryptError::unsupported_algorithm(2)},
      {"algorithm 0", with([](Buf& b) { b[8] = 0; }), CryptError::unsupported_algorithm(0)},
      {"one byte too many", with([](Buf& b) { b.push_back(0); }), CryptError::length_mismatch()},
      {"one byte short", with([](Buf& b) { b.pop_back(); }), CryptError::length_mismatch()},
      {"21 bytes", Buf(empty.begin(), empty.begin() + 21), CryptError::length_mismatch()},
      // L + 49 would wrap around to the real length.
      {"length wraps", with([](Buf& b) {
         for (int i = 13; i < 21; ++i) b[i] = 0xFF;
       }),
       CryptError::length_mismatch()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_blob_header(c.blob).error(), c.error);
    EXPECT_EQ(decrypt_blob(key, c.blob).error(), c.error);
  }
  EXPECT_EQ(CryptError::unsupported_algorithm(2).to_string(), "unsupported encrypted blob algorithm 2");
}

// Every header byte is associated data: altering one (the header kept consistent) fails
// authentication, never yields a plaintext.
TEST(Blob, EveryHeaderByteIsAuthenticated) {
  const SecretKey key = test_key(1);
  const Buf blob = make_blob(key, 3, {1, 2, 3, 4});
  for (std::size_t i = 0; i < kBlobHeaderSize; ++i) {
    if (i < 9) continue;  // magic and algorithm fail the header checks first
    SCOPED_TRACE(i);
    Buf b = blob;
    b[i] ^= 0x01;
    auto header = parse_blob_header(b);
    if (i >= 13 && i < 21) {
      // A different length no longer matches the blob's size.
      EXPECT_EQ(header.error(), CryptError::length_mismatch());
      continue;
    }
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(decrypt_blob(key, b).error(), CryptError::authentication_failed());
  }
  // The length kept consistent with the size: a blob cut short by one byte with L one less.
  Buf shorter = blob;
  shorter.pop_back();
  shorter[20] -= 1;
  ASSERT_TRUE(parse_blob_header(shorter).has_value());
  EXPECT_EQ(decrypt_blob(key, shorter).error(), CryptError::authentication_failed());
}

// Header parsing and decryption of arbitrary bytes: no crash, a parsed header always matches the
// size, and only an untouched seed decrypts.
const std::vector<Buf>& fuzz_seeds() {
  static const std::vector<Buf> seeds = {make_blob(test_key(1), 3, {1, 2, 3, 4, 5}), make_blob(test_key(1), 0, {})};
  return seeds;
}

extern "C" int FuzzBlob(const std::uint8_t* data, std::size_t size) {
  static const SecretKey key = test_key(1);
  std::span<const std::uint8_t> in(data, size);
  auto header = parse_blob_header(in);
  if (header && header->plaintext_length + kBlobOverhead != size) std::abort();
  auto plain = decrypt_blob(key, in);
  const bool is_seed = std::any_of(fuzz_seeds().begin(), fuzz_seeds().end(), [&](const Buf& seed) {
    return std::equal(in.begin(), in.end(), seed.begin(), seed.end());
  });
  if (plain.has_value() != is_seed) std::abort();
  return 0;
}

TEST(BlobFuzz, ReaderNeverCrashes) {
  vornix_test::FuzzBudget budget = vornix_test::budget_from_env();
  budget.iterations /= 4;  // each input may run the cipher
  vornix_test::run_fuzz(&FuzzBlob, fuzz_seeds(), budget);
}

}  // namespace
}  // namespace vornix_crypt
