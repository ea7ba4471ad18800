// The exclusive lock of a cache directory (D/LOCK, flock), and what fork() does to it. A flock lock
// belongs to the open file description, which a forked child's copy of the descriptor would keep
// alive after the parent lets go, leaving the directory owned while the child lives. So a child
// gives up its copies at the fork, and a cache opened before the fork is refused in the child:
// the parent's index writer may have been mid-change there, and the directory has one writer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "store/io_error.h"

namespace vornix_store::segment_cache {

// Opens D/LOCK (created if absent) and takes its lock without waiting; "segment cache directory is
// already owned: {}" when another holder has it.
std::expected<int, IoError> lock_directory(const std::string& directory);

// Releases a lock taken by lock_directory in the process of `forks` (a descriptor inherited across
// a fork was closed at the fork and is left alone).
void unlock_directory(int fd, std::uint64_t forks);

// How many forks lie between the first process that took a lock and this one: a cache remembers it
// at open and is in a forked child when it differs.
std::uint64_t forks_so_far();

}  // namespace vornix_store::segment_cache
