/*
 * Stores blobs and roots as files. A blob is named by the digest of its content and a root by its
 * caller, and both get their final name only through write_and_rename, so a reader opens a
 * complete value, old or new. Blob writers need no lock because each uses its own temporary name.
 * Root writers share one temporary name per stem, so they hold the lock from reading the current
 * value to the rename. Low-level helpers hand back plain errno values, which the store-level
 * functions turn into StoreError through fail.
 */
#include "store/fs_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "crypt/blake3.h"
#include "store/digest.h"
#include "store/root_lock.h"

namespace vornix_store::fs_files {
namespace {

constexpr std::string_view kBlobs = "blobs";
constexpr std::string_view kRoots = "roots";

StoreError os_error(int code) { return StoreError::Io{IoError::from_errno(code)}; }
std::unexpected<StoreError> fail(int code) { return std::unexpected(os_error(code)); }

// Retries an open that a signal interrupted; for other failures the caller reads errno. The mode
// matters only with O_CREAT and is reduced by the process umask: 0666 under umask 022 gives 0644.
int open_cloexec(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Sole owner of a descriptor. A negative value owns nothing, so the result of a failed open can be
// wrapped first and tested afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the failure a deferred write may only show here.
  int close() {
    int rc = ::close(fd_);
    // Cleared even when close failed: the number may by then belong to a descriptor another thread
    // opened, and the destructor would close that one.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The rest of an open file; the errno of the failed read otherwise.
std::expected<Bytes, int> read_fd(const Fd& fd) {
  struct stat st;
  Bytes out;
  // The size is only a hint. If fstat fails, the file is not regular or its size reads as 0, out
  // stays empty and all data arrives through the small buffer.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.resize(static_cast<std::size_t>(st.st_size));
  }
  std::size_t filled = 0;
  // Reads into the sized buffer, then through a small one, so the expected end costs no growth.
  std::uint8_t more[4096];
  // For a 10-byte file the first read can fill out, and the next goes to the small buffer and
  // returns 0, the end. Had the file grown by 3 bytes meanwhile, that read would return 3 and they
  // would be appended.
  for (;;) {
    bool sized = filled < out.size();
    std::uint8_t* at = sized ? out.data() + filled : more;
    std::size_t room = sized ? out.size() - filled : sizeof more;
    ssize_t n = ::read(fd.get(), at, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    if (!sized) out.insert(out.end(), more, more + n);
    filled += static_cast<std::size_t>(n);
  }
  // Drops the unfilled tail when the file ended early: sized for 10 bytes but ended after 7, the
  // result has 7.
  out.resize(filled);
  return out;
}

// The whole file; the errno of the failed open or read otherwise.
std::expected<Bytes, int> read_all(const std::string& path) {
  Fd fd(open_cloexec(path, O_RDONLY));
  if (fd.get() < 0) return std::unexpected(errno);
  return read_fd(fd);
}

// Writes the bytes to `tmp` and renames it over `target`; the errno of the first failure.
int write_and_rename(const std::string& tmp, int fd_raw, ByteView bytes, const std::string& target) {
  // Takes over the descriptor, so it is closed on every way out; a temporary file left by a
  // failure is the caller's concern.
  Fd fd(fd_raw);
  if (int err = write_all(fd.get(), bytes)) return err;
  // Closed before the rename, so a write error that shows only at close keeps an incomplete file
  // from replacing the target.
  if (int err = fd.close()) return err;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return errno;
  return 0;
}

std::string blob_path(const std::string& root, const BlobId& id) {
  return join(join(root, kBlobs), id.text());
}

// A name no other writer of this process or another uses: the pid tells processes apart, the
// counter threads and calls; a leftover of a dead process with a reused pid is skipped.
std::atomic<std::uint64_t> g_temp_counter{0};

// Folds only A to Z, whatever the process locale: "LOCK" equals "lock", while other bytes must
// match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Opens a directory for a walk; the errno of the failure otherwise.
std::expected<DIR*, int> open_dir(const std::string& path) {
  int fd = open_cloexec(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::unexpected(errno);
  // On success the stream owns fd and closedir closes it; after a failure fd is still ours to
  // close.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return dir;
}

// The name points into the directory stream's own buffer, so it is valid only until the next read
// or close of that stream; copy it to keep it.
struct Entry {
  std::string_view name;
  bool regular;
};

// The next entry other than "." and "..", its type as the directory reports it (asked without
// following links when the file system does not say); nothing at the end; an errno on failure.
std::expected<std::optional<Entry>, int> next_entry(DIR* dir) {
  for (;;) {
    // readdir returns null both at the end and on failure. Only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return std::unexpected(errno);
      return std::optional<Entry>();
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
      regular = S_ISREG(st.st_mode);
    }
    return std::optional<Entry>(Entry{name, regular});
  }
}

}  // namespace

int write_all(int fd, ByteView bytes) {
  // One write may take fewer bytes than asked: if 4 of 10 are taken, the view shrinks to the
  // remaining 6 and the loop goes on.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

StoreResult<void> check_path_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(StoreError::Io{IoError::custom(IoErrorKind::InvalidInput, "path contains a NUL byte")});
  }
  return {};
}

// "a.tar.gz" gives "gz" and ".hidden" gives none. "name." gives an empty extension, which is not
// the same as none.
std::optional<std::string_view> extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Cuts at the same full stop that extension uses, so the two must change together: "a.tar.gz"
// gives "a.tar", and ".hidden" stays whole.
std::string_view stem(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_reserved_extension(std::optional<std::string_view> ext) {
  return ext && (iequals(*ext, "lock") || iequals(*ext, "tmp"));
}

// An accepted name is a single path component, so the result lies directly in the roots directory.
// "main.LOCK" is refused like "main.lock".
StoreResult<std::string> root_path(const std::string& root, std::string_view name) {
  bool invalid = name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
                 name.find('\\') != std::string_view::npos || is_reserved_extension(extension(name));
  if (invalid) return std::unexpected(StoreError::InvalidRootName{std::string(name)});
  if (auto ok = check_path_text(name); !ok) return std::unexpected(std::move(ok.error()));
  return join(join(root, kRoots), name);
}

// Roots with one stem share a lock: "main", "main.v1" and "main.v2" all map to main.lock. They
// have to, because cas_root also writes them through the same main.tmp.
StoreResult<std::string> lock_path(const std::string& root, std::string_view name) {
  auto path = root_path(root, name);
  if (!path) return path;
  return join(join(root, kRoots), std::string(stem(name)) + ".lock");
}

StoreResult<void> create_layout(const std::string& root) {
  if (auto ok = check_path_text(root); !ok) return ok;
  for (auto sub : {kBlobs, kRoots}) {
    std::error_code ec;
    std::filesystem::create_directories(join(root, sub), ec);
    if (ec) return fail(ec.value());
  }
  return {};
}

StoreResult<BlobId> put_blob(const std::string& root, ByteView bytes) {
  BlobId id = digest(bytes);
  std::string path = blob_path(root, id);
  struct stat st;
  // The name follows from the content, so an existing entry counts as this blob and nothing is
  // written. Two writers that both get past this test each rename equal bytes into place, so the
  // order does not matter.
  if (::stat(path.c_str(), &st) == 0) return id;
  const std::string prefix = path + "." + std::to_string(::getpid()) + ".";
  for (;;) {
    // Relaxed order is enough: the counter only has to give distinct numbers and guards no other
    // data.
    std::string tmp = prefix + std::to_string(g_temp_counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
    // O_EXCL makes the open fail with EEXIST on a leftover file instead of writing into it; the
    // loop then tries the next number.
    int fd = open_cloexec(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(errno);
    }
    if (int err = write_and_rename(tmp, fd, bytes, path)) {
      // The name is this writer's alone, so nobody else would ever reuse or remove it.
      ::unlink(tmp.c_str());
      return fail(err);
    }
    return id;
  }
}

StoreResult<std::optional<Bytes>> get_blob(const std::string& root, const BlobId& id) {
  std::string path = blob_path(root, id);
  // Opening first saves a lookup on the common path; a blob whose metadata cannot be read is
  // absent, whatever made the open fail.
  Fd fd(open_cloexec(path, O_RDONLY));
  if (fd.get() < 0) {
    // Saved before stat, which may overwrite errno.
    int err = errno;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::optional<Bytes>();
    return fail(err);
  }
  auto bytes = read_fd(fd);
  if (!bytes) return fail(bytes.error());
  // The digest is recomputed on every read, so a file that was cut short or altered is reported
  // instead of returned as data.
  if (vornix_crypt::digest_hex(vornix_crypt::blake3(*bytes)) != id.text()) {
    return std::unexpected(StoreError::DigestMismatch{id});
  }
  return std::optional<Bytes>(std::move(*bytes));
}

// Any stat failure, a denied permission included, counts as false.
bool contains_blob(const std::string& root, const BlobId& id) {
  struct stat st;
  return ::stat(blob_path(root, id).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

StoreResult<void> delete_blob(const std::string& root, const BlobId& id) {
  // A blob that is already gone counts as deleted, so repeating the call is no error.
  if (::unlink(blob_path(root, id).c_str()) != 0 && errno != ENOENT) return fail(errno);
  return {};
}

StoreResult<std::optional<struct timespec>> blob_mtime(const std::string& root, const BlobId& id) {
  struct stat st;
  if (::stat(blob_path(root, id).c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<struct timespec>();
    return fail(errno);
  }
  return std::optional<struct timespec>(st.st_mtim);
}

StoreResult<std::optional<Bytes>> get_root(const std::string& root, std::string_view name) {
  auto path = root_path(root, name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = read_all(*path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<Bytes>();
    return fail(bytes.error());
  }
  return std::optional<Bytes>(std::move(*bytes));
}

StoreResult<void> cas_root(const std::string& root, std::string_view name, std::optional<ByteView> expected,
                           ByteView value) {
  auto path = root_path(root, name);
  if (!path) return std::unexpected(std::move(path.error()));
  // The lock path can be dereferenced unchecked: it fails only where root_path fails, and that has
  // just succeeded. The lock is held until return, so the read, the comparison and the rename form
  // one step for other lock holders.
  auto lock = RootLock::acquire(*lock_path(root, name));
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::optional<Bytes> current;
  if (auto bytes = read_all(*path)) {
    current = std::move(*bytes);
  } else if (bytes.error() != ENOENT) {
    return fail(bytes.error());
  }
  // No expected value matches only a missing root. An expected value of zero bytes matches only an
  // existing empty file.
  bool equal = current.has_value() == expected.has_value() &&
               (!current || std::ranges::equal(*current, *expected));
  if (!equal) {
    std::optional<Bytes> want;
    if (expected) want.emplace(expected->begin(), expected->end());
    return std::unexpected(StoreError::RootConflict{std::move(want), std::move(current)});
  }
  // Safe to reuse: every writer of this temporary name holds the same lock.
  std::string tmp = join(join(root, kRoots), std::string(stem(name)) + ".tmp");
  // O_TRUNC discards whatever an earlier writer that failed or died left under this name.
  int fd = open_cloexec(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return fail(errno);
  if (int err = write_and_rename(tmp, fd, value, *path)) return fail(err);
  return {};
}

StoreResult<void> delete_root(const std::string& root, std::string_view name) {
  auto path = root_path(root, name);
  if (!path) return std::unexpected(std::move(path.error()));
  // Without the lock, the removal could fall between another writer's comparison and its rename.
  // Only the root's file is removed; the lock file stays.
  auto lock = RootLock::acquire(*lock_path(root, name));
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(errno);
  return {};
}

StoreResult<std::vector<std::string>> list_roots(const std::string& root, std::string_view prefix) {
  auto dir = open_dir(join(root, kRoots));
  if (!dir) return fail(dir.error());
  // Closes the directory on every return, errors included.
  std::unique_ptr<DIR, int (*)(DIR*)> guard(*dir, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    auto entry = next_entry(*dir);
    if (!entry) return fail(entry.error());
    if (!*entry) break;
    auto [name, regular] = **entry;
    if (!regular || !vornix_core::is_valid_utf8(name) || is_reserved_extension(extension(name)) ||
        !name.starts_with(prefix)) {
      continue;
    }
    names.emplace_back(name);
  }
  // Directory order is unspecified; sorting by bytes gives callers a stable result.
  std::ranges::sort(names);
  return names;
}

StoreResult<BlobDirWalk> BlobDirWalk::open(const std::string& root) {
  auto dir = open_dir(join(root, kBlobs));
  if (!dir) return fail(dir.error());
  return BlobDirWalk(*dir);
}

BlobDirWalk::~BlobDirWalk() {
  if (dir_) ::closedir(dir_);
}

// Once the end or an error has closed the directory, dir_ is null, so further calls return nothing
// and the destructor does not close it twice.
std::optional<StoreResult<BlobId>> BlobDirWalk::next() {
  while (dir_) {
    auto entry = next_entry(dir_);
    if (!entry) {
      ::closedir(dir_);
      dir_ = nullptr;
      return StoreResult<BlobId>(std::unexpected(os_error(entry.error())));
    }
    if (!*entry) {
      ::closedir(dir_);
      dir_ = nullptr;
      break;
    }
    if (!(*entry)->regular) continue;
    // Names that do not parse as an id, such as those of temporary files, are passed over without
    // an error.
    if (auto id = BlobId::from_hex((*entry)->name)) return StoreResult<BlobId>(std::move(*id));
  }
  return std::nullopt;
}

}  // namespace vornix_store::fs_files
