// Runs one fuzz target for a fixed budget under a fixed seed, as a ctest test. The fuzz target's
// libFuzzer twin (VORNIX_FUZZ) is linked without this file.
#include <cstdint>
#include <vector>

#include "support/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
std::vector<std::vector<std::uint8_t>> fuzz_seeds();

int main(int argc, char** argv) {
  // The decoders are cheap; this budget keeps each target to a few seconds under the sanitizers.
  return vornix_test::driver_main(argc, argv, LLVMFuzzerTestOneInput, fuzz_seeds(),
                                  vornix_test::budget_from_env({.iterations = 50000}));
}
