/*
 * Writes and reads the byte form of values that index keys are built from. encode_into puts a tag
 * first and then a payload whose plain byte order follows the value's order. decode_value picks
 * the reader by that tag and reports how many bytes it used, so a caller can go on reading behind
 * the value. Failures come back as a DecodeError, without a partial value.
 */
#include "core/encoding.h"

#include <array>
#include <cstring>

#include "core/text.h"

namespace vornix_core {

std::string DecodeError::to_string() const {
  auto hex = [](std::uint8_t b) { return "0x" + hex_number(b); };
  switch (kind) {
    case Kind::Truncated: return "truncated sortable value";
    case Kind::UnknownTag: return "unknown value tag " + hex(byte);
    case Kind::InvalidEscape: return "invalid escaped bytes";
    case Kind::InvalidUtf8: return "invalid UTF-8 string";
    case Kind::TrailingBytes: return "trailing bytes after sortable value";
    case Kind::UnknownValueType: return "unknown value type tag " + hex(byte);
  }
  // Reached only when kind holds none of the listed enumerators.
  return {};
}

// The highest byte goes first, so comparing bytes compares the numbers.
void append_be64(ByteBuffer& out, std::uint64_t x) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(x >> shift));
}

void append_be32(ByteBuffer& out, std::uint32_t x) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(x >> shift));
}

// The bytes 61 00 62 become 61 00 FF 62 00 00. The ending 00 00 is lower than an escaped zero or
// any other next byte, so a text sorts before every longer text that starts with it.
void encode_escaped(std::span<const std::uint8_t> bytes, ByteBuffer& out) {
  out.reserve(out.size() + bytes.size() + 2);
  for (std::uint8_t b : bytes) {
    out.push_back(b);
    if (b == 0) out.push_back(0xFF);
  }
  out.push_back(0);
  out.push_back(0);
}

// Reads up to the first 00 00 and counts that ending in consumed. Input that stops before a
// terminator is an error, even if the body read so far is well formed.
std::expected<Decoded<ByteBuffer>, DecodeError> decode_escaped(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::unexpected(DecodeError::truncated());
  ByteBuffer out;
  std::size_t i = 0;
  while (i < in.size()) {
    // Runs without a zero byte are copied whole.
    const void* zero = std::memchr(in.data() + i, 0, in.size() - i);
    // The end of the current run: the position of the next zero, or the input's end if there is
    // none.
    const std::size_t z = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - in.data()) : in.size();
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(z));
    i = z;
    if (i == in.size()) break;
    // A zero as the very last byte has no partner, and is reported as an invalid escape rather
    // than as truncated.
    if (i + 1 == in.size()) return std::unexpected(DecodeError::invalid_escape());
    if (in[i + 1] == 0xFF) {
      out.push_back(0);
      i += 2;
    } else if (in[i + 1] == 0x00) {
      return Decoded<ByteBuffer>{std::move(out), i + 2};
    } else {
      return std::unexpected(DecodeError::invalid_escape());
    }
  }
  return std::unexpected(DecodeError::truncated());
}

void encode_into(EntityId id, ByteBuffer& out) { append_be64(out, id.value); }

void encode_into(const Value& value, ByteBuffer& out) {
  // Flipping the sign bit puts negative numbers below the others in byte order: -1 becomes 7F FF..
  // and 0 becomes 80 00... Flipping it again on reading restores the number.
  constexpr std::uint64_t kSignFlip = std::uint64_t{1} << 63;
  out.push_back(value_tag(value.variant_index()));
  // The cases are positions in the value variant, and the tag comes from the same number (6 gives
  // 0x70). Reordering the variant would therefore change the stored bytes.
  switch (value.variant_index()) {
    case 0: out.push_back(std::get<0>(value.data) ? 1 : 0); break;
    case 1: append_be64(out, static_cast<std::uint64_t>(std::get<1>(value.data)) ^ kSignFlip); break;
    case 2: append_be64(out, std::get<2>(value.data).order_key()); break;
    case 3:
      append_be64(out, static_cast<std::uint64_t>(std::get<3>(value.data).millis) ^ kSignFlip);
      break;
    case 4:
      append_be64(out, std::get<4>(value.data).hi);
      append_be64(out, std::get<4>(value.data).lo);
      break;
    // Keywords sort by their id, not by their text.
    case 5: append_be64(out, std::get<5>(value.data).id); break;
    case 6: encode_escaped(std::get<6>(value.data).bytes.span(), out); break;
    case 7: encode_escaped(std::get<7>(value.data).bytes.span(), out); break;
    case 8: append_be64(out, std::get<8>(value.data).value); break;
    case 9: {
      // Sealed values sort by class, then epoch, then type. The body comes last because only its
      // length varies.
      const Sealed& s = std::get<9>(value.data);
      append_be64(out, s.class_id.value);
      append_be32(out, s.epoch);
      out.push_back(static_cast<std::uint8_t>(s.vtype));
      encode_escaped(s.body.span(), out);
      break;
    }
  }
}

