#include "store/segment_cache/disk_tier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>

#include "core/text.h"
#include "store/digest.h"
#include "store/fs_files.h"
#include "store/segment_cache/cache_events.h"
#include "store/segment_cache/cache_index.h"
#include "store/segment_cache/directory_lock.h"

namespace vornix_store::segment_cache {
namespace {

std::unexpected<IoError> os_error() { return std::unexpected(IoError::from_errno(errno)); }

// The whole file as text, or the error of opening or reading it.
std::expected<std::string, IoError> read_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Closes a directory stream on every path out.
struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d) ::closedir(d);
  }
};

// The type of a directory entry, asking the file system when the listing does not say.
std::expected<unsigned char, IoError> entry_type(DIR* dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st {};
  if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  return DT_UNKNOWN;
}

}  // namespace

std::uint64_t entry_cost(std::uint64_t size) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return size > max - ENTRY_OVERHEAD_BYTES ? max : size + ENTRY_OVERHEAD_BYTES;
}

IoResult sync_directory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error();
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(IoError::from_errno(e));
  return {};
}

std::optional<std::vector<std::uint8_t>> read_verified(const std::string& path, std::uint64_t size, const BlobId& id) {
  if (size > std::numeric_limits<std::size_t>::max() - 1) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Read straight into a buffer of the recorded size; one byte of room more shows a longer file.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  bool failed = false;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || got != size) return std::nullopt;
  bytes.pop_back();
  if (digest(bytes) != id) return std::nullopt;
  return bytes;
}

DiskTier::~DiskTier() {
  if (forks != forks_so_far()) return;
  if (!persist_on_drop) {
  } else if (auto r = persist(); !r) {
    warn("segment cache could not flush access generations during shutdown", r.error().to_string());
  }
  unlock_directory(lock_fd, forks);
}

std::string DiskTier::object_path(const BlobId& id) const {
  const std::string& t = id.text();
  return directory + "/objects/" + t.substr(0, 2) + "/" + t.substr(2);
}

void append_index_line(std::string& out, const BlobId& id, const Entry& entry) {
  out += id.text();
  out += ' ';
  out += std::to_string(entry.size);
  out += ' ';
  out += std::to_string(entry.generation);
  out += '\n';
}

IoResult write_index_text(const std::string& directory, const std::string& text) {
  const std::string tmp = directory + "/index.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error();
  int err = fs_files::write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  // The rename replaces the old index whole or not at all; the directory is not flushed after it, so
  // a crash may leave the old index, which the next open reconciles with the objects like any other.
  if (::rename(tmp.c_str(), (directory + "/index").c_str()) != 0) return os_error();
  return {};
}

bool is_storage_full(const IoError& error) { return error.os_code == ENOSPC || error.os_code == EDQUOT; }

std::string DiskTier::index_text() const {
  std::vector<std::pair<const BlobId*, const Entry*>> sorted;
  sorted.reserve(entries.size());
  for (const auto& [id, e] : entries) sorted.emplace_back(&id, &e);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first->text() < b.first->text(); });
  // One buffer and one write: the file's contents are the same as line-by-line writes.
  std::string text;
  text.reserve(sorted.size() * 100);
  for (const auto& [id, e] : sorted) append_index_line(text, *id, *e);
  return text;
}

IoResult DiskTier::persist() { return write_index_text(directory, index_text()); }

IoResult DiskTier::persist_making_room() {
  for (;;) {
    auto r = persist();
    if (r || !is_storage_full(r.error())) return r;
    // Nothing left to give up: the index on disk stays as it was, and the next open reconciles
    // it with the objects again.
    if (entries.empty()) return {};
    // One object's worth of room at a time: the oldest go first, as eviction would take them.
    Evicted ignored;
    if (auto e = evict_down_to(used_bytes - 1, ignored); !e) return e;
  }
}

void DiskTier::put(const BlobId& id, Entry entry, bool admission) {
  entries.insert_or_assign(id, entry);
  journal.push_back({id, entry, admission});
  ++journaled;
}

void DiskTier::erase(std::unordered_map<BlobId, Entry>::iterator it) {
  journal.push_back({it->first, std::nullopt});
  ++journaled;
  entries.erase(it);
}

