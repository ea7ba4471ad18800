// Datom lists: a transaction report's datoms and the peer server's datom chunks.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/datom.h"
#include "core/keyword_interner.h"
#include "protocol/codec_error.h"

namespace vornix_protocol {

// A list reserves at most this many datoms up front, whatever count the wire claims.
inline constexpr std::size_t kMaxDatomReserve = 65536;

// A count, then per datom: entity, attribute, transaction (varints), the added byte (0 false, any
// other true) and the typed value. The whole input must be consumed. Keyword values are interned
// into `interner`; on failure the keywords interned before it stay there.
std::expected<std::vector<vornix_core::Datom>, CodecError> decode_datoms(
    std::span<const std::uint8_t> bytes, vornix_core::KeywordInterner& interner);

}  // namespace vornix_protocol
