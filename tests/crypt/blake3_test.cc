#include "crypt/blake3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vornix_crypt {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

// Expected digests are b3sum's output for the same inputs (bytes i % 251). The lengths sit on
// either side of the chunk (1024) and block (64) boundaries, where tree hashing changes shape.
TEST(Blake3, EqualsReferenceToolAcrossChunkBoundaries) {
  struct Case {
    std::size_t length;
    const char* digest;
  } cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
      {3 * 1024 * 1024 + 1, "fd984eaa20053d346cc7c79a175338f91556e68b871d877b23568a4587d9875b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const auto input = pattern(c.length);
    EXPECT_EQ(digest_hex(blake3(input)), c.digest);

    // Fed in uneven pieces, the incremental hasher reaches the same digest.
    Blake3Hasher h;
    std::span<const std::uint8_t> rest(input);
    for (std::size_t step = 1; !rest.empty(); step = step * 3 + 1) {
      std::size_t n = std::min(step, rest.size());
      h.update(rest.first(n));
      rest = rest.subspan(n);
    }
    EXPECT_EQ(digest_hex(h.finalize()), c.digest);
  }
}

}  // namespace
}  // namespace vornix_crypt
