/*
 * Feeds arbitrary bytes to the metadata decoder and ignores the result, so both a decoded value
 * and an error count as a pass.
 */
#include "protocol/metadata.h"
#include "support/wire_writers.h"

using vornix_test::hex_bytes;

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  using vornix_core::Keyword;
  // Version 2 is needed for classes and timelines to be part of the payload; attribute 20 is put
  // under class 7 at t 5 and released at t 9.
  vornix_test::WireSchema schema;
  schema.version = 2;
  schema.attributes = {{20, 6, 0, 0, 0}, {21, 5, 1, 2, 7}};
  schema.idents = {{Keyword::parse("person/name"), 20}};
  schema.classes = {{7, "kek", 0, 1, 16, 1, 1, 3}};
  schema.timelines = {{20, {{5, 7}, {9, 0}}}};
  const std::vector<Keyword> names = {Keyword::parse("person/name"), Keyword::parse("a")};
  return {
      hex_bytes("00 00 00 07 00 01 61 00 01 61 05 00 00 00 09 02 61 00 01 61 61 00 01 62"),
      vornix_test::write_metadata(vornix_test::write_schema(schema), vornix_test::write_naming(names)),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vornix_protocol::decode_metadata({data, size});
  return 0;
}
