// Runs one fuzz target for a fixed budget under a fixed seed, as a ctest test. A libFuzzer
// build (VORNIX_FUZZ) links libFuzzer's main instead.
#ifndef VORNIX_LIBFUZZER
#include <cstdint>
#include <vector>

#include "support/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
std::vector<std::vector<std::uint8_t>> fuzz_seeds();

int main(int argc, char** argv) {
  return vornix_test::driver_main(argc, argv, LLVMFuzzerTestOneInput, fuzz_seeds());
}
#endif
