/*
 * Turns a codec error into readable text, choosing the wording by its kind and adding the number
 * or field name where the kind uses one.
 */
#include "protocol/codec_error.h"

#include "core/text.h"

namespace vornix_protocol {
namespace {

std::string decimal(std::uint64_t n) { return std::to_string(n); }

std::string hex(std::uint64_t n) { return "0x" + vornix_core::hex_number(n); }

}  // namespace

// What number means depends on the kind: a tag byte, shown in hex, or an intern reference, keyword
// id or schema format, shown in decimal. The other kinds leave it out of the text.
std::string CodecError::to_string() const {
  switch (kind) {
    case Kind::Truncated:
      return "truncated wire payload";
    case Kind::UnknownTag:
      return "unknown wire tag " + hex(number);
    case Kind::InvalidInternReference:
      return "invalid intern reference " + decimal(number);
    case Kind::InvalidUtf8:
      return "invalid UTF-8 string";
    case Kind::KeywordNotInterned:
      return "keyword id " + decimal(number) + " is not interned";
    case Kind::LengthOutOfRange:
      return "wire length out of range";
    case Kind::TrailingBytes:
      return "trailing bytes after wire payload";
    case Kind::InvalidField:
      return "invalid wire field: " + std::string(field);
    case Kind::SchemaFormat:
      return "schema format " + decimal(number) +
             " is newer than this build understands; upgrade Vornix to read this database";
  }
  // Reached only if kind holds none of the listed values; the text is then empty.
  return {};
}

}  // namespace vornix_protocol
