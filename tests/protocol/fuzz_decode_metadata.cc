#include "protocol/metadata.h"
#include "support/wire_writers.h"

using vornix_test::hex_bytes;

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  return {
      hex_bytes("00 00 00 07 00 01 61 00 01 61 05 00 00 00 09 02 61 00 01 61 61 00 01 62"),
      hex_bytes("00 00 00 2D FF FF FF FF FF FF FF FF FF 01 02 01 14 06 00 00 00 00 "
                "01 07 71 00 03 6B 65 6B 00 01 10 01 01 03 01 14 02 05 07 09 00 "
                "00 00 00 01 00"),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vornix_protocol::decode_metadata({data, size});
  return 0;
}
