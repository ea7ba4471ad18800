// Publishes a database value to a file-system store as a transactor does, for tests only (the
// library reads these records and never writes them): the metadata root, the EAVT index (one
// segment-key blob, or an index manifest over segments), the history index when asked, the root
// record last, and, for an encrypted database, the key manifest with every blob encrypted under
// the storage key. Options make the broken and unusual forms that loading must refuse or accept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "store/blob_id.h"

namespace vornix_test {

struct SnapshotEncryption {
  std::string kek_id = "kek/storage";
  std::uint32_t kek_epoch = 1;
  std::array<std::uint8_t, 32> kek{};          // the key-encryption key a keyring holds
  std::uint32_t epoch = 1;                      // the storage-key epoch written in blob headers
  std::array<std::uint8_t, 32> storage_key{};   // wrapped under kek in the key manifest
};

struct SnapshotOptions {
  // 0: the index root is one segment-key blob; otherwise an index manifest over blobs of at most
  // this many keys each.
  std::size_t keys_per_segment = 0;
  // The root record's format; 1 writes no header line. From 5 on history lines are always written.
  std::uint32_t version = 1;
  bool with_history = false;     // also publish the history index
  bool write_root = true;        // false: everything but the root record
  bool write_metadata = true;    // false: no metadata root
  bool drop_segment = false;     // leave the last segment-key blob of the EAVT index unwritten
  std::optional<SnapshotEncryption> encryption;
};

struct PublishedSnapshot {
  vornix_store::BlobId eavt_root;
  std::optional<vornix_store::BlobId> history_root;
  std::vector<vornix_store::BlobId> eavt_segments;     // in index order; the root itself when single
  std::optional<vornix_store::BlobId> dropped;         // the blob left unwritten
  std::string root_record;                             // the text written (or that would have been)
};

// Writes under `store_root` (created when missing) the snapshot of `db` at its basis. Throws on a
// store failure.
PublishedSnapshot publish_snapshot(const std::string& store_root, const std::string& database,
                                   const vornix_db::Db& db, const SnapshotOptions& options = {});

// The metadata payload of a value: its schema with protection, its idents and its keyword naming.
std::vector<std::uint8_t> snapshot_metadata(const vornix_db::Db& db);

}  // namespace vornix_test
