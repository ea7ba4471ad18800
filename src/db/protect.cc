/*
 * Seals and opens attribute values with deterministic encryption, and computes the digest shown
 * for redacted ones. seal_value takes class and epoch from the schema's current state, while
 * open_value takes them from the sealed value. Both rebuild the associated data through seal_aad,
 * so its bytes must agree on the two sides. Failures come back as a ProtectError, with schema
 * checks made before the key lookup.
 */
#include "db/protect.h"

#include <algorithm>
#include <cstring>

#include "core/seal_plaintext.h"
#include "crypt/seal.h"
#include "crypt/sealed_format.h"

namespace vornix_db::protect {

using vornix_core::ProtectionClass;
using vornix_core::ProtectionScope;
using vornix_core::Sealed;
using vornix_core::SharedBytes;

void pad(ByteBuffer& plaintext, std::optional<std::uint32_t> block) {
  if (!block || *block == 0) return;
  // With block 8, 13 bytes leave a remainder of 5 and grow by 3 to 16; 16 bytes stay, and so does
  // an empty plaintext. The pad length is not recorded, so the decoder is handed the zeros too.
  const std::size_t rem = plaintext.size() % *block;
  if (rem != 0) plaintext.resize(plaintext.size() + (*block - rem), 0);
}

// Changing the order or width of a field would stop existing sealed values from opening. The
// fields after the key identity add 4 + 8 + 1 = 13 bytes.
ByteBuffer seal_aad(std::string_view key_id, std::uint32_t epoch, EntityId attribute, ValueType type) {
  const std::string_view label = vornix_crypt::kSealAadLabel;
  // Sized up front and copied with memcpy: g++ 12 misreads an insert after a fixed-size prefix.
  ByteBuffer out(label.size() + key_id.size());
  std::memcpy(out.data(), label.data(), label.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!key_id.empty()) std::memcpy(out.data() + label.size(), key_id.data(), key_id.size());
  vornix_core::append_be32(out, epoch);
  vornix_core::append_be64(out, attribute.value);
  out.push_back(static_cast<std::uint8_t>(type));
  return out;
}

vornix_crypt::Blake3Digest redaction_body(EntityId attribute, const Value& value) {
  ByteBuffer tail;
  vornix_core::append_be64(tail, attribute.value);
  vornix_core::encode_into(value, tail);
  // The attribute is hashed ahead of the value, so one value under two attributes gives different
  // digests.
  return vornix_crypt::Blake3Hasher().update(vornix_crypt::kRedactionLabel).update(tail).finalize();
}

std::expected<Value, ProtectError> seal_value(const Schema& schema, const KeyMap& keys, EntityId attribute,
                                              const Value& value, const KeywordInterner& interner) {
  const auto& timeline = schema.protection(attribute).entries;
  // The last entry is the current protection, and one without a class means the attribute is now
  // unprotected.
  if (timeline.empty() || !timeline.back().class_id) return std::unexpected(ProtectError::NotProtected{attribute});
  const EntityId class_id = *timeline.back().class_id;
  const ProtectionClass* cls = schema.protection_class(class_id);
  if (!cls) return std::unexpected(ProtectError::ClassNotInstalled{class_id});
  if (cls->scope == ProtectionScope::Entity) return std::unexpected(ProtectError::EntityScope{class_id});

  const auto* def = schema.get(attribute);
  const ValueType type = def ? def->value_type : ValueType::Str;
  if (value.value_type() != type) return std::unexpected(ProtectError::WrongType{attribute, type});

  const std::uint32_t epoch = cls->current_epoch;
  auto key = keys.find({class_id, epoch});
  // A null key in the map counts as no key.
  if (key == keys.end() || !key->second) return std::unexpected(ProtectError::NoKey{class_id, epoch});

  auto plaintext = vornix_core::encode_seal_plaintext(value, interner);
  if (!plaintext) return std::unexpected(ProtectError::SealPlaintext{plaintext.error()});
  pad(*plaintext, cls->padding);
  auto body = vornix_crypt::seal_deterministic(*key->second, seal_aad(cls->key_id, epoch, attribute, type),
                                               *plaintext);
  if (!body) return std::unexpected(ProtectError::NotAuthenticated{class_id, epoch});
  // Class, epoch and type travel with the body because open_value needs them to find the key and
  // rebuild the associated data once the class has moved to another epoch.
  return Value::make_sealed(Sealed{class_id, epoch, type, SharedBytes(*body)});
}

std::expected<Value, ProtectError> open_value(const Schema& schema, const KeyMap& keys, EntityId attribute,
                                              const Sealed& s, const KeywordInterner& interner) {
  const auto& timeline = schema.protection(attribute).entries;
  // Searches the whole timeline, not just its last entry, so values sealed before a change of
  // class still open. An entry without a class equals no class id.
  const bool ever = std::any_of(timeline.begin(), timeline.end(),
                                [&](const auto& entry) { return entry.class_id == s.class_id; });
  if (!ever) return std::unexpected(ProtectError::NeverSealedUnder{attribute, s.class_id});
  const ProtectionClass* cls = schema.protection_class(s.class_id);
  if (!cls) return std::unexpected(ProtectError::ClassNotInstalled{s.class_id});
  if (cls->scope == ProtectionScope::Entity) return std::unexpected(ProtectError::EntityScope{s.class_id});

  auto key = keys.find({s.class_id, s.epoch});
  if (key == keys.end() || !key->second) return std::unexpected(ProtectError::NoKey{s.class_id, s.epoch});

  auto plaintext = vornix_crypt::open_deterministic(
      *key->second, seal_aad(cls->key_id, s.epoch, attribute, s.vtype), s.body.span());
  if (!plaintext) return std::unexpected(ProtectError::NotAuthenticated{s.class_id, s.epoch});
  auto value = vornix_core::decode_seal_plaintext(*plaintext, s.vtype, interner);
  if (!value) return std::unexpected(ProtectError::SealPlaintext{value.error()});
  return std::move(*value);
}

}  // namespace vornix_db::protect
