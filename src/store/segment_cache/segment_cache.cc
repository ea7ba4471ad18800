#include "store/segment_cache/segment_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "runtime/run_blocking.h"
#include "store/digest.h"
#include "store/fs_files.h"
#include "store/segment_cache/cache_events.h"
#include "store/segment_cache/directory_lock.h"

namespace vornix_store::segment_cache {
namespace {

namespace fs = std::filesystem;

std::unexpected<IoError> os_error(int code = errno) { return std::unexpected(IoError::from_errno(code)); }

IoResult create_dirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return os_error(ec.value());
  return {};
}

IoResult set_mode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return os_error();
  return {};
}

// Checked before any file-system call: every path is the directory text with a suffix, so a NUL
// byte would cut them all at the NUL, and the empty text would put the cache at the file-system root.
IoResult check_directory_text(const std::string& d) {
  if (d.empty()) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "segment cache directory is empty"));
  if (d.find('\0') != std::string::npos)
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "segment cache directory contains a NUL byte"));
  return {};
}

// Opening rearranges the directory, so a non-empty directory that is not a cache is refused.
IoResult check_not_foreign(const std::string& d) {
  std::error_code ec;
  if (!fs::is_directory(d, ec)) return {};
  if (fs::is_empty(d, ec) || ec) return {};
  if (fs::exists(d + "/LOCK", ec) || fs::is_directory(d + "/objects", ec)) return {};
  return std::unexpected(
      IoError::custom(IoErrorKind::InvalidInput, "directory is not empty and is not a segment cache: " + d));
}

IoResult empty_tmp(const std::string& tmp) {
  DIR* dir = ::opendir(tmp.c_str());
  if (!dir) return os_error();
  IoResult result;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) result = os_error();
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = os_error();
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(dir), e->d_name, 0) != 0) {
      result = os_error();
      break;
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

std::expected<std::shared_ptr<SegmentCache>, IoError> SegmentCache::open(const SegmentCacheConfig& config) {
  if (config.capacity_bytes == 0)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "cache capacity must be non-zero"));
  if (config.memory_bytes > config.capacity_bytes)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "memory cache exceeds total capacity"));
  const std::string& d = config.directory;
  if (auto r = check_directory_text(d); !r) return std::unexpected(r.error());
  if (auto r = check_not_foreign(d); !r) return std::unexpected(r.error());
  for (const char* sub : {"/objects", "/tmp"})
    if (auto r = create_dirs(d + sub); !r) return std::unexpected(r.error());
  for (const char* sub : {"", "/objects", "/tmp"})
    if (auto r = set_mode(d + sub, 0700); !r) return std::unexpected(r.error());
  const std::uint64_t forks = forks_so_far();
  auto lock = lock_directory(d);
  if (!lock) return std::unexpected(lock.error());
  // Owns the lock from here: a failure below releases it.
  auto disk = std::make_unique<DiskTier>(d, config.capacity_bytes, *lock, forks);
  if (auto r = empty_tmp(d + "/tmp"); !r) return std::unexpected(r.error());

  if (auto r = disk->reconcile(); !r) return std::unexpected(r.error());
  if (auto r = disk->evict_to_limit(config.capacity_bytes); !r) return std::unexpected(r.error());

  std::shared_ptr<SegmentCache> cache(new SegmentCache());
  cache->metrics_ = std::make_shared<SegmentCacheMetrics>();
  cache->metrics_->disk_used_bytes = disk->used_bytes;
  cache->metrics_->disk_entry_count = disk->entries.size();
  disk->journal.clear();
  cache->disk_ = std::move(disk);
  cache->memory_capacity_ = config.memory_bytes;
  SegmentCache* self = cache.get();
  cache->writer_ = std::make_unique<IndexWriter>(
      d, cache->disk_->entries,
      [self] {
        std::lock_guard lock(self->disk_mutex_);
        return std::pair(std::exchange(self->disk_->journal, {}), self->disk_->journaled);
      },
      [self](const IoError& error, const Journal& journal) { self->index_write_failed(error, journal); });
  return cache;
}

void SegmentCache::set_disk_gauges() {
  metrics_->disk_used_bytes = disk_->used_bytes;
  metrics_->disk_entry_count = disk_->entries.size();
}

void SegmentCache::set_memory_gauges() {
  metrics_->memory_used_bytes = memory_.used_bytes;
  metrics_->memory_entry_count = memory_.entries.size();
}

