// An exclusive advisory lock (flock) on a root's lock file, held for a compare-and-set or a delete.
#pragma once

#include <string>

#include "store/store_error.h"

namespace vornix_store {

class RootLock {
 public:
  // Opens (creating, never truncating) the file close-on-exec and waits for the exclusive lock,
  // however long another holder in this or another process keeps it.
  static StoreResult<RootLock> acquire(const std::string& path);

  RootLock(RootLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RootLock& operator=(RootLock&&) = delete;
  RootLock(const RootLock&) = delete;
  // Releases the lock (a failure to release is ignored) and closes the file.
  ~RootLock();

 private:
  explicit RootLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vornix_store
