/*
 * Puts the synchronous functions of fs_files behind the asynchronous store interface. Each
 * operation copies the root path and its arguments into a job for run_blocking, so file work stays
 * off the awaiting task and the job depends neither on the caller's buffers nor on the store
 * object. Listing is the exception in shape: one job opens the directory, then a detached task
 * walks it and feeds a bounded channel that the returned listing reads.
 */
#include "store/fs_store.h"

#include "runtime/channel.h"
#include "runtime/spawn.h"
#include "store/fs_files.h"
#include "store/run_blocking.h"

namespace vornix_store {
namespace {

using vornix_runtime::Task;

// Bounds how far the walk can run ahead of a slow reader, and so the memory a large directory
// takes.
constexpr std::size_t kListingCapacity = 64;

using Item = StoreResult<BlobId>;

// Walks the directory as one blocking job that waits while the channel is full and stops when the
// receiver is gone; a job that does not complete becomes one BlockingTask item.
Task<void> feed_listing(fs_files::BlobDirWalk walk, vornix_runtime::Sender<Item> tx) {
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  auto job = [walk = std::move(walk), tx]() mutable {
    // An error item is sent like an id; the walk's following call then returns nothing and ends
    // the loop.
    while (auto item = walk.next()) {
      if (!tx.blocking_send(std::move(*item))) return;
    }
  };
  // The job holds its own copy of the sender, so tx is still usable below to report a job that
  // failed.
  auto done = co_await vornix_runtime::run_blocking(std::move(job));
  if (!done) {
    Item failed = std::unexpected(StoreError(StoreError::BlockingTask{done.error().to_string()}));
    co_await tx.send(std::move(failed));
  }
}

}  // namespace

StoreResult<std::shared_ptr<FsStore>> FsStore::open(std::string root) {
  if (auto ok = fs_files::create_layout(root); !ok) return std::unexpected(std::move(ok.error()));
  return std::make_shared<FsStore>(std::move(root));
}

StoreResult<std::string> FsStore::root_path(std::string_view name) const {
  return fs_files::root_path(root_, name);
}

// The guard comes from the same lock file that cas_root and delete_root use, so holding it blocks
// both for this root and for others with its stem. Awaiting either while holding it would wait on
// oneself.
StoreResult<RootLock> FsStore::root_lock(std::string_view name) const {
  auto path = fs_files::lock_path(root_, name);
  if (!path) return std::unexpected(std::move(path.error()));
  return RootLock::acquire(*path);
}

// Not a coroutine: the bytes are copied before the call returns, so the caller may reuse its
// buffer even if the task is awaited later.
Task<StoreResult<BlobId>> FsStore::put(ByteView bytes) {
  return run_blocking([root = root_, data = Bytes(bytes.begin(), bytes.end())] {
    return fs_files::put_blob(root, data);
  });
}

Task<StoreResult<std::optional<Bytes>>> FsStore::get(const BlobId& id) {
  return run_blocking([root = root_, id] { return fs_files::get_blob(root, id); });
}

Task<StoreResult<bool>> FsStore::contains(const BlobId& id) {
  return run_blocking([root = root_, id] { return StoreResult<bool>(fs_files::contains_blob(root, id)); });
}

Task<StoreResult<void>> FsStore::delete_blob(const BlobId& id) {
  return run_blocking([root = root_, id] { return fs_files::delete_blob(root, id); });
}

// Failure to open the directory is this call's own error; failures while reading it arrive later
// as items of the listing.
Task<StoreResult<BlobListing>> FsStore::list() {
  auto open_walk = [root = root_] { return fs_files::BlobDirWalk::open(root); };
  auto walk = co_await run_blocking(std::move(open_walk));
  if (!walk) co_return std::unexpected(std::move(walk.error()));
  auto [tx, rx] = vornix_runtime::make_channel<Item>(kListingCapacity);
  // Detached: the stream does not refer to the store and ends when the sender is dropped.
  (void)vornix_runtime::spawn(feed_listing(std::move(*walk), std::move(tx)));
  co_return BlobListing::from_channel(std::move(rx));
}

Task<StoreResult<std::optional<TimeStamp>>> FsStore::modified_at(const BlobId& id) {
  return run_blocking([root = root_, id]() -> StoreResult<std::optional<TimeStamp>> {
    auto mtime = fs_files::blob_mtime(root, id);
    if (!mtime) return std::unexpected(std::move(mtime.error()));
    if (!*mtime) return std::nullopt;
    // Seconds and nanoseconds are added at nanosecond precision before the conversion: 5 s and 250
    // ns make 5000000250 ns. The cast then drops what is finer than TimeStamp can hold.
    auto since_epoch = std::chrono::seconds((*mtime)->tv_sec) + std::chrono::nanoseconds((*mtime)->tv_nsec);
    return TimeStamp(std::chrono::duration_cast<TimeStamp::duration>(since_epoch));
  });
}

Task<StoreResult<std::optional<Bytes>>> FsStore::get_root(std::string_view name) {
  return run_blocking([root = root_, name = std::string(name)] { return fs_files::get_root(root, name); });
}

Task<StoreResult<void>> FsStore::cas_root(std::string_view name, std::optional<ByteView> expected, ByteView value) {
  // The optional is rebuilt around owned bytes, keeping "no root expected" apart from "an empty
  // root expected".
  std::optional<Bytes> want;
  if (expected) want.emplace(expected->begin(), expected->end());
  return run_blocking([root = root_, name = std::string(name), want = std::move(want),
                                   data = Bytes(value.begin(), value.end())] {
    return fs_files::cas_root(root, name, optional_view(want), data);
  });
}

Task<StoreResult<void>> FsStore::delete_root(std::string_view name) {
  return run_blocking([root = root_, name = std::string(name)] { return fs_files::delete_root(root, name); });
}

Task<StoreResult<std::vector<std::string>>> FsStore::list_roots(std::string_view prefix) {
  return run_blocking(
      [root = root_, prefix = std::string(prefix)] { return fs_files::list_roots(root, prefix); });
}

}  // namespace vornix_store
