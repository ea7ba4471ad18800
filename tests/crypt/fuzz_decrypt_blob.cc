// Header parsing and decryption of arbitrary bytes: no crash, a parsed header always matches the
// size, and only an untouched seed decrypts (nothing else carries a valid tag).
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "blob_writer.h"
#include "support/test_keyring.h"

using vornix_test::make_blob;
using vornix_test::test_key;

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  return {make_blob(test_key(1), 3, {1, 2, 3, 4, 5}), make_blob(test_key(1), 0, {})};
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
  return 0;
}
