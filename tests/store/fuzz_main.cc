// Runs one fuzz target for a fixed budget under a fixed seed, as a ctest test.
#include <cstdint>
#include <vector>

#include "support/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
std::vector<std::vector<std::uint8_t>> fuzz_seeds();

int main() {
  vornix_test::run_fuzz(LLVMFuzzerTestOneInput, fuzz_seeds());
  return 0;
}
