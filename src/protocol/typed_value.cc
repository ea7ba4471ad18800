// Reader::value: one typed datom value.
#include "protocol/codec.h"

namespace vornix_protocol {

using vornix_core::Value;

namespace {

// Folds the bytes from the most significant down: 01 02 gives 0x0102, or 258. The span may hold at
// most eight bytes, since with more the first ones would be shifted out; the callers pass four or
// eight.
std::uint64_t big_endian(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace

// Reads a tag byte, then the body whose form that tag fixes. A failure part way leaves the reader
// inside the value, so the caller must give up on the input and not read on.
std::expected<Value, CodecError> Reader::value(vornix_core::KeywordInterner& interner) {
  auto t = byte();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case tag::kBool: {
      auto b = byte();
      if (!b) return std::unexpected(b.error());
      return Value::make_bool(*b != 0);
    }
    // Both tags have the same body, a varint put through unzigzag; only the kind of the resulting
    // Value differs.
    case tag::kLong:
    case tag::kInstant: {
      auto u = u64();
      if (!u) return std::unexpected(u.error());
      return *t == tag::kLong ? Value::make_long(unzigzag(*u)) : Value::make_instant(unzigzag(*u));
    }
    case tag::kDouble: {
      auto b = take(8);
      if (!b) return std::unexpected(b.error());
      // The eight bytes are an order key, not a plain double, so they have to pass through
      // from_order_key.
      return Value::make_double(vornix_core::TotalF64::from_order_key(big_endian(*b)).value);
    }
    case tag::kUuid: {
      auto b = take(16);
      if (!b) return std::unexpected(b.error());
      // The first eight bytes become the high-order argument, the last eight the second one.
      return Value::make_uuid(vornix_core::Uuid{big_endian(b->first(8)), big_endian(b->last(8))});
    }
    case tag::kKeyword: {
      auto text = intern_view();
      if (!text) return std::unexpected(text.error());
      // The Value is made from what the caller's interner returns, so it has meaning only together
      // with that interner.
      return Value::make_keyword(interner.intern(vornix_core::Keyword::parse(*text)));
    }
    case tag::kStr: {
      auto text = intern_view();
      if (!text) return std::unexpected(text.error());
      return Value::make_str(*text);
    }
    case tag::kBytes: {
      auto b = length_prefixed();
      if (!b) return std::unexpected(b.error());
      return Value::make_bytes(*b);
    }
    case tag::kRef: {
      auto id = u64();
      if (!id) return std::unexpected(id.error());
      return Value::make_ref(vornix_core::EntityId(*id));
    }
    case tag::kSealed: {
      // Class id and epoch have fixed widths here, eight and four bytes, unlike the varint id of a
      // reference. Four bytes fit 32 bits, so the cast below loses nothing.
      auto cls = take(8);
      if (!cls) return std::unexpected(cls.error());
      auto epoch = take(4);
      if (!epoch) return std::unexpected(epoch.error());
      auto vt = byte();
      if (!vt) return std::unexpected(vt.error());
      // The type code is checked before the body is read, so a bad code is reported even when the
      // body is cut short.
      auto vtype = vornix_core::value_type_from_code(*vt);
      if (!vtype) return std::unexpected(CodecError::invalid_field("value type"));
      auto body = length_prefixed();
      if (!body) return std::unexpected(body.error());
      return Value::make_sealed(vornix_core::Sealed{
          vornix_core::EntityId(big_endian(*cls)), static_cast<std::uint32_t>(big_endian(*epoch)),
          *vtype, vornix_core::SharedBytes(*body)});
    }
    default:
      // Without a known tag the length of the body is unknown, so the value cannot be skipped.
      return std::unexpected(CodecError::unknown_tag(*t));
  }
}

}  // namespace vornix_protocol
