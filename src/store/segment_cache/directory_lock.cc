#include "store/segment_cache/directory_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

namespace vornix_store::segment_cache {
namespace {

// The descriptors of the locks this process holds. Held across fork() so that the child finds the
// set whole; never destroyed, since a fork may come during exit.
std::mutex g_mutex;
std::set<int>* g_held = new std::set<int>();
std::atomic<std::uint64_t> g_forks{0};

void before_fork() { g_mutex.lock(); }
void after_fork_in_parent() { g_mutex.unlock(); }
void after_fork_in_child() {
  // Closing (not unlocking) leaves the parent's lock in place: the description stays open there.
  for (int fd : *g_held) ::close(fd);
  g_held->clear();
  g_forks.fetch_add(1, std::memory_order_release);
  g_mutex.unlock();
}

}  // namespace

std::expected<int, IoError> lock_directory(const std::string& directory) {
  static const bool handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  if (!handlers) return std::unexpected(IoError::custom(IoErrorKind::Other, "cannot register the cache's fork handlers"));
  // Under the mutex from open to registration: a fork in between would leave the child a copy.
  std::lock_guard lock(g_mutex);
  const int fd = ::open((directory + "/LOCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    IoError e = IoError::from_errno(errno);
    ::close(fd);
    return std::unexpected(IoError::custom(e.kind, "segment cache directory is already owned: " + e.to_string()));
  }
  g_held->insert(fd);
  return fd;
}

void unlock_directory(int fd, std::uint64_t forks) {
  if (fd < 0) return;
  std::lock_guard lock(g_mutex);
  if (forks != g_forks.load(std::memory_order_acquire)) return;
  g_held->erase(fd);
  ::close(fd);
}

std::uint64_t forks_so_far() { return g_forks.load(std::memory_order_acquire); }

}  // namespace vornix_store::segment_cache
