// The synchronous file work of the file-system store: the directory layout, root-name rules, blob
// and root reads and writes, and directory walks. Every function runs on the calling thread; the
// store runs each as one blocking job. Every descriptor is opened close-on-exec.
//
// Layout under the root directory R: R/blobs/ID (one file per blob), R/roots/NAME (one file per
// root), R/roots/STEM.lock (a root's lock file) and R/roots/STEM.tmp (a root value being written).
// A blob being written goes to R/blobs/ID.<pid>.<n>.tmp, a name no other writer uses, and appears
// as R/blobs/ID only by a rename once complete.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/blob_id.h"
#include "store/store_error.h"

namespace vornix_store::fs_files {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Writes all of `bytes`, retrying interrupted writes: 0, or the errno of the failed write.
int write_all(int fd, ByteView bytes);

// `a/b`, or `b` alone when `a` is empty (the empty root names the working directory).
std::string join(std::string_view a, std::string_view b);

// A text that becomes a path must not hold a NUL byte: the system call would see a shorter path.
// The I/O error of kind InvalidInput "path contains a NUL byte" otherwise.
StoreResult<void> check_path_text(std::string_view text);

// The part after the last full stop unless that full stop is the first character; none otherwise.
std::optional<std::string_view> extension(std::string_view name);
// The name without its extension (and its full stop); a name without extension is its own stem.
std::string_view stem(std::string_view name);
// An extension of "lock" or "tmp" in any ASCII letter case: the store's own files.
bool is_reserved_extension(std::optional<std::string_view> ext);

// R/roots/NAME for a valid root name. Invalid (InvalidRootName): empty, ".", "..", holding "/" or
// "\", or with a reserved extension, whose lock or temporary file could be another root's file. A
// name holding a NUL byte is an I/O error of kind InvalidInput.
StoreResult<std::string> root_path(const std::string& root, std::string_view name);
// R/roots/STEM.lock for a valid root name.
StoreResult<std::string> lock_path(const std::string& root, std::string_view name);

// Creates R/blobs and then R/roots with their missing parents.
StoreResult<void> create_layout(const std::string& root);

StoreResult<BlobId> put_blob(const std::string& root, ByteView bytes);
StoreResult<std::optional<Bytes>> get_blob(const std::string& root, const BlobId& id);
bool contains_blob(const std::string& root, const BlobId& id);
StoreResult<void> delete_blob(const std::string& root, const BlobId& id);
// Seconds and nanoseconds since the Unix epoch of the blob file's modification.
StoreResult<std::optional<struct timespec>> blob_mtime(const std::string& root, const BlobId& id);

StoreResult<std::optional<Bytes>> get_root(const std::string& root, std::string_view name);
StoreResult<void> cas_root(const std::string& root, std::string_view name, std::optional<ByteView> expected,
                           ByteView value);
StoreResult<void> delete_root(const std::string& root, std::string_view name);
StoreResult<std::vector<std::string>> list_roots(const std::string& root, std::string_view prefix);

// A walk of R/blobs in directory order, yielding the names of regular files (as the directory
// reports them, symbolic links not followed) that have the id form. A failure to read the
// directory is one error item, after which the walk is over.
class BlobDirWalk {
 public:
  static StoreResult<BlobDirWalk> open(const std::string& root);
  BlobDirWalk(BlobDirWalk&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  BlobDirWalk& operator=(BlobDirWalk&&) = delete;
  ~BlobDirWalk();

  std::optional<StoreResult<BlobId>> next();

 private:
  explicit BlobDirWalk(DIR* dir) : dir_(dir) {}
  DIR* dir_;
};

}  // namespace vornix_store::fs_files
