// Writers of the datom, naming, schema and metadata payloads, for tests only: the library reads
// these formats and never writes them. Their output is pinned to literal bytes in the protocol
// tests, so a writer and a reader cannot agree on a shared mistake.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/datom.h"
#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "core/value.h"
#include "protocol/codec.h"

namespace vornix_test {

using Bytes = std::vector<std::uint8_t>;

// Appends the low `width` bytes of v, most significant first: 0x0102 with width 4 gives 00 00 01
// 02. Higher bits are dropped without notice, and width must not exceed 8, or the shift would
// reach the size of v.
inline void put_be(Bytes& out, std::uint64_t v, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Reads digits of either case in pairs and skips every other character, so "0A ff" and "0Aff" give
// the same two bytes. A pair may straddle a separator ("1 2" is 0x12), a last digit without a
// partner is dropped, and the 0 of a "0x" prefix counts as a digit.
inline Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  // The pending high digit, or -1 when the next digit starts a new byte.
  int hi = -1;
  for (char c : hex) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | d));
      hi = -1;
    }
  }
  return out;
}

// Upper case with single spaces between bytes and none at the ends; hex_bytes() reads the result
// back to the same bytes.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// One typed datom value; keyword ids are written as the text `names` resolves them to.
inline void write_value(vornix_protocol::Writer& w, const vornix_core::Value& v,
                        const vornix_core::KeywordInterner& names) {
  namespace tag = vornix_protocol::tag;
  using namespace vornix_core;
  // The alternative held by the variant picks the branch at compile time. The final else takes
  // what the others leave, the sealed value, so a new alternative needs its own branch before it.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          w.byte(tag::kBool);
          w.byte(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.byte(tag::kLong);
          // Zigzag folds the sign into the lowest bit: 0, -1, 1 become 0, 1, 2.
          w.u64(vornix_protocol::zigzag(x));
        } else if constexpr (std::is_same_v<T, TotalF64>) {
          w.byte(tag::kDouble);
          Bytes b;
          put_be(b, x.order_key(), 8);
          for (auto c : b) w.byte(c);
        } else if constexpr (std::is_same_v<T, Instant>) {
          w.byte(tag::kInstant);
          w.u64(vornix_protocol::zigzag(x.millis));
        } else if constexpr (std::is_same_v<T, Uuid>) {
          w.byte(tag::kUuid);
          Bytes b;
          put_be(b, x.hi, 8);
          put_be(b, x.lo, 8);
          for (auto c : b) w.byte(c);
        } else if constexpr (std::is_same_v<T, KeywordId>) {
          // No tag is written here, unlike in the other branches; Writer::keyword gets the whole
          // job. The resolved name is dereferenced directly, so `names` must know the id, and
          // datoms holding keywords need the interner that issued their ids.
          w.keyword(*names.resolve(x.id));
        } else if constexpr (std::is_same_v<T, Str>) {
          w.byte(tag::kStr);
          w.intern(x.view());
        } else if constexpr (std::is_same_v<T, vornix_core::Bytes>) {
          w.byte(tag::kBytes);
          // Bytes carry their count and then the raw content, whereas strings go through the
          // writer's intern().
          w.u64(x.bytes.size());
          for (auto c : x.bytes.span()) w.byte(c);
        } else if constexpr (std::is_same_v<T, EntityId>) {
          w.byte(tag::kRef);
          w.u64(x.value);
        } else {
          w.byte(tag::kSealed);
          // A fixed header of 13 bytes (class 8, epoch 4, value type 1) comes before the body's
          // length and the body.
          Bytes b;
          put_be(b, x.class_id.value, 8);
          put_be(b, x.epoch, 4);
          b.push_back(static_cast<std::uint8_t>(x.vtype));
          for (auto c : b) w.byte(c);
          w.u64(x.body.size());
          for (auto c : x.body.span()) w.byte(c);
        }
      },
      v.data);
}

