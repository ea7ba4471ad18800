// Header parsing and decryption of arbitrary bytes: no crash, a parsed header always matches the
// size, and only an untouched seed decrypts (nothing else carries a valid tag). Mutations never
// make a valid blob, so the input is also sealed as a plaintext: that blob must open to it again.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "blob_writer.h"
#include "support/test_keyring.h"

using vornix_test::make_blob;
using vornix_test::test_key;

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  // Valid blobs around the cipher's 16-byte block and at the epoch bounds.
  std::vector<std::vector<std::uint8_t>> seeds;
  const std::uint32_t epochs[] = {0, 3, 0xFFFFFFFF};
  std::size_t k = 0;
  for (std::size_t n : {0, 1, 5, 15, 16, 17, 31, 32, 33, 200}) {
    std::vector<std::uint8_t> plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + n);
    seeds.push_back(make_blob(test_key(1), epochs[k++ % 3], plain));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vornix_crypt::SecretKey key = test_key(1);
  static const auto seeds = fuzz_seeds();
  std::span<const std::uint8_t> in(data, size);
  auto header = vornix_crypt::parse_blob_header(in);
  if (header && header->plaintext_length + vornix_crypt::kBlobOverhead != size) std::abort();
  auto plain = vornix_crypt::decrypt_blob(key, in);
  const bool is_seed = std::any_of(seeds.begin(), seeds.end(), [&](const std::vector<std::uint8_t>& seed) {
    return std::equal(in.begin(), in.end(), seed.begin(), seed.end());
  });
  if (plain.has_value() != is_seed) std::abort();

  const std::vector<std::uint8_t> text(in.begin(), in.end());
  auto blob = make_blob(key, static_cast<std::uint32_t>(size), text);
  auto sealed_header = vornix_crypt::parse_blob_header(blob);
  if (!sealed_header || sealed_header->plaintext_length != size || sealed_header->epoch != size) std::abort();
  auto opened = vornix_crypt::decrypt_blob(key, blob);
  if (!opened || *opened != text) std::abort();
  // One altered byte (chosen by the input) breaks the tag or the header.
  blob[(size * 31 + (size ? data[0] : 0)) % blob.size()] ^= 0x20;
  if (vornix_crypt::decrypt_blob(key, blob)) std::abort();
  return 0;
}
