// The disk tier: one file per segment under D/objects/XX/<62 hex>, an index file D/index mirroring
// the entries, and the exclusive lock on D/LOCK held for the tier's lifetime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/blob_id.h"
#include "store/io_error.h"

namespace vornix_store::segment_cache {

inline constexpr std::uint64_t ENTRY_OVERHEAD_BYTES = 96;

// The size plus the fixed overhead, saturating.
std::uint64_t entry_cost(std::uint64_t size);

struct Entry {
  std::uint64_t size = 0;
  std::uint64_t generation = 0;
};

using IoResult = std::expected<void, IoError>;
using Evicted = std::vector<std::pair<BlobId, std::uint64_t>>;
// A change to the entries: an id's new entry, or none when it left; `admission` marks an admission's.
struct Change {
  BlobId id;
  std::optional<Entry> entry;
  bool admission = false;
};
// Changes in the order they were made.
using Journal = std::vector<Change>;

// Whether an error says that the file system has no room left.
bool is_storage_full(const IoError& error);

// One index line: "ID SIZE GENERATION\n".
void append_index_line(std::string& out, const BlobId& id, const Entry& entry);
// Replaces D/index by `text`: written to D/index.tmp, flushed and renamed over D/index. A failed
// write removes D/index.tmp again, so that a full disk is not left fuller.
IoResult write_index_text(const std::string& directory, const std::string& text);

// Opens the directory read-only and flushes it to stable storage.
IoResult sync_directory(const std::string& path);

// The object file's bytes when it holds exactly `size` bytes whose digest is `id`; nothing when it
// cannot be read, is shorter or longer, or hashes to another id.
std::optional<std::vector<std::uint8_t>> read_verified(const std::string& path, std::uint64_t size, const BlobId& id);

class DiskTier {
 public:
  // `lock_fd` is the directory's lock (lock_directory), taken after `forks` forks.
  DiskTier(std::string directory, std::uint64_t capacity, int lock_fd, std::uint64_t forks)
      : directory(std::move(directory)), capacity(capacity), lock_fd(lock_fd), forks(forks) {}
  DiskTier(const DiskTier&) = delete;
  DiskTier& operator=(const DiskTier&) = delete;
  // Persists the index once more, then releases the lock; in a forked child, neither.
  ~DiskTier();

  std::string object_path(const BlobId& id) const;
  // The index file's text for the entries as they are.
  std::string index_text() const;
  IoResult persist();
  IoResult reconcile();
  // evict_down_to, then persist when anything was evicted.
  std::expected<Evicted, IoError> evict_to_limit(std::uint64_t limit);
  // Removes lowest-generation objects that nobody reads until the entries cost at most `limit`,
  // appending each to `evicted`; the index is left to the caller. On failure the victims removed so
  // far are gone from `entries` and listed in `evicted`.
  IoResult evict_down_to(std::uint64_t limit, Evicted& evicted);
  // Removes the object and its entry; the index is left to the caller.
  IoResult remove_corrupt(const BlobId& id);
  // persist at open, evicting the oldest objects while the disk is too full to hold the new index;
  // the cache then opens with what fits. Any other failure is returned.
  IoResult persist_making_room();

  // Every change of `entries` goes through these two, which journal it.
  void put(const BlobId& id, Entry entry, bool admission = false);
  void erase(std::unordered_map<BlobId, Entry>::iterator it);

  std::string directory;
  std::uint64_t capacity;
  std::unordered_map<BlobId, Entry> entries;
  std::unordered_map<BlobId, std::size_t> readers;
  std::uint64_t next_generation = 0;
  std::uint64_t used_bytes = 0;
  // Changes not yet taken by the index writer, and how many changes were ever journaled.
  Journal journal;
  std::uint64_t journaled = 0;
  int lock_fd;
  std::uint64_t forks;
  // Set when the tier goes with changes the index file lacks; never for a tier whose open failed,
  // which must not overwrite the index.
  bool persist_on_drop = false;
};

}  // namespace vornix_store::segment_cache