bool SegmentCache::in_forked_child() const { return disk_->forks != forks_so_far(); }

vornix_runtime::Task<std::optional<Buffer>> SegmentCache::disk_get(BlobId id) {
  if (in_forked_child()) co_return std::nullopt;
  std::uint64_t size = 0;
  std::string path;
  {
    std::lock_guard lock(disk_mutex_);
    if (!disk_) co_return std::nullopt;
    auto it = disk_->entries.find(id);
    if (it == disk_->entries.end()) {
      ++metrics_->disk_misses;
      co_return std::nullopt;
    }
    size = it->second.size;
    path = disk_->object_path(id);
    ++disk_->readers[id];
  }
  // Gives the read's count back however the wait ends, abandonment included.
  struct ReaderCount {
    SegmentCache* cache;
    const BlobId* id;
    bool held = true;
    void release_locked() {
      if (!held) return;
      held = false;
      auto it = cache->disk_->readers.find(*id);
      if (it != cache->disk_->readers.end() && --it->second == 0) cache->disk_->readers.erase(it);
    }
    ~ReaderCount() {
      if (!held) return;
      std::lock_guard lock(cache->disk_mutex_);
      release_locked();
    }
  } count{this, &id};

  // The length and digest are checked on the pool, outside the mutex: the outcome is the same.
  auto job = [path, size, id]() { return read_verified(path, size, id); };
  auto read = co_await vornix_runtime::run_blocking(std::move(job));

  std::lock_guard lock(disk_mutex_);
  count.release_locked();
  if (read && *read) {
    // An entry discarded meanwhile by a failed concurrent read has no generation to bump; the
    // verified bytes are still returned.
    // The bump reaches the index with the next rewrite; reads alone ask for one only once their
    // bumps outnumber the entries, which bounds the journal.
    if (auto it = disk_->entries.find(id); it != disk_->entries.end()) {
      disk_->put(id, Entry{it->second.size, ++disk_->next_generation});
      if (disk_->journal.size() > disk_->entries.size() + 1024) index_changed();
    }
    ++metrics_->disk_hits;
    metrics_->disk_hit_bytes += size;
    co_return std::make_shared<const Bytes>(std::move(**read));
  }
  if (auto r = disk_->remove_corrupt(id); !r) {
    warn("segment cache could not discard corrupt entry", r.error().to_string(), id.text());
  } else {
    index_changed();
  }
  ++metrics_->disk_misses;
  ++metrics_->corrupt_discards;
  set_disk_gauges();
  co_return std::nullopt;
}

SegmentCache::~SegmentCache() {
  if (in_forked_child()) {
    // The writer's thread stayed in the parent, and its lock may have gone with it: left as it is.
    (void)writer_.release();
    return;
  }
  if (!writer_) return;
  const bool behind = writer_->stop();
  std::lock_guard lock(disk_mutex_);
  disk_->persist_on_drop = behind || !disk_->journal.empty();
}

void SegmentCache::index_changed() { writer_->wake(); }

void SegmentCache::flush_index() {
  if (in_forked_child()) return;
  std::uint64_t journaled = 0;
  {
    std::lock_guard lock(disk_mutex_);
    journaled = disk_->journaled;
  }
  writer_->wait_written(journaled);
}

void SegmentCache::index_write_failed(const IoError& error, const Journal& journal) {
  for (const Change& c : journal) {
    if (!c.admission) continue;
    ++metrics_->admission_failures;
    warn("segment cache admission failed", error.to_string(), c.id.text());
  }
}

bool SegmentCache::refresh(const BlobId& id, std::uint64_t generation) {
  auto it = disk_->entries.find(id);
  if (it == disk_->entries.end()) return false;
  record_evictions({});
  disk_->put(id, Entry{it->second.size, generation}, true);
  ++metrics_->admissions;
  set_disk_gauges();
  index_changed();
  return true;
}