ByteBuffer encode_value(const Value& value) {
  ByteBuffer out;
  encode_into(value, out);
  return out;
}

namespace {

// decode_escaped into the value's own buffer: one allocation when the body holds no escape.
std::expected<Decoded<SharedBytes>, DecodeError> decode_escaped_shared(std::span<const std::uint8_t> in) {
  // If the first zero is followed by another, nothing before it was escaped and the input can be
  // copied as it stands: 61 62 00 00 gives two bytes with four consumed. Everything else, errors
  // included, goes through decode_escaped.
  const void* zero = in.empty() ? nullptr : std::memchr(in.data(), 0, in.size());
  if (zero) {
    const auto z = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - in.data());
    if (z + 1 < in.size() && in[z + 1] == 0x00) return Decoded<SharedBytes>{SharedBytes(in.first(z)), z + 2};
  }
  auto body = decode_escaped(in);
  if (!body) return std::unexpected(body.error());
  return Decoded<SharedBytes>{SharedBytes(body->value), body->consumed};
}

}  // namespace

std::expected<Decoded<Value>, DecodeError> decode_value(std::span<const std::uint8_t> in) {
  constexpr std::uint64_t kSignFlip = std::uint64_t{1} << 63;
  if (in.empty()) return std::unexpected(DecodeError::truncated());
  const std::uint8_t tag = in[0];
  // Accepts only 0x10, 0x20 and so on up to 0xA0. This also keeps index within 0 to 9 for the
  // table below.
  if (tag == 0 || (tag & 0x0F) != 0 || tag > 0xA0) {
    return std::unexpected(DecodeError::unknown_tag(tag));
  }
  const std::uint8_t index = static_cast<std::uint8_t>((tag >> 4) - 1);
  // Full lengths with the tag, such as 17 for a UUID's tag and two halves; 0 marks the kinds that
  // check their own length. The fixed-size cases below read without further checks because of this
  // table.
  static constexpr std::array<std::size_t, 10> kFixedLength = {2, 9, 9, 9, 17, 9, 0, 0, 9, 0};
  if (kFixedLength[index] != 0 && in.size() < kFixedLength[index]) {
    return std::unexpected(DecodeError::truncated());
  }
  auto payload = in.subspan(1);
  switch (index) {
    // Any nonzero byte reads as true, though the encoder writes only 0 or 1.
    case 0: return Decoded<Value>{Value::make_bool(payload[0] != 0), 2};
    case 1:
      return Decoded<Value>{
          Value::make_long(static_cast<std::int64_t>(read_be64(payload) ^ kSignFlip)), 9};
    case 2:
      return Decoded<Value>{Value::make_double(TotalF64::from_order_key(read_be64(payload)).value),
                            9};
    case 3:
      return Decoded<Value>{
          Value::make_instant(static_cast<std::int64_t>(read_be64(payload) ^ kSignFlip)), 9};
    case 4:
      return Decoded<Value>{
          Value::make_uuid(Uuid{read_be64(payload), read_be64(payload.subspan(8))}), 17};
    case 5: return Decoded<Value>{Value::make_keyword(read_be64(payload)), 9};
    case 6:
    case 7: {
      auto body = decode_escaped_shared(payload);
      if (!body) return std::unexpected(body.error());
      SharedBytes& bytes = body->value;
      if (index == 6) {
        // Only strings must be valid UTF-8; byte values with the same layout are taken as they
        // are.
        if (!is_valid_utf8(bytes.view())) return std::unexpected(DecodeError::invalid_utf8());
        return Decoded<Value>{Value::make_str(std::move(bytes)), 1 + body->consumed};
      }
      return Decoded<Value>{Value::make_bytes(std::move(bytes)), 1 + body->consumed};
    }
    case 8: return Decoded<Value>{Value::make_ref(EntityId(read_be64(payload))), 9};
    default: {
      // Tag 1, class id 8, epoch 4 and type 1, which puts the type at in[13]. Offsets into payload
      // are one lower, as it starts after the tag.
      constexpr std::size_t kHeader = 14;
      if (in.size() < kHeader) return std::unexpected(DecodeError::truncated());
      auto vtype = value_type_from_code(in[13]);
      if (!vtype) return std::unexpected(DecodeError::unknown_value_type(in[13]));
      auto body = decode_escaped_shared(in.subspan(kHeader));
      if (!body) return std::unexpected(body.error());
      Sealed s{EntityId(read_be64(payload)), read_be32(payload.subspan(8)), *vtype,
               std::move(body->value)};
      return Decoded<Value>{Value::make_sealed(std::move(s)), kHeader + body->consumed};
    }
  }
}

}  // namespace vornix_core
