/*
 * Offers each input to both snapshot decoders, the manifest one only if the input is recognised as
 * a manifest, and traps if decoded segment keys do not add up to the input's size.
 */
#include <string>
#include <vector>

#include "store/snapshot.h"

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  auto b = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // The second seed is 8 + 3 bytes, then an empty record of 8, 19 in all. The third announces a
  // huge length with nothing behind it.
  return {
      b("vornix-index-manifest-v1\n" + std::string(64, 'a') + "\r\n" + std::string(64, 'F')),
      {0, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (vornix_store::snapshot::is_index_manifest(bytes)) (void)vornix_store::snapshot::decode_index_manifest(bytes);
  auto keys = vornix_store::snapshot::decode_segment_keys(bytes);
  if (keys) {
    // The records account for every byte: 8 per length plus the key bytes.
    std::size_t total = 0;
    for (const auto& k : *keys) total += 8 + k.size();
    if (total != size) __builtin_trap();
  }
  return 0;
}
