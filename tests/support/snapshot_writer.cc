/*
 * Turns a database value into the blobs and named roots of a file-system store. publish_snapshot
 * drives the work: it opens the store, sets the key manifest and metadata roots when the options
 * ask for them, has Publisher cut the sorted EAVT keys into blobs, and composes a text root record
 * from the ids that come back. The record names those ids, so it can be built and written only
 * after the index. Encryption happens in Publisher::put before the id is taken, so an id covers
 * the bytes as stored.
 */
#include "snapshot_writer.h"

#include <stdexcept>

#include "crypt/blob_writer.h"
#include "store/digest.h"
#include "store/fs_store.h"
#include "store/key_manifest.h"
#include "store/root_names.h"
#include "support/run_store_task.h"
#include "support/test_keyring.h"
#include "support/wire_writers.h"

namespace vornix_test {

using vornix_core::Datom;
using vornix_core::Index;
using vornix_store::BlobId;

namespace {

WireSchema wire_schema(const vornix_db::Db& db) {
  WireSchema w;
  const vornix_core::Schema& s = db.schema;
  if (!s.classes.empty() || !s.protection_timelines.empty()) w.version = 2;
  for (const auto& [id, a] : s.attrs) {
    // Uniqueness becomes 0 for none, 1 for identity and 2 for the other kind. The flags use one
    // bit per property, so an indexed attribute without history gives 2 | 4 = 6.
    std::uint8_t unique = !a.unique ? 0 : *a.unique == vornix_core::Unique::Identity ? 1 : 2;
    std::uint8_t flags = (a.is_component ? 1 : 0) | (a.indexed ? 2 : 0) | (a.no_history ? 4 : 0);
    w.attributes.push_back({id.value, static_cast<std::uint8_t>(a.value_type),
                            static_cast<std::uint8_t>(a.cardinality), unique, flags});
  }
  for (const auto& [k, id] : db.idents->by_keyword) w.idents.emplace_back(k, id.value);
  for (const auto& [id, c] : s.classes) {
    w.classes.push_back({id.value, c.key_id, 0, static_cast<std::uint8_t>(c.scope), c.padding.value_or(0),
                         static_cast<std::uint8_t>(c.on_missing_key), static_cast<std::uint8_t>(c.legacy_plaintext),
                         c.current_epoch});
  }
  for (const auto& [attr, timeline] : s.protection_timelines) {
    WireTimeline t{attr.value, {}};
    // An entry that carries no class is written as class 0.
    for (const auto& e : timeline.entries) t.entries.emplace_back(e.t, e.class_id ? e.class_id->value : 0);
    w.timelines.push_back(std::move(t));
  }
  return w;
}

// The empty prefix matches every datom, so the keys come out in index order and the segments
// inherit it.
std::vector<std::vector<std::uint8_t>> eavt_keys(const vornix_db::Db& db) {
  std::vector<std::vector<std::uint8_t>> keys;
  for (auto it = db.datoms_prefix(Index::Eavt, {}); it != std::default_sentinel; ++it) keys.push_back(it->key(Index::Eavt));
  return keys;
}

// Covers keys from `from` up to but not including `to`. Each key follows its own length in 8
// bytes, since keys vary in size and nothing separates them; an empty range gives an empty blob.
Bytes segment_blob(const std::vector<std::vector<std::uint8_t>>& keys, std::size_t from, std::size_t to) {
  Bytes out;
  for (std::size_t i = from; i < to; ++i) {
    put_be(out, keys[i].size(), 8);
    out.insert(out.end(), keys[i].begin(), keys[i].end());
  }
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

template <class T>
T must(vornix_store::StoreResult<T> r) {
  // A failed store result becomes an exception here; a void result has no value to move out, hence
  // the compile-time test below.
  if (!r) throw std::runtime_error(r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Publisher {
  std::shared_ptr<vornix_store::FsStore> store;
  // Held by reference, so the options must outlive the publisher.
  const SnapshotOptions& options;

  // The blob as stored (encrypted when asked) and its id; written unless `skip`.
  BlobId put(const Bytes& plain, bool skip = false) {
    Bytes stored = options.encryption ? make_blob(vornix_crypt::SecretKey(options.encryption->storage_key),
                                                  options.encryption->epoch, plain)
                                      : plain;
    // The id of a skipped blob is still computed from the stored form, so a manifest or root can
    // name a blob that is absent.
    if (skip) return vornix_store::digest(stored);
    return must(run_store_task(store->put(stored)));
  }

  void set_root(const std::string& name, std::span<const std::uint8_t> value) {
    // The value just read is the expected value of the swap, so an existing root is replaced,
    // while a change made in between fails the swap and throws.
    auto current = must(run_store_task(store->get_root(name)));
    must(run_store_task(store->cas_root(name, vornix_store::optional_view(current), value)));
  }

  // The index's root blob; records the segment blobs in `segments`.
  BlobId index(const std::vector<std::vector<std::uint8_t>>& keys, std::vector<BlobId>* segments,
               std::optional<BlobId>* dropped) {
    const std::size_t per = options.keys_per_segment;
    if (per == 0) {
      // The history index passes no `dropped`, so its blobs are written even when drop_segment is
      // set.
      bool skip = dropped && options.drop_segment;
      BlobId id = put(segment_blob(keys, 0, keys.size()), skip);
      if (skip) *dropped = id;
      if (segments) segments->push_back(id);
      return id;
    }
    std::string manifest = "vornix-index-manifest-v1";
    // The test for from == 0 lets an empty index produce one empty segment. Five keys with a limit
    // of two give the ranges 0-2, 2-4 and 4-5, and the break ends the loop there.
    for (std::size_t from = 0; from < keys.size() || from == 0; from += per) {
      std::size_t to = std::min(keys.size(), from + per);
      bool skip = dropped && options.drop_segment && to == keys.size();
      BlobId id = put(segment_blob(keys, from, to), skip);
      if (skip) *dropped = id;
      if (segments) segments->push_back(id);
      manifest += "\n" + id.text();
      if (to == keys.size()) break;
    }
    return put(Bytes(manifest.begin(), manifest.end()));
  }
};

}  // namespace

std::vector<std::uint8_t> snapshot_metadata(const vornix_db::Db& db) {
  std::vector<vornix_core::Keyword> naming;
  // Names are pushed in id order without gaps, so a keyword's position in the list is its id.
  for (std::uint64_t id = 0; id < db.interner->next(); ++id) naming.push_back(*db.interner->resolve(id));
  return write_metadata(write_schema(wire_schema(db)), write_naming(naming));
}

PublishedSnapshot publish_snapshot(const std::string& store_root, const std::string& database,
                                   const vornix_db::Db& db, const SnapshotOptions& options) {
  auto opened = vornix_store::FsStore::open(store_root);
  if (!opened) throw std::runtime_error(opened.error().to_string());
  Publisher p{std::move(*opened), options};
  PublishedSnapshot out{.eavt_root = *BlobId::from_hex(std::string(64, '0'))};

  if (const auto& enc = options.encryption) {
    Bytes wrapped = TestKeyring::wrap(vornix_crypt::SecretKey(enc->kek), vornix_crypt::SecretKey(enc->storage_key));
    // The single key line ties the storage-key epoch and the wrapping key's epoch to the wrapped
    // key in hex, and carries the basis of this snapshot.
    std::string manifest = "vornix-keys-v1\n" + enc->kek_id + "\n1\n" + std::to_string(enc->epoch) + " " +
                           std::to_string(enc->kek_epoch) + " aes-256 active 0 " + std::to_string(db.basis_t) +
                           " 0 " + hex_lower(wrapped) + "\n0\n";
    p.set_root(vornix_store::key_manifest::keys_root_name(database), Bytes(manifest.begin(), manifest.end()));
  }
  if (options.write_metadata) p.set_root(vornix_store::meta_root_name(database), snapshot_metadata(db));

  out.eavt_root = p.index(eavt_keys(db), &out.eavt_segments, &out.dropped);
  if (options.with_history) out.history_root = p.index(eavt_keys(db.history()), nullptr, nullptr);

  std::string r;
  if (options.version != 1) r += "vornix-root-v" + std::to_string(options.version) + "\n";
  r += "0\n" + std::to_string(db.basis_t) + "\n";
  // No other index is built here, so the one EAVT root fills four lines; the history root does the
  // same below.
  for (int i = 0; i < 4; ++i) r += out.eavt_root.text() + "\n";
  r += "-\n0\n-\n" + std::to_string(db.next_user_sequence) + "\n0\n0\n";
  if (out.history_root) {
    for (int i = 0; i < 4; ++i) r += out.history_root->text() + "\n";
  } else if (options.version >= 5) {
    r += "-\n-\n-\n-\n";
  }
  out.root_record = r;
  if (options.write_root) p.set_root(vornix_store::db_root_name(database), Bytes(r.begin(), r.end()));
  return out;
}

}  // namespace vornix_test
