// The keyword naming of a published snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "core/keyword_interner.h"
#include "protocol/codec_error.h"

namespace vornix_protocol {

// A count, then that many EDN keywords; the n-th distinct keyword gets id n - 1 in a fresh
// interner, a repeated one keeps its first id. The whole input must be consumed.
std::expected<vornix_core::KeywordInterner, CodecError> decode_naming(
    std::span<const std::uint8_t> bytes);

}  // namespace vornix_protocol
