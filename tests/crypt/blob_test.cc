#include "crypt/blob.h"

#include <gtest/gtest.h>

#include <vector>

#include "blob_writer.h"
#include "support/test_keyring.h"

namespace vornix_crypt {
namespace {

using Buf = std::vector<std::uint8_t>;
using vornix_test::make_blob;
using vornix_test::test_key;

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

}  // namespace
}  // namespace vornix_crypt
