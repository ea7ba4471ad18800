/*
 * Splits a blob into two length-framed payloads and hands them to decode_schema and decode_naming.
 * The framing helper shortens the shared `rest` span at each call, so the calls must follow the
 * order of the blob.
 */
#include "protocol/metadata.h"

#include "protocol/naming.h"
#include "protocol/schema.h"

namespace vornix_protocol {
namespace {

// A BE32 length and that many bytes, taken from the front of `rest`.
std::expected<std::span<const std::uint8_t>, CodecError> framed(std::span<const std::uint8_t>& rest) {
  if (rest.size() < 4) return std::unexpected(CodecError::truncated());
  // Each byte is widened before its shift, since 0x80 or more shifted by 24 would not fit a signed
  // int. The bytes 00 00 01 02 give 258.
  std::uint32_t n = (std::uint32_t{rest[0]} << 24) | (std::uint32_t{rest[1]} << 16) |
                    (std::uint32_t{rest[2]} << 8) | std::uint32_t{rest[3]};
  rest = rest.subspan(4);
  // Compared after the prefix is cut off, as the length does not count its own four bytes.
  if (rest.size() < n) return std::unexpected(CodecError::truncated());
  auto part = rest.first(n);
  rest = rest.subspan(n);
  return part;
}

}  // namespace

std::expected<DecodedMetadata, CodecError> decode_metadata(std::span<const std::uint8_t> bytes) {
  auto rest = bytes;
  auto schema_bytes = framed(rest);
  if (!schema_bytes) return std::unexpected(schema_bytes.error());
  auto naming_bytes = framed(rest);
  if (!naming_bytes) return std::unexpected(naming_bytes.error());
  if (!rest.empty()) return std::unexpected(CodecError::trailing_bytes());

  auto schema = decode_schema(*schema_bytes);
  if (!schema) return std::unexpected(schema.error());
  auto naming = decode_naming(*naming_bytes);
  if (!naming) return std::unexpected(naming.error());
  return DecodedMetadata{std::move(schema->schema), std::move(schema->idents), std::move(*naming)};
}

}  // namespace vornix_protocol