inline Bytes write_datoms(std::span<const vornix_core::Datom> datoms,
                          const vornix_core::KeywordInterner& names = {}) {
  vornix_protocol::Writer w;
  // The count comes first, so an empty list still yields a payload that says zero.
  w.u64(datoms.size());
  for (const auto& d : datoms) {
    w.u64(d.e.value);
    w.u64(d.a.value);
    w.u64(d.tx.value);
    w.byte(d.added ? 1 : 0);
    write_value(w, d.v, names);
  }
  return std::move(w).take();
}

inline Bytes write_naming(std::span<const vornix_core::Keyword> keywords) {
  vornix_protocol::Writer w;
  w.u64(keywords.size());
  for (const auto& k : keywords) w.keyword(k);
  return std::move(w).take();
}

// A schema payload field by field, so tests can write any byte the format allows or forbids.
struct WireAttribute {
  std::uint64_t id = 0;
  std::uint8_t value_type = 0;
  std::uint8_t cardinality = 0;
  std::uint8_t unique = 0;
  std::uint8_t flags = 0;
};
struct WireClass {
  std::uint64_t id = 0;
  std::string key_id;
  std::uint8_t algorithm = 0;
  std::uint8_t scope = 0;
  std::uint64_t padding = 0;
  std::uint8_t on_missing_key = 0;
  std::uint8_t legacy_plaintext = 0;
  std::uint64_t epoch = 0;
};
struct WireTimeline {
  std::uint64_t attribute = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;  // (t, class id; 0 unprotected)
};
struct WireSchema {
  std::optional<std::uint64_t> version;  // none: the legacy form without the marker
  std::vector<WireAttribute> attributes;
  std::vector<std::pair<vornix_core::Keyword, std::uint64_t>> idents;
  std::vector<WireClass> classes;        // written only for version 2
  std::vector<WireTimeline> timelines;   // written only for version 2
};

inline Bytes write_schema(const WireSchema& s) {
  vornix_protocol::Writer w;
  if (s.version) {
    // All ones stands where the legacy form has its attribute count, a number no real list
    // reaches, which lets a reader tell the two forms apart.
    w.u64(~std::uint64_t{0});
    w.u64(*s.version);
  }
  w.u64(s.attributes.size());
  for (const auto& a : s.attributes) {
    w.u64(a.id);
    w.byte(a.value_type);
    w.byte(a.cardinality);
    w.byte(a.unique);
    w.byte(a.flags);
  }
  w.u64(s.idents.size());
  for (const auto& [k, id] : s.idents) {
    w.keyword(k);
    w.u64(id);
  }
  // An absent version compares unequal to 2, so the legacy form ends after the idents. Any other
  // version gets the marker and its number but no classes or timelines, even when the vectors are
  // filled.
  if (s.version == 2) {
    w.u64(s.classes.size());
    for (const auto& c : s.classes) {
      w.u64(c.id);
      w.byte(vornix_protocol::tag::kStr);
      w.intern(c.key_id);
      w.byte(c.algorithm);
      w.byte(c.scope);
      w.u64(c.padding);
      w.byte(c.on_missing_key);
      w.byte(c.legacy_plaintext);
      w.u64(c.epoch);
    }
    w.u64(s.timelines.size());
    for (const auto& t : s.timelines) {
      w.u64(t.attribute);
      w.u64(t.entries.size());
      // Entries go out in the order given, neither sorted nor checked, so a test can also write a
      // timeline that is out of order.
      for (auto [basis, cls] : t.entries) {
        w.u64(basis);
        w.u64(cls);
      }
    }
  }
  return std::move(w).take();
}

// Joins the two parts, schema first, each behind a four-byte big-endian length, so a part must
// stay below 4 GiB. An empty part keeps its length: schema 00 00 with no naming gives 00 00 00 02
// 00 00 00 00 00 00.
inline Bytes write_metadata(std::span<const std::uint8_t> schema, std::span<const std::uint8_t> naming) {
  Bytes out;
  // Empty parts are skipped explicitly: g++ 12 -O3 warns about copying from an empty span.
  for (auto part : {schema, naming}) {
    put_be(out, part.size(), 4);
    if (!part.empty()) out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace vornix_test
