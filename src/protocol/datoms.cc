/*
 * Decodes a counted datom list in one forward pass over a Reader. The first read that fails ends
 * the pass, so the caller gets the full vector or an error, not a partial list.
 */
#include "protocol/datoms.h"

#include <algorithm>

#include "protocol/codec.h"

namespace vornix_protocol {

std::expected<std::vector<vornix_core::Datom>, CodecError> decode_datoms(
    std::span<const std::uint8_t> bytes, vornix_core::KeywordInterner& interner) {
  Reader r(bytes);
  auto count = r.u64();
  if (!count) return std::unexpected(count.error());
  std::vector<vornix_core::Datom> out;
  // The count is still unchecked here, so the cap bounds the allocation: a count of 2^40 reserves
  // 65536 slots, then fails once the bytes run out.
  out.reserve(std::min<std::uint64_t>(*count, kMaxDatomReserve));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto e = r.u64();
    if (!e) return std::unexpected(e.error());
    auto a = r.u64();
    if (!a) return std::unexpected(a.error());
    auto tx = r.u64();
    if (!tx) return std::unexpected(tx.error());
    auto added = r.byte();
    if (!added) return std::unexpected(added.error());
    auto v = r.value(interner);
    if (!v) return std::unexpected(v.error());
    // The wire puts the transaction and the added byte before the value; Datom takes them after
    // it.
    out.push_back(vornix_core::Datom{vornix_core::EntityId(*e), vornix_core::EntityId(*a),
                                     std::move(*v), vornix_core::EntityId(*tx), *added != 0});
  }
  if (!r.at_end()) return std::unexpected(CodecError::trailing_bytes());
  return out;
}

}  // namespace vornix_protocol
