/*
 * Keeps blobs under the digest of their content and roots under caller-chosen names, in two maps
 * behind one lock. Each operation gives run_blocking a job that owns copies of its arguments and a
 * shared pointer to the state, so the job depends on neither the caller's views nor the store
 * object. Inside the job a Reading or Writing guard covers the map access, and results are copied
 * out while it is held.
 */
#include "store/memory_store.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <random>
#include <stdexcept>

#include "store/digest.h"
#include "store/run_blocking.h"

namespace vornix_store {
namespace {

using vornix_runtime::Task;
using Shared = MemoryStore::Shared;

std::uint64_t process_seed() {
  // Initialised once, even with several threads; a seed that changed would make the map look for
  // an id in the wrong bucket.
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) | rd();
  }();
  return seed;
}

// Holds the lock for one map access. A job that throws while holding it poisons the state; a
// poisoned state fails every later job with "poisoned store lock".
template <class Lock>
class Guarded {
 public:
  // Members initialise in declaration order, so the flag is read with the lock held. When this
  // throws, the destructor body does not run, but lock_ is still released.
  explicit Guarded(Shared& s) : shared_(s), lock_(s.lock), exceptions_(std::uncaught_exceptions()) {
    if (s.poisoned.load(std::memory_order_acquire)) throw std::runtime_error("poisoned store lock");
  }
  ~Guarded() {
    // More exceptions in flight than at construction means the job is being unwound: 0 then 1
    // poisons, while an ordinary return, even of a StoreError, does not. This body runs before
    // lock_ is destroyed, so the next holder sees the flag.
    if (std::uncaught_exceptions() > exceptions_) shared_.poisoned.store(true, std::memory_order_release);
  }
  MemoryInner& inner() { return shared_.inner; }

 private:
  Shared& shared_;
  Lock lock_;
  int exceptions_;
};

using Reading = Guarded<std::shared_lock<std::shared_mutex>>;
using Writing = Guarded<std::unique_lock<std::shared_mutex>>;

}  // namespace

std::size_t SeededBlobIdHash::operator()(const BlobId& id) const noexcept {
  return std::hash<std::string>{}(id.text()) ^ static_cast<std::size_t>(process_seed() * 0x9E3779B97F4A7C15ull);
}

Task<StoreResult<BlobId>> MemoryStore::put(ByteView bytes) {
  return run_blocking([s = shared_, data = Bytes(bytes.begin(), bytes.end())]() mutable {
    // Hashed before the lock is taken, so a large blob does not hold up other jobs, and before
    // `data` is moved away.
    BlobId id = digest(data);
    Writing w(*s);
    w.inner().blobs.insert_or_assign(id, std::move(data));
    return StoreResult<BlobId>(std::move(id));
  });
}

Task<StoreResult<std::optional<Bytes>>> MemoryStore::get(const BlobId& id) {
  return run_blocking([s = shared_, id] {
    Reading r(*s);
    auto it = r.inner().blobs.find(id);
    if (it == r.inner().blobs.end()) return StoreResult<std::optional<Bytes>>(std::nullopt);
    return StoreResult<std::optional<Bytes>>(it->second);
  });
}

Task<StoreResult<void>> MemoryStore::delete_blob(const BlobId& id) {
  return run_blocking([s = shared_, id] {
    Writing w(*s);
    w.inner().blobs.erase(id);
    return StoreResult<void>();
  });
}

Task<StoreResult<BlobListing>> MemoryStore::list() {
  return run_blocking([s = shared_] {
    std::vector<BlobId> ids;
    Reading r(*s);
    for (const auto& [id, bytes] : r.inner().blobs) ids.push_back(id);
    return StoreResult<BlobListing>(BlobListing::of(std::move(ids)));
  });
}

Task<StoreResult<std::optional<Bytes>>> MemoryStore::get_root(std::string_view name) {
  return run_blocking([s = shared_, name = std::string(name)] {
    Reading r(*s);
    auto it = r.inner().roots.find(name);
    if (it == r.inner().roots.end()) return StoreResult<std::optional<Bytes>>(std::nullopt);
    return StoreResult<std::optional<Bytes>>(it->second);
  });
}

Task<StoreResult<void>> MemoryStore::cas_root(std::string_view name, std::optional<ByteView> expected,
                                              ByteView value) {
  std::optional<Bytes> want;
  if (expected) want.emplace(expected->begin(), expected->end());
  return run_blocking([s = shared_, name = std::string(name), want = std::move(want),
                                   data = Bytes(value.begin(), value.end())]() mutable -> StoreResult<void> {
    Writing w(*s);
    auto& roots = w.inner().roots;
    auto it = roots.find(name);
    std::optional<Bytes> current;
    if (it != roots.end()) current = it->second;
    // An empty optional matches only an absent root, not one with empty bytes. Compare and write
    // share one writer lock: if two callers expect {1} and the first writes {2}, the second finds
    // {2} and gets RootConflict.
    if (current != want) return std::unexpected(StoreError::RootConflict{std::move(want), std::move(current)});
    roots.insert_or_assign(std::move(name), std::move(data));
    return {};
  });
}

Task<StoreResult<void>> MemoryStore::delete_root(std::string_view name) {
  return run_blocking([s = shared_, name = std::string(name)] {
    Writing w(*s);
    w.inner().roots.erase(name);
    return StoreResult<void>();
  });
}

Task<StoreResult<std::vector<std::string>>> MemoryStore::list_roots(std::string_view prefix) {
  return run_blocking([s = shared_, prefix = std::string(prefix)] {
    std::vector<std::string> names;
    Reading r(*s);
    const auto& roots = r.inner().roots;
    // Names with a common prefix are adjacent in bytewise order. For "keys:" among "a", "keys:x"
    // and "m", the walk starts at "keys:x" and stops at "m". An empty prefix lists every root.
    for (auto it = roots.lower_bound(prefix); it != roots.end() && it->first.starts_with(prefix); ++it) {
      names.push_back(it->first);
    }
    return StoreResult<std::vector<std::string>>(std::move(names));
  });
}

}  // namespace vornix_store
