/*
 * Carries one value to and from the bytes that get sealed. Both directions use the general value
 * codec and turn aside only for keywords, which encoding resolves to text and decoding interns
 * again. Each failure comes back as one kind of the error variant, which to_string renders by
 * visiting it with Display.
 */
#include "core/seal_plaintext.h"

namespace vornix_core {
namespace {

// One overload per error kind: std::visit needs them all, so a new kind without an overload does
// not compile.
struct Display {
  std::string operator()(const SealPlaintextError::Nested&) const { return "sealed values cannot nest"; }
  std::string operator()(const SealPlaintextError::UnresolvedKeyword& e) const {
    return "unresolvable keyword id " + std::to_string(e.id);
  }
  std::string operator()(const SealPlaintextError::Malformed& e) const {
    return "malformed seal plaintext: " + e.error.to_string();
  }
  std::string operator()(const SealPlaintextError::TypeMismatch& e) const {
    return "seal plaintext holds a " + std::string(debug_name(e.found)) + " where the header declares " +
           std::string(debug_name(e.declared));
  }
};

}  // namespace

std::string SealPlaintextError::to_string() const { return std::visit(Display{}, data); }

std::expected<ByteBuffer, SealPlaintextError> encode_seal_plaintext(const Value& value,
                                                                    const KeywordInterner& interner) {
  if (value.is_sealed()) return std::unexpected(SealPlaintextError::Nested{});
  ByteBuffer out;
  if (const KeywordId* k = value.get_if<KeywordId>()) {
    std::optional<Keyword> kw = interner.resolve(k->id);
    if (!kw) return std::unexpected(SealPlaintextError::UnresolvedKeyword{k->id});
    std::string text = kw->ns ? *kw->ns + "/" + kw->name : kw->name;
    encode_into(Value::make_str(text), out);
    return out;
  }
  encode_into(value, out);
  return out;
}

std::expected<Value, SealPlaintextError> decode_seal_plaintext(std::span<const std::uint8_t> bytes,
                                                               ValueType declared,
                                                               const KeywordInterner& interner) {
  auto decoded = decode_value(bytes);
  if (!decoded) return std::unexpected(SealPlaintextError::Malformed{decoded.error()});
  // Only the value is taken from the result, so bytes left after it cause no error.
  Value& v = decoded->value;
  // This must precede the type comparison: value_type() of a sealed value is its plaintext's type,
  // so a sealed Str would otherwise pass as a declared Str.
  if (v.is_sealed()) return std::unexpected(SealPlaintextError::Nested{});
  const ValueType found = v.value_type();
  if (declared == ValueType::Keyword) {
    const Str* text = v.get_if<Str>();
    // An encoded keyword id ends here too, with Keyword as both the declared and the found type.
    if (!text) return std::unexpected(SealPlaintextError::TypeMismatch{declared, found});
    return Value::make_keyword(interner.intern_local(Keyword::parse(text->view())));
  }
  // A keyword id encoding never matches: it holds no text a reader could trust across values.
  if (found != declared || found == ValueType::Keyword) {
    return std::unexpected(SealPlaintextError::TypeMismatch{declared, found});
  }
  // v is a reference into decoded, so without the explicit move the value would be copied.
  return std::move(v);
}

}  // namespace vornix_core
