/*
 * Converts a datom to and from its byte key in each index. append_key writes the parts in index
 * order and from_key reads them back in the same order, so the two must change together. Ids take
 * eight bytes and an encoded value marks its own end, so no lengths are stored.
 */
#include "core/datom.h"

namespace vornix_core {

// Adds to what the buffer already holds. Without TXA the result is the prefix shared by all
// assertions and retractions of one fact.
void Datom::append_key(Index index, ByteBuffer& out, bool with_txa) const {
  switch (index) {
    case Index::Eavt:
      append_be64(out, e.value);
      append_be64(out, a.value);
      encode_into(v, out);
      break;
    case Index::Aevt:
      append_be64(out, a.value);
      append_be64(out, e.value);
      encode_into(v, out);
      break;
    case Index::Avet:
      append_be64(out, a.value);
      encode_into(v, out);
      append_be64(out, e.value);
      break;
    case Index::Vaet:
      encode_into(v, out);
      append_be64(out, a.value);
      append_be64(out, e.value);
      break;
  }
  // For tx 5 this is 11 when added and 10 when retracted, so a retraction sorts first within a
  // transaction. The shift drops the top bit, so tx must be below 2^63.
  if (with_txa) append_be64(out, (tx.value << 1) | (added ? 1 : 0));
}

ByteBuffer Datom::key(Index index) const {
  ByteBuffer out;
  append_key(index, out);
  return out;
}

std::expected<Datom, DecodeError> Datom::from_key(Index index, std::span<const std::uint8_t> key) {
  Datom d;
  std::size_t pos = 0;
  auto read_id = [&](EntityId& id) -> bool {
    // pos never passes the end of the key, so the subtraction cannot wrap.
    if (key.size() - pos < 8) return false;
    id = EntityId(read_be64(key.subspan(pos)));
    pos += 8;
    return true;
  };
  auto read_value = [&]() -> std::expected<void, DecodeError> {
    auto decoded = decode_value(key.subspan(pos));
    if (!decoded) return std::unexpected(decoded.error());
    d.v = std::move(decoded->value);
    pos += decoded->consumed;
    return {};
  };
  switch (index) {
    case Index::Eavt:
    case Index::Aevt: {
      // Covers both ids at once, which is why the results of read_id are ignored below.
      if (key.size() < 16) return std::unexpected(DecodeError::truncated());
      EntityId& first = index == Index::Eavt ? d.e : d.a;
      EntityId& second = index == Index::Eavt ? d.a : d.e;
      read_id(first);
      read_id(second);
      if (auto r = read_value(); !r) return std::unexpected(r.error());
      break;
    }
    case Index::Avet:
      if (!read_id(d.a)) return std::unexpected(DecodeError::truncated());
      if (auto r = read_value(); !r) return std::unexpected(r.error());
      if (!read_id(d.e)) return std::unexpected(DecodeError::truncated());
      break;
    case Index::Vaet:
      if (auto r = read_value(); !r) return std::unexpected(r.error());
      if (key.size() - pos < 16) return std::unexpected(DecodeError::truncated());
      read_id(d.a);
      read_id(d.e);
      break;
  }
  const std::size_t rest = key.size() - pos;
  // Exactly TXA must remain; a key written without it fails as truncated.
  if (rest < 8) return std::unexpected(DecodeError::truncated());
  if (rest > 8) return std::unexpected(DecodeError::trailing_bytes());
  const std::uint64_t txa = read_be64(key.subspan(pos));
  d.tx = EntityId(txa >> 1);
  d.added = (txa & 1) != 0;
  return d;
}

std::string Datom::debug() const {
  return "Datom { e: " + e.debug() + ", a: " + a.debug() + ", v: " + v.debug() +
         ", tx: " + tx.debug() + ", added: " + (added ? "true" : "false") + " }";
}

}  // namespace vornix_core
