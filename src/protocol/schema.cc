/*
 * Decodes a schema payload field by field from one Reader into a schema and its idents. The first
 * varint selects the legacy or the versioned layout, and the version decides whether the
 * protection section is read. The read helpers share the reader's position, so their calls must
 * keep the wire order. Each record is read and range-checked in full before it is inserted, and
 * decode_schema drops what it has built when a later record fails.
 */
#include "protocol/schema.h"

#include <algorithm>

namespace vornix_protocol {

using vornix_core::EntityId;

namespace {

// One byte that must not exceed `max`; above it, InvalidField with `field`.
std::expected<std::uint8_t, CodecError> bounded_byte(Reader& r, std::uint8_t max,
                                                     std::string_view field) {
  auto b = r.byte();
  if (!b) return b;
  // The bound is inclusive: with max 2 the bytes 0, 1 and 2 pass and 3 fails. Callers rely on it
  // before they cast the byte to an enum.
  if (*b > max) return std::unexpected(CodecError::invalid_field(field));
  return b;
}

// A varint that must fit 32 bits; larger values are LengthOutOfRange.
std::expected<std::uint32_t, CodecError> u32(Reader& r) {
  auto v = r.u64();
  if (!v) return std::unexpected(v.error());
  // Checked before the cast, which would otherwise wrap: 2^32 would become 0.
  if (*v > 0xFFFFFFFFu) return std::unexpected(CodecError::length_out_of_range());
  return static_cast<std::uint32_t>(*v);
}

// Reads one attribute: id, value type, cardinality, uniqueness and flags. The schema is untouched
// unless the five reads succeed.
std::expected<void, CodecError> read_attribute(Reader& r, vornix_core::Schema& schema) {
  auto id = r.u64();
  if (!id) return std::unexpected(id.error());
  // Value type codes run from 0 to kValueTypeCount - 1, so the largest accepted byte follows the
  // count when a type is added.
  auto vtype = bounded_byte(r, vornix_core::kValueTypeCount - 1, "value type");
  if (!vtype) return std::unexpected(vtype.error());
  auto cardinality = bounded_byte(r, 1, "cardinality");
  if (!cardinality) return std::unexpected(cardinality.error());
  auto unique = bounded_byte(r, 2, "unique");
  if (!unique) return std::unexpected(unique.error());
  auto flags = r.byte();
  if (!flags) return std::unexpected(flags.error());

  vornix_core::Attribute a;
  a.id = EntityId(*id);
  a.value_type = static_cast<vornix_core::ValueType>(*vtype);
  a.cardinality = static_cast<vornix_core::Cardinality>(*cardinality);
  // Zero leaves `unique` at its default; the two other codes are mapped by hand, so they do not
  // depend on the enum's numeric values.
  if (*unique == 1) a.unique = vornix_core::Unique::Identity;
  if (*unique == 2) a.unique = vornix_core::Unique::Value;
  // The flags are independent bits: 5 sets is_component and no_history but not indexed. Bits above
  // the low three are ignored, not refused.
  a.is_component = *flags & 1;
  a.indexed = *flags & 2;
  a.no_history = *flags & 4;
  schema.insert(std::move(a));
  return {};
}

// Reads one protection class. The fields have no tags, so a field added or moved here changes the
// meaning of the bytes after it.
std::expected<void, CodecError> read_class(Reader& r, vornix_core::Schema& schema) {
  auto id = r.u64();
  if (!id) return std::unexpected(id.error());
  auto key = r.edn();
  if (!key) return std::unexpected(key.error());
  if (!key->is(Edn::Kind::Str)) return std::unexpected(CodecError::invalid_field("protection class key"));
  // A maximum of 0 accepts a single code, which is why the algorithm is assigned below as a
  // constant and not cast from the byte. Another algorithm needs both places changed.
  auto algorithm = bounded_byte(r, 0, "protection algorithm");
  if (!algorithm) return std::unexpected(algorithm.error());
  auto scope = bounded_byte(r, 1, "protection scope");
  if (!scope) return std::unexpected(scope.error());
  auto padding = u32(r);
  if (!padding) return std::unexpected(padding.error());
  auto missing = bounded_byte(r, 2, "on-missing-key policy");
  if (!missing) return std::unexpected(missing.error());
  auto legacy = bounded_byte(r, 1, "legacy-plaintext policy");
  if (!legacy) return std::unexpected(legacy.error());
  auto epoch = u32(r);
  if (!epoch) return std::unexpected(epoch.error());

  vornix_core::ProtectionClass c;
  c.id = EntityId(*id);
  c.key_id = key->as_str();
  c.algorithm = vornix_core::SealAlgorithm::Aes256GcmSiv;
  c.scope = static_cast<vornix_core::ProtectionScope>(*scope);
  // A zero on the wire leaves the default in place, so a padding of 0 cannot be told from one that
  // was not set.
  if (*padding != 0) c.padding = *padding;
  c.on_missing_key = static_cast<vornix_core::MissingKeyPolicy>(*missing);
  c.legacy_plaintext = static_cast<vornix_core::LegacyPlaintextPolicy>(*legacy);
  c.current_epoch = *epoch;
  schema.insert_class(std::move(c));
  return {};
}

// Reads one attribute's timeline: the attribute id, a count, then pairs of a `t` and a class id.
// Entries keep their wire order; nothing here sorts them or checks that `t` rises.
std::expected<void, CodecError> read_timeline(Reader& r, vornix_core::Schema& schema) {
  auto attr = r.u64();
  if (!attr) return std::unexpected(attr.error());
  auto count = r.u64();
  if (!count) return std::unexpected(count.error());
  vornix_core::ProtectionTimeline timeline;
  // Only the reservation is capped. A longer timeline still loads in full, with the vector growing
  // as needed.
  timeline.entries.reserve(std::min<std::uint64_t>(*count, kMaxTimelineReserve));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto t = r.u64();
    if (!t) return std::unexpected(t.error());
    auto cls = r.u64();
    if (!cls) return std::unexpected(cls.error());
    vornix_core::ProtectionEntry entry{*t, std::nullopt};
    // Class id 0 stands for no class, so the pair (50, 0) gives an entry at 50 with an empty
    // class_id. Other ids are not looked up among the classes read earlier.
    if (*cls != 0) entry.class_id = EntityId(*cls);
    timeline.entries.push_back(entry);
  }
  // Stored even when the count was 0, so the attribute is then given an empty timeline.
  schema.set_protection(EntityId(*attr), std::move(timeline));
  return {};
}

}  // namespace

