// decode_edn on arbitrary bytes: never crashes, and whatever it accepts is normal, so encoding
// it and decoding again gives the same value and the same bytes.
#include <cstdlib>

#include "protocol/codec.h"
#include "support/wire_writers.h"

using vornix_test::hex_bytes;

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds = {
      hex_bytes("A1 03 61 00 01 61 71 01 61 01"),
      hex_bytes("A2 03 61 00 01 62 20 02 61 00 01 61 20 04 61 01 20 06"),
      hex_bytes("A3 03 20 06 20 02 20 06"),
      hex_bytes("A4 00 04 69 6E 73 74 20 00"),
      hex_bytes("A0 02 30 BF F0 00 00 00 00 00 00 A5 00 02 3F 65"),
      hex_bytes("20 80 80 80 80 80 80 80 80 80 7F"),
      hex_bytes("71 00 02 C3 A9"),
  };
  std::vector<std::uint8_t> deep(200000, 0);
  for (std::size_t i = 0; i < deep.size(); i += 2) deep[i] = 0xA1, deep[i + 1] = 1;
  deep.push_back(0);
  seeds.push_back(std::move(deep));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = vornix_protocol::decode_edn({data, size});
  if (!v) return 0;
  auto bytes = vornix_protocol::encode_edn(*v);
  auto again = vornix_protocol::decode_edn(bytes);
  if (!again || !(*again == *v) || vornix_protocol::encode_edn(*again) != bytes) std::abort();
  return 0;
}
