/*
 * Rebuilds a keyword interner by interning the decoded keywords in wire order, which is what fixes
 * their ids; reordering the loop would change them.
 */
#include "protocol/naming.h"

#include "protocol/codec.h"

namespace vornix_protocol {

std::expected<vornix_core::KeywordInterner, CodecError> decode_naming(
    std::span<const std::uint8_t> bytes) {
  vornix_core::KeywordInterner interner;
  Reader r(bytes);
  auto count = r.u64();
  if (!count) return std::unexpected(count.error());
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto v = r.edn();
    if (!v) return std::unexpected(v.error());
    // An EDN value of another kind is an error, not skipped, since skipping would shift the later
    // ids.
    if (!v->is(Edn::Kind::Keyword)) return std::unexpected(CodecError::invalid_field("interner keyword"));
    interner.intern(v->as_keyword());
  }
  if (!r.at_end()) return std::unexpected(CodecError::trailing_bytes());
  return interner;
}

}  // namespace vornix_protocol
