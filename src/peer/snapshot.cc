/*
 * Builds a database value, or the raw keys of one index, from published roots and blobs.
 * load_snapshot goes from the key manifest, which decides whether the storage gets a decrypting
 * layer, to the database root, the metadata root and at last the index blobs; each step relies on
 * the ones before. An index root is either a single segment-key blob or a manifest of children,
 * and load_index handles both, leaving to a transform what becomes of the keys. Failures travel up
 * as SnapshotError values, and the first one ends the load.
 */
#include "peer/snapshot.h"

#include <deque>
#include <functional>
#include <utility>

#include "core/datom.h"
#include "protocol/metadata.h"
#include "runtime/spawn.h"
#include "store/db_root.h"
#include "store/key_manifest.h"
#include "store/root_names.h"
#include "store/snapshot.h"

// See connect.cc: asio's coroutine frames and g++ 12's inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornix_peer {

using vornix_core::Datom;
using vornix_runtime::JoinHandle;
using vornix_runtime::Task;
using vornix_store::BlobId;
using vornix_store::StoreError;

namespace {

template <class T>
using Loaded = std::expected<std::vector<T>, SnapshotError>;

// What becomes of one segment-key blob's keys (views into the blob).
template <class T>
using SegmentTransform = std::function<Loaded<T>(std::span<const std::span<const std::uint8_t>>)>;

SnapshotError store_error(StoreError e) { return SnapshotError::Store{std::move(e)}; }

// Storage and id are taken by value so that the coroutine frame keeps them valid during the read,
// as get_blob requires. An absent blob is an error here, because the id was taken from something
// that refers to it.
Task<std::expected<std::vector<std::uint8_t>, SnapshotError>> fetch(std::shared_ptr<PeerStorage> storage, BlobId id) {
  auto blob = co_await storage->get_blob(id);
  if (!blob) co_return std::unexpected(store_error(std::move(blob.error())));
  if (!*blob) co_return std::unexpected(store_error(StoreError::MissingBlob{std::move(id)}));
  co_return std::move(**blob);
}

template <class T>
Loaded<T> decode_segment(std::span<const std::uint8_t> blob, const SegmentTransform<T>& transform) {
  auto keys = vornix_store::snapshot::segment_key_views(blob);
  if (!keys) return std::unexpected(store_error(std::move(keys.error())));
  // The result must own its data: the views die with the caller's buffer, which does not outlive
  // the load.
  return transform(*keys);
}

// Decoding is part of the spawned task, so the loop that joins the children receives finished
// parts and the stored bytes are gone when the task ends.
template <class T>
Task<Loaded<T>> load_child(std::shared_ptr<PeerStorage> storage, BlobId id, SegmentTransform<T> transform) {
  auto blob = co_await fetch(std::move(storage), std::move(id));
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  co_return decode_segment(*blob, transform);
}

// Reads of children in flight. Leaving early cancels them; a failure also waits for their end, so
// that a failed load has let go of the storage (and the cache directory) when it returns.
template <class T>
struct InFlight {
  std::deque<JoinHandle<Loaded<T>>> reads;
  // A destructor cannot wait, so it only requests cancellation. It matters when the load itself is
  // dropped while suspended; after a normal end the queue is empty.
  ~InFlight() {
    for (auto& r : reads) r.cancel();
  }
  Task<void> cancel_all() {
    // Every read is cancelled before the first is awaited, so they wind down together. A handle is
    // popped only after its join, so if this wait is dropped too, the destructor still finds the
    // rest.
    for (auto& r : reads) r.cancel();
    while (!reads.empty()) {
      (void)co_await reads.front().join();
      reads.pop_front();
    }
  }
};

// Each blob's part in manifest order (one part for a single segment-key blob).
template <class T>
using LoadedParts = std::expected<std::vector<std::vector<T>>, SnapshotError>;

template <class T>
Task<LoadedParts<T>> load_index(std::shared_ptr<PeerStorage> storage, BlobId root, SegmentTransform<T> transform) {
  // The storage is copied, not moved, because the children of a manifest need it again.
  auto blob = co_await fetch(storage, std::move(root));
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  std::vector<std::vector<T>> parts;
  if (!vornix_store::snapshot::is_index_manifest(*blob)) {
    auto part = decode_segment(*blob, transform);
    if (!part) co_return std::unexpected(std::move(part.error()));
    parts.push_back(std::move(*part));
    co_return parts;
  }
  auto children = vornix_store::snapshot::decode_index_manifest(*blob);
  if (!children) co_return std::unexpected(store_error(std::move(children.error())));
  blob->clear();
  // Clearing alone would keep the capacity, and this frame lives until the last child is joined.
  blob->shrink_to_fit();

  parts.reserve(children->size());
  InFlight<T> in_flight;
  std::size_t next = 0;
  // A sliding window over the children. If the limit were 4 and there were 6 children, 0 to 3
  // start, joining 0 lets 4 start, joining 1 lets 5 start, and the rest drain. Joining at the
  // front keeps the parts in manifest order whichever read finishes first; finished reads still
  // queued count towards the limit, which also bounds the parts waiting there. A manifest without
  // children gives no parts.
  while (next < children->size() || !in_flight.reads.empty()) {
    while (next < children->size() && in_flight.reads.size() < kConcurrentSegmentReads) {
      in_flight.reads.push_back(vornix_runtime::spawn(load_child<T>(storage, (*children)[next++], transform)));
    }
    auto joined = co_await in_flight.reads.front().join();
    in_flight.reads.pop_front();
    std::optional<SnapshotError> failure;
    // The outer error means the task delivered no result, the inner one that the load failed; both
    // end as a SnapshotError.
    if (!joined) {
      failure = store_error(vornix_store::io_other(joined.error().to_string()));
    } else if (!*joined) {
      failure = std::move(joined->error());
    }
    // A failed child is noticed only when it reaches the front, so the error reported is the
    // earliest in manifest order, not in time.
    if (failure) {
      co_await in_flight.cancel_all();
      co_return std::unexpected(std::move(*failure));
    }
    parts.push_back(std::move(**joined));
  }
  co_return parts;
}

// One key that does not decode fails the whole part; none is skipped.
Loaded<Datom> eavt_datoms(std::span<const std::span<const std::uint8_t>> keys) {
  std::vector<Datom> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    auto d = Datom::from_key(vornix_core::Index::Eavt, key);
    if (!d) return std::unexpected(SnapshotError::Decode{std::move(d.error())});
    out.push_back(std::move(*d));
  }
  return out;
}

