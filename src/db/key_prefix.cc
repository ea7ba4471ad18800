/*
 * Builds byte prefixes of index keys and orders datoms against them. The KeyPrefix constructor
 * parses the bytes once into parts, in the index's field order, and compare walks those parts
 * against a datom's own fields until one decides. Bytes that do not decode to a canonical value
 * become a part for which compare builds the datom's key after all.
 */
#include "db/key_prefix.h"

#include <algorithm>
#include <compare>
#include <cstring>

namespace vornix_db {

using vornix_core::encode_into;

ByteBuffer key_prefix(Index index, std::optional<EntityId> e, std::optional<EntityId> a,
                      const std::optional<Value>& v) {
  ByteBuffer out;
  auto id = [&](std::optional<EntityId> x) {
    if (!x) return false;
    encode_into(*x, out);
    return true;
  };
  auto value = [&]() {
    if (!v) return false;
    encode_into(*v, out);
    return true;
  };
  // An absent component ends its && chain, so what follows a gap is dropped: with e and v but no
  // a, Eavt yields just the bytes of e.
  switch (index) {
    case Index::Eavt: id(e) && id(a) && value(); break;
    case Index::Aevt: id(a) && id(e) && value(); break;
    case Index::Avet: id(a) && value() && id(e); break;
    case Index::Vaet: value() && id(a) && id(e); break;
  }
  return out;
}

std::optional<ByteBuffer> key_prefix(std::uint8_t selector, std::optional<EntityId> e,
                                     std::optional<EntityId> a, const std::optional<Value>& v) {
  std::optional<Index> index = vornix_core::index_from_selector(selector);
  if (!index) return std::nullopt;
  return key_prefix(*index, e, a, v);
}

namespace {

// The fields of an index's key, in order; the suffix is last in every index.
constexpr std::uint8_t kFieldOrder[4][3] = {{0, 1, 2}, {1, 0, 2}, {1, 2, 0}, {2, 1, 0}};

int sign(std::strong_ordering c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

KeyPrefix::KeyPrefix(Index index, bool with_suffix, std::span<const std::uint8_t> prefix)
    : index_(index), with_suffix_(with_suffix), bytes_(prefix.begin(), prefix.end()) {
  std::size_t pos = 0;
  const std::size_t n = bytes_.size();
  // The rows follow the numeric order of Index and their entries are Field values, so renumbering
  // either enum would select wrong fields.
  const std::uint8_t* order = kFieldOrder[static_cast<std::uint8_t>(index)];
  const std::size_t fields = with_suffix ? 4 : 3;
  for (std::size_t i = 0; i < fields && pos < n; ++i) {
    const Field field = i == 3 ? Field::Txa : static_cast<Field>(order[i]);
    const std::size_t rest = n - pos;
    if (field != Field::V) {
      if (rest >= 8) {
        parts_.push_back({Kind::Whole, field, 8, vornix_core::read_be64({bytes_.data() + pos, 8})});
        pos += 8;
        continue;
      }
      // Here rest is 1 to 7. Bytes 00 01 02 give top 258 and width 3, and compare shifts the
      // datom's number right by 64 - 24 = 40 to line up with it.
      std::uint64_t top = 0;
      for (std::size_t k = 0; k < rest; ++k) top = (top << 8) | bytes_[pos + k];
      parts_.push_back({Kind::Partial, field, static_cast<std::uint8_t>(rest), top});
      pos = n;
      break;
    }
    // A value component stands for its value only when it is one value's own encoding; anything
    // else (a cut encoding, a non-canonical byte) is matched byte by byte from here on.
    auto decoded = vornix_core::decode_value({bytes_.data() + pos, rest});
    if (decoded) {
      ByteBuffer again;
      encode_into(decoded->value, again);
      if (again.size() == decoded->consumed &&
          std::memcmp(again.data(), bytes_.data() + pos, again.size()) == 0) {
        parts_.push_back({Kind::Whole, field, 0, 0, std::move(decoded->value)});
        pos += decoded->consumed;
        continue;
      }
    }
    parts_.push_back({Kind::Raw, field, 0, 0, Value{}, pos});
    pos = n;
    break;
  }
  // Bytes left after the last field mean that no key can begin with this prefix.
  if (pos < n) parts_.push_back({Kind::Beyond, Field::Txa});
}

int KeyPrefix::compare(const Datom& d) const {
  auto number = [&d](Field f) -> std::uint64_t {
    switch (f) {
      case Field::E: return d.e.value;
      case Field::A: return d.a.value;
      case Field::Txa: return txa_of(d);
      case Field::V: break;
    }
    return 0;
  };
  for (const Part& p : parts_) {
    switch (p.kind) {
      case Kind::Whole: {
        const std::strong_ordering c =
            p.field == Field::V ? d.v <=> p.value : number(p.field) <=> p.number;
        if (c != 0) return sign(c);
        break;
      }
      case Kind::Partial:
        // A partial part is always the last one, so its result is final.
        return sign((number(p.field) >> (64 - 8 * p.width)) <=> p.number);
      case Kind::Raw: {
        thread_local ByteBuffer key;
        key.clear();
        d.append_key(index_, key, with_suffix_);
        // The parts before this one matched whole, so the datom's key has at least offset bytes
        // and the subtraction cannot wrap.
        const std::size_t have = key.size() - p.offset;
        const std::size_t want = bytes_.size() - p.offset;
        const std::size_t len = std::min(have, want);
        const int c = len ? std::memcmp(key.data() + p.offset, bytes_.data() + p.offset, len) : 0;
        if (c != 0) return c < 0 ? -1 : 1;
        // A key that runs out first sorts before the prefix; one that is as long or longer begins
        // with it.
        return have < want ? -1 : 0;
      }
      case Kind::Beyond:
        return -1;
    }
  }
  // An empty prefix has no parts and so matches every datom.
  return 0;
}

}  // namespace vornix_db
