// Sealing and opening the values of protected attributes.
//
// A sealed body is seal_deterministic of the zero-padded seal plaintext under the key of (class,
// epoch), with associated data binding the class's key identity, the epoch, the attribute and the
// plaintext's type: a body moved to another attribute, relabelled, or opened after the class's key
// identity changed does not authenticate. Sealing is deterministic, so equal values of one
// attribute under one class, epoch and key seal to equal bytes (indexable, comparable).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/encoding.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "crypt/blake3.h"
#include "crypt/secret_key.h"
#include "db/protect_error.h"

namespace vornix_db::protect {

using vornix_core::ByteBuffer;
using vornix_core::KeywordInterner;
using vornix_core::Schema;
using vornix_core::Value;
using vornix_core::ValueType;

// The class keys a reader or writer holds, by (protection class id, epoch).
using KeyMap = std::map<std::pair<EntityId, std::uint32_t>, std::shared_ptr<const vornix_crypt::SecretKey>>;

// Appends zero bytes up to a multiple of the block size; no block size, or 0, leaves it as is.
void pad(ByteBuffer& plaintext, std::optional<std::uint32_t> block);

// The sealed value's associated data: the fixed label, the key identity text, BE32 epoch, BE64
// attribute and the type code, with no length prefixes.
ByteBuffer seal_aad(std::string_view key_id, std::uint32_t epoch, EntityId attribute, ValueType type);

// The 32-byte digest that stands for an unsealed value shown redacted: unkeyed, so equal plaintexts
// of one attribute redact to equal bodies (a shared format).
vornix_crypt::Blake3Digest redaction_body(EntityId attribute, const Value& value);

// Seals under the attribute's current class at its current epoch. The value's type must be the
// attribute's type (Str for an attribute without definition); a sealed value is refused.
std::expected<Value, ProtectError> seal_value(const Schema& schema, const KeyMap& keys, EntityId attribute,
                                              const Value& value, const KeywordInterner& interner);

// Opens a value sealed under any class the attribute ever had, with the key of (its class, its
// epoch). Keywords are interned locally in `interner`.
std::expected<Value, ProtectError> open_value(const Schema& schema, const KeyMap& keys, EntityId attribute,
                                              const vornix_core::Sealed& sealed, const KeywordInterner& interner);

}  // namespace vornix_db::protect
