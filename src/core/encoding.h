// The sortable value encoding: memcmp order of two encodings is the order of their values. The
// format is shared with the transactor's snapshots and must never change.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/value.h"

namespace vornix_core {

using ByteBuffer = std::vector<std::uint8_t>;

struct DecodeError {
  enum class Kind : std::uint8_t {
    Truncated,
    UnknownTag,
    InvalidEscape,
    InvalidUtf8,
    TrailingBytes,
    UnknownValueType,
  };
  Kind kind;
  std::uint8_t byte = 0;  // UnknownTag and UnknownValueType: the offending byte

  static DecodeError truncated() { return {Kind::Truncated}; }
  static DecodeError unknown_tag(std::uint8_t b) { return {Kind::UnknownTag, b}; }
  static DecodeError invalid_escape() { return {Kind::InvalidEscape}; }
  static DecodeError invalid_utf8() { return {Kind::InvalidUtf8}; }
  static DecodeError trailing_bytes() { return {Kind::TrailingBytes}; }
  static DecodeError unknown_value_type(std::uint8_t b) { return {Kind::UnknownValueType, b}; }

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
  std::string to_string() const;
};

template <class T>
struct Decoded {
  T value;
  std::size_t consumed;  // bytes read from the front of the input
};

// Value tags: 0x10 times (variant index + 1).
inline constexpr std::uint8_t value_tag(std::uint8_t variant_index) {
  return static_cast<std::uint8_t>(0x10 * (variant_index + 1));
}

void append_be64(ByteBuffer& out, std::uint64_t x);
void append_be32(ByteBuffer& out, std::uint32_t x);
// REQUIRES: bytes.size() >= 8 (resp. 4). Inline: key decoding reads several per datom.
inline std::uint64_t read_be64(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t x;
  std::memcpy(&x, bytes.data(), sizeof x);
  if constexpr (std::endian::native == std::endian::little) x = std::byteswap(x);
  return x;
}
inline std::uint32_t read_be32(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t x;
  std::memcpy(&x, bytes.data(), sizeof x);
  if constexpr (std::endian::native == std::endian::little) x = std::byteswap(x);
  return x;
}

// Appends the escaped form: 0x00 becomes 0x00 0xFF, and 0x00 0x00 ends the string.
void encode_escaped(std::span<const std::uint8_t> bytes, ByteBuffer& out);
std::expected<Decoded<ByteBuffer>, DecodeError> decode_escaped(std::span<const std::uint8_t> bytes);

// Appends a value's encoding (tag and payload).
void encode_into(const Value& value, ByteBuffer& out);
// An entity id encodes as its BE64 bytes, without a tag.
void encode_into(EntityId id, ByteBuffer& out);
ByteBuffer encode_value(const Value& value);
// Decodes one value from the front; bytes after it are not looked at.
std::expected<Decoded<Value>, DecodeError> decode_value(std::span<const std::uint8_t> bytes);

}  // namespace vornix_core
