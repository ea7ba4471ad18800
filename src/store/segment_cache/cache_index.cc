/*
 * Reads the index text in one pass, line by line, into a map; the first bad line fails the whole
 * parse, so no partial index is returned.
 */
#include "store/segment_cache/cache_index.h"

#include <charconv>
#include <optional>
#include <vector>

namespace vornix_store::segment_cache {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Drops one '+' at most: "+7" gives 7, while "++7" and "-7" fail the digit check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still overflow: 18446744073709551616 is one past the maximum and is refused
  // here.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<LoadedIndex, IoError> parse_index(std::string_view text) {
  const auto malformed = [] {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "malformed segment cache index"));
  };
  LoadedIndex out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // A blank line has no fields and is malformed too, while the CR of a CR LF was skipped as
    // white space.
    if (fields.size() != 3) return malformed();
    auto id = BlobId::from_hex(fields[0]);
    auto size = parse_u64(fields[1]);
    auto generation = parse_u64(fields[2]);
    if (!id || !size || !generation) return malformed();
    out.insert_or_assign(*id, std::pair{*size, *generation});
  }
  return out;
}

}  // namespace vornix_store::segment_cache
