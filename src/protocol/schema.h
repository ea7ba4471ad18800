// Schemas on the wire: the subscription handshake's schema and a snapshot's schema payload.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "core/schema.h"
#include "db/idents.h"
#include "protocol/codec.h"
#include "protocol/codec_error.h"

namespace vornix_protocol {

// The first varint of a versioned schema; any other value is the attribute count of the legacy
// form, which has no protection section.
inline constexpr std::uint64_t kSchemaMarker = ~std::uint64_t{0};
// Versions 0 and 1 read like the legacy form; version 2 adds the protection section.
inline constexpr std::uint64_t kSchemaVersionWithProtection = 2;
inline constexpr std::uint64_t kNewestSchemaVersion = 2;
// A timeline reserves at most this many entries up front, whatever count the wire claims.
inline constexpr std::size_t kMaxTimelineReserve = 1024;

struct DecodedSchema {
  vornix_core::Schema schema;
  vornix_db::Idents idents;
};

// Header, attributes, idents, then (version 2) the protection section; the whole input must be
// consumed. A later attribute or class with the same id replaces an earlier one.
std::expected<DecodedSchema, CodecError> decode_schema(std::span<const std::uint8_t> bytes);

// The protection classes, then the protection timelines, added to `schema`. Called by
// decode_schema on its own reader.
std::expected<void, CodecError> decode_protection(Reader& reader, vornix_core::Schema& schema);

}  // namespace vornix_protocol
