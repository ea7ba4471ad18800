/*
 * Feeds arbitrary bytes to the datom decoder and ignores the result, so a run fails only on a
 * crash or a sanitizer report.
 */
#include "core/keyword_interner.h"
#include "protocol/datoms.h"
#include "support/wire_writers.h"

using vornix_test::hex_bytes;

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  return {
      hex_bytes("01 05 0A 81 80 80 80 80 80 01 01 20 0E"),
      hex_bytes("03 01 02 03 01 61 00 03 61 2F 62 01 02 03 01 61 01 01 02 03 01 71 00 01 78"),
      hex_bytes("02 01 02 03 00 A6 00 00 00 00 00 00 00 09 00 00 00 02 06 02 AA BB"
                "   01 02 03 01 50 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"),
      hex_bytes("02 01 02 03 01 81 03 01 02 FF 01 02 03 07 90 E4 00"),
      hex_bytes("02 01 02 03 01 40 01 01 02 03 01 30 BF F0 00 00 00 00 00 00"),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A new interner for each input keeps a failure reproducible from its bytes alone, without the
  // inputs that ran before it.
  vornix_core::KeywordInterner interner;
  (void)vornix_protocol::decode_datoms({data, size}, interner);
  return 0;
}
