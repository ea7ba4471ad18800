// The metadata blob of a published snapshot: its schema and its keyword naming.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/idents.h"
#include "protocol/codec_error.h"

namespace vornix_protocol {

struct DecodedMetadata {
  vornix_core::Schema schema;
  vornix_db::Idents idents;
  vornix_core::KeywordInterner interner;
};

// BE32 length, schema payload, BE32 length, naming payload, nothing after. The two payloads are
// independent, each with its own string table; the framing is checked before either is decoded.
std::expected<DecodedMetadata, CodecError> decode_metadata(std::span<const std::uint8_t> bytes);

}  // namespace vornix_protocol