// The object is written and flushed, and its directory flushed after the rename, outside the mutex;
// only the eviction that makes room, the rename into place and the entry are done under it. The
// index follows on the writer's thread, once for every admission that landed meanwhile.
void SegmentCache::disk_admit(const BlobId& id, std::span<const std::uint8_t> bytes) {
  if (in_forked_child()) return;
  const std::uint64_t cost = entry_cost(bytes.size());
  std::uint64_t g = 0;
  std::string directory;
  {
    std::lock_guard lock(disk_mutex_);
    if (!disk_) return;
    DiskTier& disk = *disk_;
    if (cost > disk.capacity) {
      ++metrics_->admissions_rejected;
      return;
    }
    g = ++disk.next_generation;
    if (refresh(id, g)) return;
    directory = disk.directory;
  }

  const std::string p = disk_->object_path(id);
  const std::string parent = p.substr(0, p.rfind('/'));
  const std::string tmp = directory + "/tmp/" + id.text() + "-" + std::to_string(g);
  const auto failed = [&](const IoError& error) {
    ++metrics_->admission_failures;
    warn("segment cache admission failed", error.to_string(), id.text());
  };
  // A temporary file that will not be renamed goes at once: on a full disk it holds the room that
  // the next admission needs.
  struct Tmp {
    const std::string& path;
    int fd = -1;
    bool placed = false;
    ~Tmp() {
      if (fd >= 0) ::close(fd);
      if (!placed) ::unlink(path.c_str());
    }
  } file{tmp};
  IoResult written = [&]() -> IoResult {
    if (auto r = create_dirs(parent); !r) return r;
    if (auto r = set_mode(parent, 0700); !r) return r;
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file.fd < 0) return os_error();
    if (::fchmod(file.fd, 0600) != 0) return os_error();
    if (int err = fs_files::write_all(file.fd, bytes)) return std::unexpected(IoError::from_errno(err));
    if (::fsync(file.fd) != 0) return os_error();
    return {};
  }();
  if (!written) {
    // Nothing was created but possibly the temporary file: no other tier state changed.
    if (written.error().os_code == EEXIST) file.placed = true;  // not ours to remove
    failed(written.error());
    return;
  }

  {
    std::lock_guard lock(disk_mutex_);
    DiskTier& disk = *disk_;
    if (refresh(id, g)) return;  // the same segment landed meanwhile
    // The victims come back even when eviction fails part way: no snapshot of every entry is taken
    // to find them, which would make each admission cost as much as the cache is large.
    Evicted evicted;
    auto made_room = disk.evict_down_to(disk.capacity - cost, evicted);
    record_evictions(evicted);
    if (!evicted.empty()) index_changed();
    if (!made_room) {
      set_disk_gauges();
      ++metrics_->admission_failures;
      warn("segment cache could not make admission space", made_room.error().to_string(), id.text());
      return;
    }
    IoResult renamed;
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
      renamed = os_error();
    } else {
      file.placed = true;
      renamed = set_mode(p, 0600);
    }
    if (!renamed) {
      if (file.placed) ::unlink(p.c_str());
      failed(renamed.error());
      set_disk_gauges();
      return;
    }
    disk.put(id, Entry{bytes.size(), g}, true);
    disk.used_bytes += cost;
    set_disk_gauges();
    index_changed();
  }
  // The rename is made durable outside the mutex; until it is, a crash loses the object and the
  // next open drops its line from the index.
  if (IoResult placed = sync_directory(parent)) {
    ++metrics_->admissions;
  } else {
    failed(placed.error());
  }
}

std::optional<Buffer> SegmentCache::memory_get(const BlobId& id) { return memory_find(id, true); }

std::optional<Buffer> SegmentCache::memory_find(const BlobId& id, bool count_miss) {
  std::lock_guard lock(memory_mutex_);
  auto it = memory_.entries.find(id);
  if (it == memory_.entries.end()) {
    if (count_miss) ++metrics_->memory_misses;
    return std::nullopt;
  }
  memory_.order.splice(memory_.order.end(), memory_.order, it->second.position);
  ++metrics_->memory_hits;
  metrics_->memory_hit_bytes += it->second.buffer->size();
  return it->second.buffer;
}

void SegmentCache::memory_insert(BlobId id, Buffer buffer) {
  const std::uint64_t n = buffer->size();
  if (memory_capacity_ == 0 || n > memory_capacity_) return;
  std::lock_guard lock(memory_mutex_);
  if (auto it = memory_.entries.find(id); it != memory_.entries.end()) {
    memory_.used_bytes -= it->second.buffer->size();
    memory_.order.erase(it->second.position);
    memory_.entries.erase(it);
  }
  memory_.used_bytes += n;
  auto pos = memory_.order.insert(memory_.order.end(), id);
  memory_.entries.insert_or_assign(std::move(id), MemoryTier::Slot{std::move(buffer), pos});
  while (memory_.used_bytes > memory_capacity_) {
    auto victim = memory_.entries.find(memory_.order.front());
    memory_.used_bytes -= victim->second.buffer->size();
    memory_.entries.erase(victim);
    memory_.order.pop_front();
  }
  set_memory_gauges();
}