// The datoms stay in the parts they were decoded into: the database value records each part as
// one batch, so a million datoms are never moved into one vector.
Task<LoadedParts<Datom>> load_datoms(std::shared_ptr<PeerStorage> storage, BlobId root) {
  return load_index<Datom>(std::move(storage), std::move(root), eavt_datoms);
}

}  // namespace

Task<std::expected<IndexKeys, SnapshotError>> load_index_keys(std::shared_ptr<PeerStorage> storage, BlobId root) {
  // The declared type lets load_index deduce its element type, which a bare lambda would not
  // allow.
  SegmentTransform<std::vector<std::uint8_t>> keep =
      [](std::span<const std::span<const std::uint8_t>> keys) -> Loaded<std::vector<std::uint8_t>> {
    IndexKeys out;
    out.reserve(keys.size());
    for (auto k : keys) out.emplace_back(k.begin(), k.end());
    return out;
  };
  auto parts = co_await load_index(std::move(storage), std::move(root), std::move(keep));
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  if (parts->size() == 1) co_return std::move(parts->front());
  // Joined once: growing one vector part by part would copy it over and over.
  std::size_t total = 0;
  // Parts of 3, 0 and 5 keys reserve 8 places; no parts at all give an empty result.
  for (const auto& part : *parts) total += part.size();
  IndexKeys out;
  out.reserve(total);
  for (auto& part : *parts) {
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    // The moved-from keys still occupy the part's array; the swap frees it now instead of after
    // the last part.
    IndexKeys().swap(part);
  }
  co_return out;
}

