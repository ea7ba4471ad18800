/*
 * Decodes arbitrary bytes as a key manifest and traps if one that was accepted fails its own
 * validation; rejected input simply passes.
 */
#include <string>
#include <vector>

#include "store/key_manifest.h"

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  auto b = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // The last seed has the largest 64-bit number where the second has a 2 followed by two lines.
  return {
      b("vornix-keys-v1\nkek\n0\n0\n"),
      b("vornix-keys-v1\r\nkek main\n2\n1 0 aes-256 retired +7 8 0 \n2 4 aes-256 active -5 8 9 ABcd\n2\n5 1 a b\n9 2 k"),
      b("vornix-keys-v0\nk\n18446744073709551615\n1 0 aes-256 active 0 0 0 00\n"),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = vornix_store::key_manifest::KeyManifest::decode({data, size});
  // A decoded manifest has passed validation, so validating again cannot fail.
  if (m && !m->validate()) __builtin_trap();
  return 0;
}
