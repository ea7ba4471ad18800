/*
 * Takes a blocking flock and ties it to the descriptor, which the returned object owns until its
 * destructor closes it.
 */
#include "store/root_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vornix_store {

StoreResult<RootLock> RootLock::acquire(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(StoreError::Io{IoError::from_errno(errno)});
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may overwrite errno, so flock's error is saved first.
    int err = errno;
    ::close(fd);
    return std::unexpected(StoreError::Io{IoError::from_errno(err)});
  }
  return RootLock(fd);
}

RootLock::~RootLock() {
  // A moved-from lock holds -1.
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace vornix_store
