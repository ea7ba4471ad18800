/*
 * Turns journaled changes into whole-file index rewrites on one thread. Callers set wanted_ and
 * signal; run takes the journal, applies it to entries_, writes the file and publishes the covered
 * count in written_ for wait_written. mutex_ guards the flags and written_, while entries_ belongs
 * to the running thread alone.
 */
#include "store/segment_cache/index_writer.h"

#include <unistd.h>

#include <system_error>

#include "runtime/thread_start_error.h"

namespace vornix_store::segment_cache {

IndexWriter::IndexWriter(std::string directory, const std::unordered_map<BlobId, Entry>& entries, Take take,
                         Failed failed)
    : directory_(std::move(directory)), entries_(entries.begin(), entries.end()), take_(std::move(take)),
      failed_(std::move(failed)) {
  start();
}

IndexWriter::~IndexWriter() { (void)stop(); }

// A repeated call, as from the destructor, finds no thread to join and returns the same answer.
bool IndexWriter::stop() {
  // A forked child holds a copy of its parent's thread handle, not a thread, and perhaps the
  // parent's mutex held.
  if (owner_ != ::getpid()) {
    (void)thread_.release();
    return dirty_;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
  return dirty_;
}

void IndexWriter::start() {
  owner_ = ::getpid();
  try {
    thread_ = std::make_unique<std::thread>([this] { run(); });
  } catch (const std::system_error& refused) {
    vornix_runtime::throw_thread_start_failure(refused.code());
  }
}

void IndexWriter::wake() {
  // Never a second writer of the directory; nor the parent's mutex, which its thread may have held.
  if (owner_ != ::getpid()) return;
  std::lock_guard lock(mutex_);
  wanted_ = true;
  changed_.notify_all();
}

void IndexWriter::wait_written(std::uint64_t journaled) {
  if (owner_ != ::getpid()) return;
  std::unique_lock lock(mutex_);
  wanted_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return written_ >= journaled || stopping_; });
}

void IndexWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return wanted_ || stopping_; });
    if (stopping_) return;
    // Cleared before the journal is taken, so a wake during the rewrite brings another pass.
    wanted_ = false;
    // The cache calls wake with its disk mutex held, and take_ locks that mutex: keeping mutex_
    // here could deadlock.
    lock.unlock();
    auto [journal, journaled] = take_();
    for (const Change& c : journal) {
      if (c.entry) {
        entries_.insert_or_assign(c.id, *c.entry);
      } else {
        entries_.erase(c.id);
      }
    }
    if (!journal.empty() || dirty_) {
      std::string text;
      text.reserve(entries_.size() * 100);
      for (const auto& [id, entry] : entries_) append_index_line(text, id, entry);
      auto r = write_index_text(directory_, text);
      if (!r) failed_(r.error(), journal);
      dirty_ = !r;
    }
    lock.lock();
    // Advances after a failed write too, or wait_written would hang on a full disk.
    written_ = journaled;
    changed_.notify_all();
  }
}

}  // namespace vornix_store::segment_cache
