// The segment cache's index file as text: parsing never crashes, and an index the cache would
// write for what was parsed parses back to the same entries.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "store/segment_cache/cache_index.h"

namespace {

using vornix_store::segment_cache::LoadedIndex;

// Ordered by the id's text, so two indexes compare equal whatever order they iterate in, and the
// text written from one is the same each time.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sorted(const LoadedIndex& index) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [id, entry] : index) out[id.text()] = entry;
  return out;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  auto b = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const std::string a(64, 'a'), f(64, 'F'), mixed = std::string(32, '0') + std::string(32, 'b');
  // The seeds vary spacing, signs and line ends, repeat an id, and reach the largest 64-bit
  // number. Others have a field too few or too many, a blank line, a 63-digit id, a number one
  // past the 64-bit limit, and a negative one.
  return {
      b(""),
      b(a + " 10 1\n" + mixed + " 20 2\n"),
      b(a + " +10 5\r\n" + f + "\t \t7  9"),
      b("  " + a + " 18446744073709551615 18446744073709551615  \n" + a + " 1 2\n"),
      b(a + " 1\n"),
      b(a + " 1 2 3\n"),
      b("\n"),
      b(std::string(63, 'a') + " 1 2\n"),
      b(a + " 18446744073709551616 1\n"),
      b(a + " -1 1\n"),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = vornix_store::segment_cache::parse_index(text);
  if (!index) {
    // Whatever is wrong with the text, parsing may report only this one error.
    if (index.error().to_string() != "malformed segment cache index") __builtin_trap();
    return 0;
  }
  // Rewrites the entries in plain form, with single spaces, unsigned decimals and a newline after
  // each, however the input was spaced.
  std::string written;
  for (const auto& [id, entry] : sorted(*index)) {
    written += id + " " + std::to_string(entry.first) + " " + std::to_string(entry.second) + "\n";
  }
  auto again = vornix_store::segment_cache::parse_index(written);
  if (!again || sorted(*again) != sorted(*index)) __builtin_trap();
  return 0;
}