IoResult DiskTier::reconcile() {
  const std::string index_path = directory + "/index";
  LoadedIndex loaded;
  std::optional<IoError> problem;
  auto text = read_text(index_path);
  std::string on_disk;
  if (!text) {
    if (text.error().kind != IoErrorKind::NotFound) problem = text.error();
  } else if (!vornix_core::is_valid_utf8(*text)) {
    problem = IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  } else if (auto parsed = parse_index(*text); !parsed) {
    problem = parsed.error();
  } else {
    loaded = std::move(*parsed);
    on_disk = std::move(*text);
  }
  if (problem) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const std::string quarantine = directory + "/index.corrupt-" + std::to_string(ns);
    if (::rename(index_path.c_str(), quarantine.c_str()) != 0) {
      IoError e = IoError::from_errno(errno);
      return std::unexpected(IoError::custom(
          e.kind, "cannot quarantine corrupt cache index (" + problem->to_string() + "): " + e.to_string()));
    }
    loaded.clear();
  }
  next_generation = 0;
  for (const auto& [id, sg] : loaded) next_generation = std::max(next_generation, sg.second);

  const std::string objects = directory + "/objects";
  DIR* top = ::opendir(objects.c_str());
  if (!top) return os_error();
  DirCloser top_closer{top};
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(top);
    if (!d) {
      if (errno != 0) return os_error();
      break;
    }
    std::string prefix = d->d_name;
    if (prefix == "." || prefix == "..") continue;
    auto type = entry_type(top, d);
    if (!type) return std::unexpected(type.error());
    if (*type != DT_DIR) continue;
    const std::string sub = objects + "/" + prefix;
    DIR* dir = ::opendir(sub.c_str());
    if (!dir) return os_error();
    DirCloser sub_closer{dir};
    for (;;) {
      errno = 0;
      dirent* f = ::readdir(dir);
      if (!f) {
        if (errno != 0) return os_error();
        break;
      }
      std::string name = f->d_name;
      if (name == "." || name == "..") continue;
      auto ftype = entry_type(dir, f);
      if (!ftype) return std::unexpected(ftype.error());
      if (*ftype != DT_REG) continue;
      const std::string path = sub + "/" + name;
      // Only XX/<62 hex> is adopted, so an adopted id always maps back to this very path.
      std::optional<BlobId> id;
      if (prefix.size() == 2 && name.size() == 62 && is_hex(prefix) && is_hex(name)) id = BlobId::from_hex(prefix + name);
      if (!id) {
        if (::unlink(path.c_str()) != 0) return os_error();
        continue;
      }
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return os_error();
      Entry entry{static_cast<std::uint64_t>(st.st_size), 0};
      if (auto it = loaded.find(*id); it != loaded.end()) {
        entry.generation = it->second.second;
      } else {
        entry.generation = ++next_generation;
      }
      used_bytes += entry_cost(entry.size);
      put(*id, entry);
    }
  }
  // An index that already reads exactly as the rewrite would is left as it is: a warm open writes
  // and flushes nothing.
  if (!on_disk.empty() && on_disk == index_text()) return {};
  return persist_making_room();
}

std::expected<Evicted, IoError> DiskTier::evict_to_limit(std::uint64_t limit) {
  Evicted evicted;
  if (auto r = evict_down_to(limit, evicted); !r) return std::unexpected(r.error());
  // With nothing evicted the index is as reconcile left it.
  if (evicted.empty()) return evicted;
  if (auto r = persist_making_room(); !r) return std::unexpected(r.error());
  return evicted;
}

IoResult DiskTier::evict_down_to(std::uint64_t limit, Evicted& evicted) {
  while (used_bytes > limit) {
    auto victim = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (readers.contains(it->first)) continue;
      if (victim == entries.end() || it->second.generation < victim->second.generation) victim = it;
    }
    if (victim == entries.end())
      return std::unexpected(IoError::custom(IoErrorKind::Other, "all cache eviction candidates are being read"));
    // A file already gone behind the cache's back is dropped like any victim, or every later
    // admission that needs room would fail on it.
    if (::unlink(object_path(victim->first).c_str()) != 0 && errno != ENOENT) return os_error();
    used_bytes -= entry_cost(victim->second.size);
    evicted.emplace_back(victim->first, victim->second.size);
    erase(victim);
  }
  return {};
}

IoResult DiskTier::remove_corrupt(const BlobId& id) {
  if (::unlink(object_path(id).c_str()) != 0 && errno != ENOENT) return os_error();
  if (auto it = entries.find(id); it != entries.end()) {
    used_bytes -= entry_cost(it->second.size);
    erase(it);
  }
  return {};
}

}  // namespace vornix_store::segment_cache
