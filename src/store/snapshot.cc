/*
 * Recognises and decodes two kinds of blob: text manifests whose first line is a fixed magic and
 * whose other lines are child ids in hex, and binary runs of length-prefixed keys.
 * `segment_key_views` does the bounds checking for the binary form, and `decode_segment_keys`
 * copies what it returns. Bad input comes back as an error value built with `io_other`, with no
 * partial result.
 */
#include "store/snapshot.h"

#include <string_view>

#include "core/encoding.h"
#include "core/text.h"
#include "store/text_lines.h"

namespace vornix_store::snapshot {
namespace {

constexpr std::string_view kMagic = "vornix-index-manifest-v1";
static_assert(kMagic.size() == 24);

StoreError malformed(std::string_view detail) {
  return io_other("malformed index manifest: " + std::string(detail));
}

}  // namespace

bool is_index_manifest(std::span<const std::uint8_t> bytes) noexcept {
  // The size test comes first, so a blob shorter than the magic is never read past its end.
  return bytes.size() >= kMagic.size() &&
         std::string_view(reinterpret_cast<const char*>(bytes.data()), kMagic.size()) == kMagic;
}

StoreResult<std::vector<BlobId>> decode_index_manifest(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!vornix_core::is_valid_utf8(text)) return std::unexpected(malformed("not UTF-8"));
  TextLines lines(text);
  auto magic = lines.next();
  // The whole first line must equal the magic. A first line that runs on past it satisfies
  // `is_index_manifest` but is rejected here.
  if (!magic || *magic != kMagic) return std::unexpected(malformed("missing magic"));
  std::vector<BlobId> children;
  while (auto line = lines.next()) {
    auto id = BlobId::from_hex(*line);
    if (!id) return std::unexpected(malformed("invalid child id"));
    children.push_back(std::move(*id));
  }
  return children;
}

StoreResult<std::vector<std::span<const std::uint8_t>>> segment_key_views(std::span<const std::uint8_t> bytes) {
  // Checked and counted first, so the views are then stored without regrowing.
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < bytes.size(); ++count) {
    const std::size_t remaining = bytes.size() - pos;
    // `read_be64` needs eight bytes, so a tail of one to seven bytes fails here before it is read.
    // Empty input never enters the loop and yields no keys.
    if (remaining < 8) return std::unexpected(io_other("truncated segment"));
    const std::uint64_t n = vornix_core::read_be64(bytes.subspan(pos));
    // Compared against what is left, so a huge length cannot wrap the position.
    if (n > remaining - 8) return std::unexpected(io_other("truncated segment"));
    pos += 8 + static_cast<std::size_t>(n);
  }
  std::vector<std::span<const std::uint8_t>> keys;
  keys.reserve(count);
  // This pass repeats no checks because the first one proved that each record fits. A length of 3
  // at position 0 gives the view at bytes 8 to 10 and moves on to 11.
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto n = static_cast<std::size_t>(vornix_core::read_be64(bytes.subspan(pos)));
    keys.push_back(bytes.subspan(pos + 8, n));
    pos += 8 + n;
  }
  return keys;
}

StoreResult<std::vector<std::vector<std::uint8_t>>> decode_segment_keys(std::span<const std::uint8_t> bytes) {
  auto views = segment_key_views(bytes);
  if (!views) return std::unexpected(std::move(views.error()));
  std::vector<std::vector<std::uint8_t>> keys;
  keys.reserve(views->size());
  // The copies own their bytes, so unlike the views they may outlive the input.
  for (auto k : *views) keys.emplace_back(k.begin(), k.end());
  return keys;
}

}  // namespace vornix_store::snapshot
