// The error of every compact-codec decoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vornix_protocol {

struct CodecError {
  enum class Kind : std::uint8_t {
    Truncated,
    UnknownTag,              // number: the tag byte
    InvalidInternReference,  // number: the id
    InvalidUtf8,
    KeywordNotInterned,      // number: the keyword id
    LengthOutOfRange,
    TrailingBytes,
    InvalidField,            // field: a fixed text naming the field
    SchemaFormat,            // number: the format version
  };

  Kind kind = Kind::Truncated;
  std::uint64_t number = 0;
  // Always a string literal, so the error stays a plain copyable value.
  std::string_view field;

  static CodecError truncated() { return {Kind::Truncated, 0, {}}; }
  static CodecError unknown_tag(std::uint8_t tag) { return {Kind::UnknownTag, tag, {}}; }
  static CodecError invalid_intern_reference(std::uint64_t id) {
    return {Kind::InvalidInternReference, id, {}};
  }
  static CodecError invalid_utf8() { return {Kind::InvalidUtf8, 0, {}}; }
  static CodecError keyword_not_interned(std::uint64_t id) { return {Kind::KeywordNotInterned, id, {}}; }
  static CodecError length_out_of_range() { return {Kind::LengthOutOfRange, 0, {}}; }
  static CodecError trailing_bytes() { return {Kind::TrailingBytes, 0, {}}; }
  static CodecError invalid_field(std::string_view field) { return {Kind::InvalidField, 0, field}; }
  static CodecError schema_format(std::uint64_t version) { return {Kind::SchemaFormat, version, {}}; }

  friend bool operator==(const CodecError&, const CodecError&) = default;

  // "truncated wire payload", "unknown wire tag 0x40", "invalid wire field: unique", ...
  std::string to_string() const;
};

}  // namespace vornix_protocol