// Works directly on the caller's schema: when a record fails, the classes and timelines added
// before it stay there. It does not test for the end of the input, which is left to the caller.
std::expected<void, CodecError> decode_protection(Reader& r, vornix_core::Schema& schema) {
  auto classes = r.u64();
  if (!classes) return std::unexpected(classes.error());
  for (std::uint64_t i = 0; i < *classes; ++i) {
    if (auto ok = read_class(r, schema); !ok) return ok;
  }
  auto timelines = r.u64();
  if (!timelines) return std::unexpected(timelines.error());
  for (std::uint64_t i = 0; i < *timelines; ++i) {
    if (auto ok = read_timeline(r, schema); !ok) return ok;
  }
  return {};
}

std::expected<DecodedSchema, CodecError> decode_schema(std::span<const std::uint8_t> bytes) {
  DecodedSchema out;
  Reader r(bytes);
  auto first = r.u64();
  if (!first) return std::unexpected(first.error());
  bool with_protection = false;
  std::uint64_t attributes = *first;
  // The legacy layout has no header, so this varint is already its attribute count. With the
  // marker, the version and the real count follow: marker, 2, 10 means ten attributes and a
  // protection section.
  if (*first == kSchemaMarker) {
    auto version = r.u64();
    if (!version) return std::unexpected(version.error());
    // Refused before anything else is read, because the layout of a newer version is unknown here.
    if (*version > kNewestSchemaVersion) return std::unexpected(CodecError::schema_format(*version));
    with_protection = *version == kSchemaVersionWithProtection;
    auto count = r.u64();
    if (!count) return std::unexpected(count.error());
    attributes = *count;
  }
  for (std::uint64_t i = 0; i < attributes; ++i) {
    if (auto ok = read_attribute(r, out.schema); !ok) return std::unexpected(ok.error());
  }
  auto idents = r.u64();
  if (!idents) return std::unexpected(idents.error());
  for (std::uint64_t i = 0; i < *idents; ++i) {
    auto k = r.edn();
    if (!k) return std::unexpected(k.error());
    // The id is read only after this check, so a wrong kind is reported ahead of a fault in the
    // id.
    if (!k->is(Edn::Kind::Keyword)) return std::unexpected(CodecError::invalid_field("ident keyword"));
    auto id = r.u64();
    if (!id) return std::unexpected(id.error());
    out.idents.insert(k->as_keyword(), EntityId(*id));
  }
  if (with_protection) {
    if (auto ok = decode_protection(r, out.schema); !ok) return std::unexpected(ok.error());
  }
  // Bytes left over are an error. This also catches a protection section that follows a header of
  // version 0 or 1.
  if (!r.at_end()) return std::unexpected(CodecError::trailing_bytes());
  return out;
}

}  // namespace vornix_protocol