Task<std::expected<std::optional<vornix_db::Db>, SnapshotError>> load_snapshot(
    std::shared_ptr<PeerStorage> storage, std::shared_ptr<vornix_crypt::Keyring> keyring, std::string database) {
  auto keys_root = co_await storage->get_peer_root(vornix_store::key_manifest::keys_root_name(database));
  if (!keys_root) co_return std::unexpected(store_error(std::move(keys_root.error())));
  if (*keys_root) {
    auto manifest = vornix_store::key_manifest::KeyManifest::decode(**keys_root);
    if (!manifest) co_return std::unexpected(store_error(std::move(manifest.error())));
    // A manifest that lists no storage keys leaves the storage as it is and needs no keyring.
    if (!manifest->storage_keys.empty()) {
      if (!keyring) {
        co_return std::unexpected(
            store_error(StoreError::NoStorageKey{database, manifest->kek_id.to_string()}));
      }
      auto keys = co_await manifest->unwrap_storage_keys(keyring);
      if (!keys) co_return std::unexpected(store_error(std::move(keys.error())));
      // From here on `storage` is the decrypting layer, so the index blobs below are checked and
      // decrypted; the roots pass through it unchanged.
      storage = std::make_shared<EncryptedPeerStorage>(std::move(storage), std::move(*keys));
    }
  }

  auto root_bytes = co_await storage->get_peer_root(vornix_store::db_root_name(database));
  if (!root_bytes) co_return std::unexpected(store_error(std::move(root_bytes.error())));
  // No root, or below a root without current roots, means there is no snapshot to load, which is
  // an empty result and not an error.
  if (!*root_bytes) co_return std::nullopt;
  auto root = vornix_store::DbRoot::decode(**root_bytes);
  if (!root) co_return std::unexpected(SnapshotError::MalformedRoot{database});
  // Equal and older versions pass; a newer one is refused before its index roots are followed.
  if (root->version > kSupportedStorageFormat) {
    co_return std::unexpected(SnapshotError::FormatTooNew{root->version, kSupportedStorageFormat});
  }
  if (!root->current_roots) co_return std::nullopt;

  auto meta_bytes = co_await storage->get_peer_root(vornix_store::meta_root_name(database));
  if (!meta_bytes) co_return std::unexpected(store_error(std::move(meta_bytes.error())));
  // Unlike the cases above this is an error: the database root names a snapshot, and it cannot be
  // built without the schema and idents.
  if (!*meta_bytes) co_return std::unexpected(SnapshotError::NoMetadataRoot{database});
  auto meta = vornix_protocol::decode_metadata(**meta_bytes);
  if (!meta) co_return std::unexpected(SnapshotError::Codec{std::move(meta.error())});

  // Only element 0 is read, and its keys are decoded in Eavt layout. Current and history load one
  // after the other, so the limit on concurrent reads holds for both together.
  auto current = co_await load_datoms(storage, (*root->current_roots)[0]);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!root->history_roots) {
    co_return vornix_db::Db::from_current_snapshot_with_next_user(
        root->basis_t, root->next_user, std::move(meta->schema), std::move(meta->idents), std::move(meta->interner),
        std::move(*current));
  }
  auto history = co_await load_datoms(storage, (*root->history_roots)[0]);
  if (!history) co_return std::unexpected(std::move(history.error()));
  // History goes before current, the reverse of the loading order. Both arguments have the same
  // type, so the compiler would not notice a swap.
  co_return vornix_db::Db::from_history_snapshot_with_next_user(
      root->basis_t, root->next_user, std::move(meta->schema), std::move(meta->idents), std::move(meta->interner),
      std::move(*history), std::move(*current));
}

}  // namespace vornix_peer
