// Rewrites the cache's index file on a thread of its own. Every change to the disk tier's entries is
// journaled under the tier's mutex; the writer takes the journal, applies it to its own ordered copy
// of the entries and writes the file, without holding the mutex. One rewrite carries every change that landed while the
// previous one was being written, so a burst of admissions costs one rewrite and no admission waits
// for one.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "store/segment_cache/disk_tier.h"

namespace vornix_store::segment_cache {

class IndexWriter {
 public:
  // Hands over the journal and the count of changes ever journaled; called without the writer's
  // own lock held.
  using Take = std::function<std::pair<Journal, std::uint64_t>()>;
  // A rewrite failed: its changes stay in the writer's copy and reach the file with the next one.
  using Failed = std::function<void(const IoError&, const Journal&)>;

  // `entries` is what the index file holds now.
  IndexWriter(std::string directory, const std::unordered_map<BlobId, Entry>& entries, Take take, Failed failed);
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;
  // Stops the thread (see stop); changes it has not written are left to the disk tier's last persist.
  ~IndexWriter();

  // Asks for a rewrite carrying the journal.
  void wake();
  // Blocks until a rewrite (or its failure) has covered the first `journaled` changes.
  void wait_written(std::uint64_t journaled);
  // Stops the thread once its rewrite in progress is done; returns whether the last rewrite failed,
  // so that the file lacks changes already taken from the journal.
  bool stop();

 private:
  void run();
  void start();

  std::string directory_;
  std::map<BlobId, Entry> entries_;
  // The last rewrite failed: the file lags the copy even without new changes. Only the thread
  // writes it; stop reads it after the join.
  bool dirty_ = false;
  Take take_;
  Failed failed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::uint64_t written_ = 0;
  // The process that runs the thread; in a forked child the writer does nothing.
  pid_t owner_ = 0;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace vornix_store::segment_cache
