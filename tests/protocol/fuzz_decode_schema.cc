/*
 * Feeds arbitrary bytes to the schema decoder, where only a crash or a sanitizer report counts as
 * a failure.
 */
#include "protocol/schema.h"
#include "support/wire_writers.h"

using vornix_test::hex_bytes;

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  // The seeds start the fuzzer in the legacy form, in version 2 with classes and timelines, and in
  // version 1.
  return {
      hex_bytes("00 00"),
      hex_bytes("02 0A 06 01 01 05 0B 01 00 02 F8 01 61 00 0B 70 65 72 73 6F 6E 2F 6E 61 6D 65 0A"),
      hex_bytes("FF FF FF FF FF FF FF FF FF 01 02 01 14 06 00 00 00 00 "
                "02 07 71 00 03 6B 65 6B 00 01 10 01 01 03 08 71 01 00 00 00 00 00 00 "
                "02 14 02 05 07 09 00 15 00"),
      hex_bytes("FF FF FF FF FF FF FF FF FF 01 01 00 00"),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vornix_protocol::decode_schema({data, size});
  return 0;
}
