// The seal plaintext: the bytes in which one value is sealed. It is the sortable encoding of the
// value, except that a keyword is written as a Str of its text without the colon ("db/ident", or
// the bare name), since keyword ids differ between database values whose interners differ. Bytes
// after the encoded value are padding and are ignored. A sealed value is never sealed again.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include "core/encoding.h"
#include "core/keyword_interner.h"
#include "core/kind_error.h"
#include "core/value.h"

namespace vornix_core {

struct SealPlaintextErrorKinds {
  struct Nested {
    bool operator==(const Nested&) const = default;
  };
  struct UnresolvedKeyword {
    std::uint64_t id = 0;
    bool operator==(const UnresolvedKeyword&) const = default;
  };
  struct Malformed {
    DecodeError error;
    bool operator==(const Malformed&) const = default;
  };
  struct TypeMismatch {
    ValueType declared;
    ValueType found;
    bool operator==(const TypeMismatch&) const = default;
  };

  // Alternative index order is the declaration order of the kinds.
  using Data = std::variant<Nested, UnresolvedKeyword, Malformed, TypeMismatch>;
};

struct SealPlaintextError : KindError<SealPlaintextErrorKinds> {
  using KindError::KindError;

  std::string to_string() const;
};

// A keyword id the interner cannot resolve is UnresolvedKeyword; a sealed value is Nested.
std::expected<ByteBuffer, SealPlaintextError> encode_seal_plaintext(const Value& value,
                                                                    const KeywordInterner& interner);

// Reads one value from the front against the declared type. A declared Keyword must hold a Str,
// which is parsed and interned locally (so a keyword without namespace whose name holds a slash
// comes back split: the text form does not tell the two apart).
std::expected<Value, SealPlaintextError> decode_seal_plaintext(std::span<const std::uint8_t> bytes,
                                                               ValueType declared,
                                                               const KeywordInterner& interner);

}  // namespace vornix_core
