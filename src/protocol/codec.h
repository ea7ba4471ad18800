// The compact codec: the byte form of EDN values on the wire and across the Python boundary, and
// the reader that the datom, naming, schema and metadata decoders share.
//
// A payload is exactly one value, without header or length; the enclosing field delimits it. Every
// text is interned per payload: its first use carries the bytes, later uses a small id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "core/value.h"
#include "protocol/codec_error.h"
#include "query/edn.h"

namespace vornix_protocol {

using vornix_query::Edn;

// Tag bytes of EDN values.
namespace tag {
inline constexpr std::uint8_t kNil = 0x00;
inline constexpr std::uint8_t kBool = 0x10;
inline constexpr std::uint8_t kLong = 0x20;
inline constexpr std::uint8_t kDouble = 0x30;
inline constexpr std::uint8_t kKeyword = 0x61;
inline constexpr std::uint8_t kStr = 0x71;
inline constexpr std::uint8_t kList = 0xA0;
inline constexpr std::uint8_t kVector = 0xA1;
inline constexpr std::uint8_t kMap = 0xA2;
inline constexpr std::uint8_t kSet = 0xA3;
inline constexpr std::uint8_t kTagged = 0xA4;
inline constexpr std::uint8_t kSymbol = 0xA5;
// Typed datom values only.
inline constexpr std::uint8_t kInstant = 0x40;
inline constexpr std::uint8_t kUuid = 0x50;
inline constexpr std::uint8_t kBytes = 0x81;
inline constexpr std::uint8_t kRef = 0x90;
inline constexpr std::uint8_t kSealed = 0xA6;
}  // namespace tag

// Collections read from the wire reserve at most this many elements (or map pairs) up front, so a
// forged count cannot force a large allocation; longer collections grow as elements arrive.
inline constexpr std::size_t kMaxReserve = 4096;

// The reader refuses values nested more deeply than this (with LengthOutOfRange): it recurses once
// per level, and hostile input must not exhaust the stack. The Python conversion keeps to the same
// bound, so whatever it produces can be read back.
inline constexpr std::size_t kMaxDepth = 512;

// The zigzag mapping of signed integers onto varints.
constexpr std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int64_t unzigzag(std::uint64_t u) {
  return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1)));
}

// Writes one payload. Maps and sets are written in stored order, neither sorted nor de-duplicated.
class Writer {
 public:
  void edn(const Edn& value);
  // An interned-string reference: the text's id, or 0, the length and the bytes on first use.
  void intern(std::string_view text);
  // Tag 0x61 and the keyword's text: the name alone, or the namespace, a slash and the name.
  void keyword(const vornix_core::Keyword& keyword);
  void u64(std::uint64_t v);
  void byte(std::uint8_t b) { out_.push_back(b); }

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  void scalar(const Edn& value);

  std::vector<std::uint8_t> out_;
  std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> ids_;
  std::string scratch_;
};

// Reads values from one payload in sequence. The input must outlive the reader: interned texts are
// views into it.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : pos_(input.data()), left_(input.size()) {}

  // One value. Maps come out sorted by key (stable, repeated keys kept in wire order); sets sorted
  // with repeats removed.
  std::expected<Edn, CodecError> edn();
  // A count, then that many values.
  std::expected<Edn::Items, CodecError> items();
  // One typed datom value; keyword texts are interned into `interner`.
  std::expected<vornix_core::Value, CodecError> value(vornix_core::KeywordInterner& interner);

  std::expected<std::uint64_t, CodecError> u64();
  std::expected<std::uint8_t, CodecError> byte();
  // The next n bytes, or Truncated.
  std::expected<std::span<const std::uint8_t>, CodecError> take(std::size_t n);
  // An interned-string reference, as a view into the input.
  std::expected<std::string_view, CodecError> intern_view();
  std::expected<std::string, CodecError> intern() {
    auto text = intern_view();
    if (!text) return std::unexpected(text.error());
    return std::string(*text);
  }

  std::size_t remaining() const { return left_; }
  bool at_end() const { return left_ == 0; }

 private:
  std::expected<Edn, CodecError> composite(std::uint8_t tag);
  std::expected<std::span<const std::uint8_t>, CodecError> length_prefixed();

  const std::uint8_t* pos_;
  std::size_t left_;
  std::vector<std::string_view> strings_;
  std::size_t depth_ = 0;
};

// Never fails.
std::vector<std::uint8_t> encode_edn(const Edn& value);
// Exactly one value; bytes after it fail with TrailingBytes.
std::expected<Edn, CodecError> decode_edn(std::span<const std::uint8_t> bytes);

// Turns a value in place into what decode_edn(encode_edn(value)) gives, without the bytes: set
// members sorted and de-duplicated, map pairs sorted by key, keyword texts split again, doubles
// through their order key. The error is the one that decoding would report first; the value is
// then left partly changed.
std::expected<void, CodecError> to_decoded_form(Edn& value);

}  // namespace vornix_protocol
