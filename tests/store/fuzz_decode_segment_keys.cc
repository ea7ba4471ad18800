// A segment-key blob as the peer reads it: the records split into key views, each decoded as an
// eavt key. The views and the copied records agree, and a decoded datom survives its own key.
#include <string>
#include <vector>

#include "core/datom.h"
#include "store/snapshot.h"

namespace {

using vornix_core::Datom;
using vornix_core::EntityId;
using vornix_core::Index;
using vornix_core::Value;

std::vector<std::uint8_t> blob_of(const std::vector<std::vector<std::uint8_t>>& keys) {
  std::vector<std::uint8_t> blob;
  for (const auto& k : keys) {
    vornix_core::append_be64(blob, k.size());
    blob.insert(blob.end(), k.begin(), k.end());
  }
  return blob;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  const EntityId e = EntityId::from_parts(EntityId::kUserPartition, 7);
  const EntityId tx = EntityId::tx_entity(3);
  const std::uint8_t raw[] = {0, 1, 0xFF};
  const Value values[] = {Value::make_bool(true),       Value::make_long(-5),     Value::make_double(2.5),
                          Value::make_instant(1700000), Value::make_keyword(12),  Value::make_str(std::string_view("n\0x", 3)),
                          Value::make_str(""),          Value::make_bytes(raw),   Value::make_ref(e)};
  std::vector<std::vector<std::uint8_t>> keys;
  for (const Value& v : values) keys.push_back(Datom{e, EntityId(10), v, tx, true}.key(Index::Eavt));
  keys.push_back(Datom{e, EntityId(11), Value::make_long(1), tx, false}.key(Index::Eavt));
  std::vector<std::vector<std::uint8_t>> seeds = {blob_of(keys), blob_of({}), blob_of({{}})};
  for (const auto& k : keys) seeds.push_back(blob_of({k}));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto views = vornix_store::snapshot::segment_key_views(bytes);
  auto copies = vornix_store::snapshot::decode_segment_keys(bytes);
  if (views.has_value() != copies.has_value()) __builtin_trap();
  if (!views) return 0;
  if (views->size() != copies->size()) __builtin_trap();
  for (std::size_t i = 0; i < views->size(); ++i) {
    auto view = (*views)[i];
    if (!std::equal(view.begin(), view.end(), (*copies)[i].begin(), (*copies)[i].end())) __builtin_trap();
    auto datom = Datom::from_key(Index::Eavt, view);
    if (!datom) continue;
    // A decoded datom's own key decodes to it again (the key read may be a non-canonical form,
    // such as a boolean byte other than 1).
    auto again = Datom::from_key(Index::Eavt, datom->key(Index::Eavt));
    if (!again || *again != *datom) __builtin_trap();
  }
  return 0;
}
