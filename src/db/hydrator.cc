#include "db/hydrator.h"

#include <array>

#include "core/encoding.h"

namespace vornix_db::protect {

using vornix_core::LegacyPlaintextPolicy;
using vornix_core::MissingKeyPolicy;
using vornix_core::ProtectionClass;
using vornix_core::Sealed;
using vornix_core::SharedBytes;

namespace {

vornix_crypt::Blake3Digest cache_key(EntityId attribute, const Sealed& s, const ProtectionClass& cls) {
  // On the stack: this runs on every read of a sealed value, cache hits included.
  std::array<std::uint8_t, 8 + 8 + 4 + 1 + 8> head;
  std::size_t at = 0;
  auto put = [&](std::uint64_t x, int bytes) {
    // Most significant byte first: an epoch of 258 in 4 bytes becomes 0, 0, 1, 2. The widths
    // passed below must add up to the 29 bytes of head, as nothing checks the bound.
    for (int i = bytes - 1; i >= 0; --i) head[at++] = static_cast<std::uint8_t>(x >> (8 * i));
  };
  put(attribute.value, 8);
  put(s.class_id.value, 8);
  put(s.epoch, 4);
  put(static_cast<std::uint8_t>(s.vtype), 1);
  // Length-prefixed so that the identity and the body cannot trade bytes.
  put(cls.key_id.size(), 8);
  return vornix_crypt::Blake3Hasher().update(head).update(cls.key_id).update(s.body.span()).finalize();
}

// The current class's answer to a reader without the key.
Hydrated missing_key(const ProtectionClass& cls, Value shown) {
  switch (cls.on_missing_key) {
    case MissingKeyPolicy::Error: return Hydrated::Unreadable{cls.id};
    case MissingKeyPolicy::Hide: return Hydrated::Hidden{};
    case MissingKeyPolicy::Redact: break;
  }
  return shown;
}

}  // namespace

std::string Hydrated::debug() const {
  if (const Value* v = value()) return "Value(" + v->debug() + ")";
  if (hidden()) return "Hidden";
  // Neither a value nor hidden leaves only the third alternative, so the pointer is not null.
  return "Unreadable(" + unreadable()->class_id.debug() + ")";
}

std::expected<Hydrated, ProtectError> Hydrator::hydrate(const Schema& schema, const KeywordInterner& interner,
                                                        EntityId attribute, EntityId /*entity*/,
                                                        const Value& value) const {
  const auto& timeline = schema.protection(attribute).entries;
  // The last entry is the current one; without a class there, even a sealed value is returned as
  // stored.
  if (timeline.empty() || !timeline.back().class_id) return Hydrated(value);
  const EntityId class_id = *timeline.back().class_id;
  const ProtectionClass* cls = schema.protection_class(class_id);
  if (!cls) return std::unexpected(ProtectError::ClassNotInstalled{class_id});

  const Sealed* s = value.get_if<Sealed>();
  if (!s) {
    if (has_key(class_id, cls->current_epoch) || cls->legacy_plaintext == LegacyPlaintextPolicy::PassThrough) {
      return Hydrated(value);
    }
    const auto* def = schema.get(attribute);
    const vornix_crypt::Blake3Digest body = redaction_body(attribute, value);
    return missing_key(*cls, Value::make_sealed(Sealed{class_id, cls->current_epoch,
                                                       def ? def->value_type : ValueType::Str,
                                                       SharedBytes(body)}));
  }

  // The key must match the value's own class and epoch, while the policy applied is the current
  // class's.
  if (!has_key(s->class_id, s->epoch)) return missing_key(*cls, value);

  // The key identity bound into the cache key is the one opening uses: that of the value's class.
  const ProtectionClass* sealed_cls = schema.protection_class(s->class_id);
  const bool cacheable = sealed_cls && s->vtype != ValueType::Keyword;
  vornix_crypt::Blake3Digest digest{};
  if (cacheable) {
    digest = cache_key(attribute, *s, *sealed_cls);
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(digest); it != cache_.end()) return Hydrated(it->second);
  }
  // Threads that miss together may each open the same value; insert_or_assign then simply stores
  // it again.
  auto opened = open_value(schema, keys_, attribute, *s, interner);
  if (!opened) return std::unexpected(opened.error());
  if (cacheable) remember(digest, *opened);
  return Hydrated(std::move(*opened));
}

void Hydrator::remember(const vornix_crypt::Blake3Digest& digest, Value value) const {
  std::lock_guard lock(mutex_);
  // With 10,000 entries held, the next store leaves just one, even if its digest was already
  // present.
  if (cache_.size() >= kCacheLimit) cache_.clear();
  cache_.insert_or_assign(digest, std::move(value));
}

std::size_t Hydrator::cache_size() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

}  // namespace vornix_db::protect
