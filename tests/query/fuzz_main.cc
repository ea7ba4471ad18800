// Runs one fuzz target for a fixed budget under a fixed seed, as a ctest test. Each input here
// builds and parses whole queries, so the budget is smaller than for the byte decoders. The fuzz
// target's libFuzzer twin (VORNIX_FUZZ) is linked without this file.
#include <cstdint>
#include <vector>

#include "support/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
std::vector<std::vector<std::uint8_t>> fuzz_seeds();

int main(int argc, char** argv) {
  return vornix_test::driver_main(argc, argv, LLVMFuzzerTestOneInput, fuzz_seeds(),
                                  vornix_test::budget_from_env({.iterations = 8000, .max_len = 64}));
}