void SegmentCache::record_evictions(const Evicted& evicted) {
  std::uint64_t bytes = 0;
  for (const auto& [id, size] : evicted) {
    bytes += size;
    std::lock_guard lock(memory_mutex_);
    auto it = memory_.entries.find(id);
    if (it == memory_.entries.end()) continue;
    memory_.used_bytes -= it->second.buffer->size();
    memory_.order.erase(it->second.position);
    memory_.entries.erase(it);
    set_memory_gauges();
  }
  metrics_->evictions += evicted.size();
  metrics_->evicted_bytes += bytes;
}

vornix_runtime::Task<std::optional<Buffer>> SegmentCache::find_landed(BlobId id) {
  if (auto hit = memory_find(id, false)) co_return hit;
  bool on_disk = false;
  {
    std::lock_guard lock(disk_mutex_);
    on_disk = disk_ && disk_->entries.contains(id);
  }
  if (!on_disk) co_return std::nullopt;
  auto hit = co_await disk_get(id);
  co_return hit;
}

vornix_runtime::Task<StoreResult<std::optional<Buffer>>> SegmentCache::get_or_load(BlobId id, SegmentReader& reader) {
  using Result = StoreResult<std::optional<Buffer>>;
  // Its locks may have been held by the parent's threads at the fork, and the directory has one
  // writer: the parent.
  if (in_forked_child()) {
    co_return std::unexpected(StoreError(StoreError::Io{IoError::custom(
        IoErrorKind::Other,
        "the segment cache was opened before this process was forked; it cannot be used in the child process")}));
  }
  if (auto hit = memory_get(id)) co_return Result(std::move(hit));
  auto on_disk = co_await disk_get(id);
  if (on_disk) {
    memory_insert(id, *on_disk);
    co_return Result(std::move(on_disk));
  }

  // The flight is declared before the permit so the permit goes back while the gate still exists.
  std::shared_ptr<Flight> flight;
  vornix_runtime::Semaphore::Permit permit;
  bool creator = false;
  {
    std::lock_guard lock(in_flight_mutex_);
    std::erase_if(in_flight_, [](const auto& kv) { return kv.second.expired(); });
    if (auto it = in_flight_.find(id); it != in_flight_.end()) flight = it->second.lock();
    if (flight) {
      ++metrics_->coalesced_loads;
    } else {
      flight = std::make_shared<Flight>();
      // The creator holds the gate before any joiner can see the flight, so it loads first.
      permit = std::move(*flight->gate.try_acquire());
      in_flight_.insert_or_assign(id, flight);
      creator = true;
    }
  }
  if (!creator) {
    permit = co_await flight->gate.acquire();
    {
      std::lock_guard lock(flight->outcome_mutex);
      if (flight->outcome) {
        FlightOutcome outcome = *flight->outcome;
        if (outcome) metrics_->loaded_bytes += (*outcome)->size();
        co_return Result(std::move(outcome));
      }
    }
    if (auto hit = memory_get(id)) co_return Result(std::move(hit));
    auto again = co_await disk_get(id);
    if (again) co_return Result(std::move(again));
  } else if (auto landed = co_await find_landed(id)) {
    co_return Result(std::move(landed));
  }

  auto loaded = co_await reader.read_segment(id);
  if (!loaded) {
    ++metrics_->load_failures;
    co_return std::unexpected(std::move(loaded.error()));
  }
  if (!*loaded) {
    ++metrics_->load_absent;
    std::lock_guard lock(flight->outcome_mutex);
    flight->outcome.emplace(std::nullopt);
    co_return Result(std::nullopt);
  }
  ++metrics_->loads;
  if (digest(**loaded).text() != id.text()) co_return std::unexpected(StoreError(StoreError::DigestMismatch{id}));
  metrics_->loaded_bytes += (*loaded)->size();
  auto buffer = std::make_shared<const Bytes>(std::move(**loaded));
  disk_admit(id, *buffer);
  memory_insert(id, buffer);
  {
    std::lock_guard lock(flight->outcome_mutex);
    flight->outcome.emplace(buffer);
  }
  co_return Result(std::move(buffer));
}

}  // namespace vornix_store::segment_cache
