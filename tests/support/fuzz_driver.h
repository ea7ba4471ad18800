// A bounded stand-in for a coverage-guided fuzzer: feeds a target random inputs and mutations of
// seed inputs under a fixed seed and a fixed budget, so that a sanitizer build runs it the same way
// every time. The target has the libFuzzer signature; a libFuzzer build (VORNIX_FUZZ) links it to
// libFuzzer instead, which starts from the seeds written by --write-seeds (corpus/<target>/).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <random>
#include <vector>

namespace vornix_test {

using FuzzTarget = int (*)(const std::uint8_t*, std::size_t);

struct FuzzBudget {
  std::size_t iterations = 200000;
  std::size_t max_len = 256;
  std::uint64_t seed = 0x5eed;
};

// Reads VORNIX_FUZZ_ITERATIONS so CI and a developer can raise or lower the budget.
inline FuzzBudget budget_from_env(FuzzBudget b = {}) {
  if (const char* s = std::getenv("VORNIX_FUZZ_ITERATIONS")) b.iterations = std::strtoull(s, nullptr, 10);
  return b;
}

inline void run_fuzz(FuzzTarget target, const std::vector<std::vector<std::uint8_t>>& seeds,
                     FuzzBudget budget = budget_from_env()) {
  std::mt19937_64 rng(budget.seed);
  auto pick = [&](std::size_t n) { return n ? static_cast<std::size_t>(rng() % n) : 0; };
  std::vector<std::uint8_t> input;
  for (const auto& s : seeds) target(s.data(), s.size());
  for (std::size_t i = 0; i < budget.iterations; ++i) {
    if (!seeds.empty() && rng() % 4 != 0) {
      input = seeds[pick(seeds.size())];
      std::size_t edits = 1 + pick(4);
      for (std::size_t k = 0; k < edits; ++k) {
        switch (rng() % 5) {
          case 0:  // flip a byte
            if (!input.empty()) input[pick(input.size())] = static_cast<std::uint8_t>(rng());
            break;
          case 1:  // truncate
            input.resize(pick(input.size() + 1));
            break;
          case 2:  // insert a byte
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                         static_cast<std::uint8_t>(rng()));
            break;
          case 3:  // interesting bytes
            if (!input.empty()) {
              static constexpr std::uint8_t kInteresting[] = {0x00, 0xFF, 0x10, 0x70, 0x80, 0xA0, 0x7F, 0x01};
              input[pick(input.size())] = kInteresting[pick(sizeof kInteresting)];
            }
            break;
          default:  // splice another seed
            if (!seeds.empty()) {
              const auto& other = seeds[pick(seeds.size())];
              input.insert(input.end(), other.begin(),
                           other.begin() + static_cast<std::ptrdiff_t>(pick(other.size() + 1)));
            }
        }
      }
    } else {
      input.resize(pick(budget.max_len + 1));
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    }
    if (input.size() > budget.max_len * 4) input.resize(budget.max_len * 4);
    target(input.data(), input.size());
  }
}

// Seeds above this size stay out of the written corpus: libFuzzer takes the largest corpus input as
// its input size limit, and large inputs slow every run.
inline constexpr std::size_t kCorpusSeedMax = 4096;

// The main of a bounded fuzz test: `--write-seeds DIR` writes the seeds up to kCorpusSeedMax bytes
// to DIR/seed-NNN (the corpus kept beside the target for libFuzzer); no argument runs the target.
inline int driver_main(int argc, char** argv, FuzzTarget target,
                       const std::vector<std::vector<std::uint8_t>>& seeds,
                       FuzzBudget budget = budget_from_env()) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-seeds") {
    std::size_t n = 0;
    for (const auto& seed : seeds) {
      if (seed.size() > kCorpusSeedMax) continue;
      char name[16];
      std::snprintf(name, sizeof name, "seed-%03zu", n++);
      std::ofstream out(std::string(argv[2]) + "/" + name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
      if (!out) return 1;
    }
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--write-seeds DIR]\n", argv[0]);
    return 2;
  }
  run_fuzz(target, seeds, budget);
  return 0;
}

}  // namespace vornix_test
