// The seal-plaintext decoder on arbitrary bytes, under every declared type: no crash, whatever
// decodes has the declared type and survives a second trip through the codec.
#include <cstdlib>
#include <vector>

#include "core/seal_plaintext.h"
#include "support/value_gen.h"

using namespace vornix_core;

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds = {encode_value(Value::make_str("ns/name")),
                                                  encode_value(Value::make_str(""))};
  vornix_test::ValueGen gen(7);
  for (int i = 0; i < 32; ++i) seeds.push_back(encode_value(gen.value()));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const KeywordInterner interner;
  for (std::uint8_t t = 0; t < kValueTypeCount; ++t) {
    const auto declared = static_cast<ValueType>(t);
    auto v = decode_seal_plaintext({data, size}, declared, interner);
    if (!v) continue;
    if (v->value_type() != declared) std::abort();
    auto again = encode_seal_plaintext(*v, interner);
    if (!again || decode_seal_plaintext(*again, declared, interner) != *v) std::abort();
  }
  return 0;
}
