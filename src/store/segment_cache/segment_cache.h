// A two-tier cache of immutable segments named by their BlobId: a memory tier of shared buffers in
// least-recently-used order in front of a disk tier in an owned directory that survives restarts.
// `get_or_load` reads through both tiers and asks a SegmentReader once per segment however many
// tasks ask at once. Every disk read is verified against the id; a damaged object is discarded.
// In a child forked after it opened, the cache is refused: `get_or_load` fails, nothing is written
// to the directory, and the child holds no lock on it (directory_lock.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <span>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "store/blob_id.h"
#include "store/io_error.h"
#include "store/segment_cache/disk_tier.h"
#include "store/segment_cache/index_writer.h"
#include "store/store_error.h"

namespace vornix_store::segment_cache {

using Bytes = std::vector<std::uint8_t>;
using Buffer = std::shared_ptr<const Bytes>;

struct SegmentCacheConfig {
  std::string directory;
  std::uint64_t capacity_bytes = 0;  // bounds the disk tier; must be non-zero
  std::uint64_t memory_bytes = 0;    // at most capacity_bytes; 0 turns the memory tier off
};

struct SegmentCacheMetrics {
  std::atomic<std::uint64_t> memory_hits{0};
  std::atomic<std::uint64_t> memory_misses{0};
  std::atomic<std::uint64_t> disk_hits{0};
  std::atomic<std::uint64_t> disk_misses{0};
  std::atomic<std::uint64_t> loads{0};
  std::atomic<std::uint64_t> load_absent{0};
  std::atomic<std::uint64_t> load_failures{0};
  std::atomic<std::uint64_t> coalesced_loads{0};
  std::atomic<std::uint64_t> admissions{0};
  std::atomic<std::uint64_t> admissions_rejected{0};
  std::atomic<std::uint64_t> admission_failures{0};
  std::atomic<std::uint64_t> evictions{0};
  std::atomic<std::uint64_t> evicted_bytes{0};
  std::atomic<std::uint64_t> corrupt_discards{0};
  std::atomic<std::uint64_t> disk_used_bytes{0};
  std::atomic<std::uint64_t> disk_entry_count{0};
  std::atomic<std::uint64_t> memory_used_bytes{0};
  std::atomic<std::uint64_t> memory_entry_count{0};
  std::atomic<std::uint64_t> memory_hit_bytes{0};
  std::atomic<std::uint64_t> disk_hit_bytes{0};
  std::atomic<std::uint64_t> loaded_bytes{0};
};

// What the cache asks for a segment it holds in neither tier: absent when storage has no such blob.
class SegmentReader {
 public:
  virtual ~SegmentReader() = default;
  virtual vornix_runtime::Task<StoreResult<std::optional<Bytes>>> read_segment(const BlobId& id) = 0;
};

struct MemoryTier {
  // Least recently used first; `position` makes moving an id to the back O(1).
  std::list<BlobId> order;
  struct Slot {
    Buffer buffer;
    std::list<BlobId>::iterator position;
  };
  std::unordered_map<BlobId, Slot> entries;
  std::uint64_t used_bytes = 0;
};

// An outcome: the buffer, or nullopt when storage reported the segment absent.
using FlightOutcome = std::optional<Buffer>;

struct Flight {
  std::mutex outcome_mutex;
  std::optional<FlightOutcome> outcome;
  vornix_runtime::Semaphore gate{1};
};

class SegmentCache {
 public:
  static std::expected<std::shared_ptr<SegmentCache>, IoError> open(const SegmentCacheConfig& config);

  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;
  // Stops the index writer; the disk tier then persists once more if the file lacks any change.
  // In a forked child it writes nothing.
  ~SegmentCache();

  vornix_runtime::Task<std::optional<Buffer>> disk_get(BlobId id);
  void disk_admit(const BlobId& id, std::span<const std::uint8_t> bytes);

  std::optional<Buffer> memory_get(const BlobId& id);
  void memory_insert(BlobId id, Buffer buffer);
  void record_evictions(const Evicted& evicted);

  vornix_runtime::Task<StoreResult<std::optional<Buffer>>> get_or_load(BlobId id, SegmentReader& reader);

  const std::shared_ptr<SegmentCacheMetrics>& metrics() const { return metrics_; }

  // Blocks until the index file holds every change made to the disk tier before the call (a failed
  // rewrite counts as done).
  void flush_index();

  // For inspection: runs `f` on the disk tier under its mutex.
  template <class F>
  auto with_disk(F&& f) {
    std::lock_guard lock(disk_mutex_);
    return f(*disk_);
  }

 private:
  SegmentCache() = default;
  bool in_forked_child() const;
  void set_disk_gauges();
  void set_memory_gauges();
  // An admission of an id the tier holds: a new generation, nothing written. False when it holds
  // none. REQUIRES: the disk mutex.
  bool refresh(const BlobId& id, std::uint64_t generation);
  // Asks the index writer for a rewrite; with the disk mutex held.
  void index_changed();
  // A rewrite failed: each admission it carried is counted and logged as failed.
  void index_write_failed(const IoError& error, const Journal& journal);
  // A new flight's creator looks once more before asking storage: a load of the same id may have
  // filled a tier and ended its flight between this request's misses and its flight's creation.
  // Absence counts no miss; the tiers were already counted missing.
  vornix_runtime::Task<std::optional<Buffer>> find_landed(BlobId id);
  std::optional<Buffer> memory_find(const BlobId& id, bool count_miss);

  std::mutex disk_mutex_;
  std::unique_ptr<DiskTier> disk_;
  std::shared_ptr<SegmentCacheMetrics> metrics_;
  std::uint64_t memory_capacity_ = 0;
  std::mutex memory_mutex_;
  MemoryTier memory_;
  std::mutex in_flight_mutex_;
  std::unordered_map<BlobId, std::weak_ptr<Flight>> in_flight_;
  // Last, so that it stops before the disk tier it writes for is destroyed.
  std::unique_ptr<IndexWriter> writer_;
};

}  // namespace vornix_store::segment_cache
