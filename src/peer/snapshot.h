// Loading a database's published snapshot through its peer storage: the key manifest (and the
// decrypting layer it may call for), the root record, the metadata and the EAVT index roots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypt/keyring.h"
#include "db/db.h"
#include "peer/peer_storage.h"
#include "peer/snapshot_error.h"
#include "runtime/task.h"
#include "store/blob_id.h"

namespace vornix_peer {

using IndexKeys = std::vector<std::vector<std::uint8_t>>;

// The newest root-record format this build reads.
inline constexpr std::uint32_t kSupportedStorageFormat = 5;
// How many children of an index manifest are read at once. Their keys are still concatenated in
// manifest order, and the first failure in that order is the one reported.
inline constexpr std::size_t kConcurrentSegmentReads = 8;

// The segment keys of one index: the root blob's own keys, or, when it is an index manifest, the
// keys of every listed blob in manifest order. An absent blob is the store error "reachable blob
// is missing: {}" naming it; malformed blobs are the store's I/O errors.
vornix_runtime::Task<std::expected<IndexKeys, SnapshotError>> load_index_keys(std::shared_ptr<PeerStorage> storage,
                                                                             vornix_store::BlobId root);

// The published snapshot of `database`, or nothing when storage holds none (no root record, or one
// without current index roots). When the key manifest lists storage keys they are unwrapped by the
// keyring (none: the store error NoStorageKey) and every blob is read through an
// EncryptedPeerStorage over `storage`, which serves this load only.
vornix_runtime::Task<std::expected<std::optional<vornix_db::Db>, SnapshotError>> load_snapshot(
    std::shared_ptr<PeerStorage> storage, std::shared_ptr<vornix_crypt::Keyring> keyring, std::string database);

}  // namespace vornix_peer
